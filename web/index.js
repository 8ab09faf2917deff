// Launcher and offline page of the main window. While the program probes the site it shows a
// connecting notice; loaded with "offline=1" it counts down and asks the program to try again.
// It talks to the program only through the injected IPC object and writes program-supplied
// text with textContent only.
(function () {
  'use strict';

  var PRODUCTION_HOST = 'www.tovik.example';
  var COUNTDOWN_SECONDS = 20;

  var ipc = window.__TOVIK__;

  // Fire and forget: the program answers by navigating the window, not through the reply.
  function invoke(command) {
    if (!ipc || !ipc.core || typeof ipc.core.invoke !== 'function') {
      return;
    }
    try {
      Promise.resolve(ipc.core.invoke(command)).catch(function () {});
    } catch (e) {
      // A refused call leaves the page as it is.
    }
  }

  var query = new URLSearchParams(window.location.search);
  var host = query.get('host') || PRODUCTION_HOST;
  var hosts = document.querySelectorAll('.host');
  for (var i = 0; i < hosts.length; i++) {
    hosts[i].textContent = host;
  }

  if (query.get('offline') !== '1') {
    return;
  }

  var connecting = document.getElementById('connecting');
  var offline = document.getElementById('offline');
  var countdown = document.getElementById('countdown');
  connecting.classList.add('hidden');
  offline.classList.remove('hidden');

  function retry() {
    offline.classList.add('hidden');
    connecting.classList.remove('hidden');
    invoke('open_mini');
  }

  document.getElementById('retry').addEventListener('click', retry);
  document.getElementById('settings').addEventListener('click', function () {
    invoke('open_settings');
  });

  // The count keeps running after a retry: a failed probe reloads this page, which starts
  // afresh at 20, and a probe that never answers still gets another try.
  var count = COUNTDOWN_SECONDS;
  setInterval(function () {
    count -= 1;
    if (count <= 0) {
      count = COUNTDOWN_SECONDS;
      if (navigator.onLine !== false) {
        retry();
      }
    }
    countdown.textContent = String(count);
  }, 1000);

  window.addEventListener('online', retry);
})();
