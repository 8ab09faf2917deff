// Launcher and offline page of the main window. While the program probes the site it shows a
// connecting notice; loaded with "offline=1" it counts down and asks the program to try again.
// It talks to the program only through the injected IPC object and writes program-supplied
// text with textContent only.
(function () {
  'use strict';

  var PRODUCTION_HOST = {{productionHost}};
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
  var timer = 0;

  function tick() {
    count -= 1;
    if (count <= 0) {
      count = COUNTDOWN_SECONDS;
      if (navigator.onLine !== false) {
        retry();
      }
    }
    countdown.textContent = String(count);
  }

  // While the window is hidden (the program sits in the tray) the page wakes only to retry:
  // a timer every second costs a hidden page more than the rest of the program together.
  var retryAt = 0;  // while hidden: when the count reaches 0

  function schedule() {
    clearInterval(timer);
    clearTimeout(timer);
    if (document.hidden) {
      retryAt = Date.now() + count * 1000;
      timer = setTimeout(function () {
        count = 1;
        tick();
        schedule();
      }, count * 1000);
    } else {
      if (retryAt) {
        count = Math.min(COUNTDOWN_SECONDS, Math.max(1, Math.ceil((retryAt - Date.now()) / 1000)));
        retryAt = 0;
      }
      countdown.textContent = String(count);
      timer = setInterval(tick, 1000);
    }
  }

  document.addEventListener('visibilitychange', schedule);
  schedule();

  window.addEventListener('online', retry);
})();
