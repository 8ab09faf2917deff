// Settings page of the local "settings" window: shows what is detected now with each
// detector's status, and edits the whole settings record plus start at login. It reaches the
// program only through the injected IPC object (or a built-in sample back end when opened
// outside the program) and writes program-supplied text with textContent and attributes only.
(function () {
  'use strict';

  var STATUS_INTERVAL_MS = 3000;
  var MESSAGE_MS = 2500;
  // Filled in from the program's configuration when the page is built.
  var PRODUCTION_ORIGIN = {{productionOrigin}};
  var PLEX_DEFAULT_URL = {{plexDefaultUrl}};
  var JELLYFIN_DEFAULT_URL = {{jellyfinDefaultUrl}};
  // What each platform calls its own facilities, by the platform name that the program reports.
  var PLATFORM_WORDS = {{platformWords}};
  var BUILD_OS = {{os}};

  // The form fields, each the element whose id is the dotted path of its member.
  var FIELDS = [
    'paused', 'skipBrowsers', 'detectMediaSessions', 'detectWindowTitles',
    'vlc.enabled', 'vlc.port', 'vlc.password',
    'mpc.enabled', 'mpc.port',
    'plex.enabled', 'plex.url', 'plex.token', 'plex.user',
    'jellyfin.enabled', 'jellyfin.url', 'jellyfin.token', 'jellyfin.user'
  ];

  var ipc = window.__TOVIK__;
  var preview = !ipc;

  function clone(value) {
    return JSON.parse(JSON.stringify(value));
  }

  // Sample back end of the preview: enough to see and try the page in an ordinary browser.
  function sampleBackend() {
    var view = {
      settings: {
        baseUrl: PRODUCTION_ORIGIN,
        paused: false,
        skipBrowsers: false,
        version: 1,
        detectMediaSessions: true,
        detectWindowTitles: true,
        vlc: { enabled: true, port: 8080, password: 'preview-password' },
        mpc: { enabled: false, port: 13579, password: '' },
        plex: { enabled: false, url: PLEX_DEFAULT_URL, token: '', user: '' },
        jellyfin: { enabled: false, url: JELLYFIN_DEFAULT_URL, token: '', user: '' },
        autoUpdate: true
      },
      autostart: true,
      version: '0.1.1',
      os: 'windows'
    };
    var status = {
      nowPlaying: {
        title: 'Northwind',
        season: 2,
        episode: 5,
        episodeTitle: 'The Long Night',
        kind: 'tv',
        progress: 0.41,
        state: 'playing',
        source: 'vlc',
        app: 'vlc.exe'
      },
      detectors: {
        mediaSessions: 'ok', windowTitles: 'ok', vlc: 'ok', mpc: 'off', plex: 'off', jellyfin: 'off'
      },
      paused: false
    };
    return function (command, args) {
      if (command === 'get_settings') {
        return Promise.resolve(clone(view));
      }
      if (command === 'save_settings') {
        view.settings = clone(args.input.settings);
        return Promise.resolve(clone(view));
      }
      if (command === 'get_status') {
        return Promise.resolve(clone(status));
      }
      return Promise.resolve(null);
    };
  }

  var sample = preview ? sampleBackend() : null;

  function invoke(command, args) {
    if (preview) {
      return sample(command, args);
    }
    try {
      return Promise.resolve(ipc.core.invoke(command, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function errorText(error) {
    if (typeof error === 'string') {
      return error;
    }
    if (error && typeof error.message === 'string') {
      return error.message;
    }
    return String(error);
  }

  function byId(id) {
    return document.getElementById(id);
  }

  function present(value) {
    return value !== undefined && value !== null;
  }

  // --- Form -----------------------------------------------------------------------------------

  var lastRecord = null;

  function getPath(record, path) {
    var parts = path.split('.');
    var value = record;
    for (var i = 0; i < parts.length; i++) {
      if (value === null || typeof value !== 'object') {
        return undefined;
      }
      value = value[parts[i]];
    }
    return value;
  }

  function setPath(record, path, value) {
    var parts = path.split('.');
    var target = record;
    for (var i = 0; i < parts.length - 1; i++) {
      if (target[parts[i]] === null || typeof target[parts[i]] !== 'object') {
        target[parts[i]] = {};
      }
      target = target[parts[i]];
    }
    target[parts[parts.length - 1]] = value;
  }

  function siteRadios() {
    return document.querySelectorAll('input[name="baseUrl"]');
  }

  // The labels that name the desktop's facilities follow the platform that the program runs
  // on; a platform without words of its own gets the words the page was built with.
  function showPlatformWords(os) {
    var words = PLATFORM_WORDS[os] || PLATFORM_WORDS[BUILD_OS];
    var nodes = document.querySelectorAll('[data-word]');
    for (var i = 0; i < nodes.length; i++) {
      nodes[i].textContent = words[nodes[i].getAttribute('data-word')];
    }
  }

  function fill(view) {
    lastRecord = view.settings;
    showPlatformWords(view.os);
    // Stored passwords and tokens that could not be read, or that are gone.
    var notice = byId('credential-notice');
    notice.textContent = typeof view.credentialNotice === 'string' ? view.credentialNotice : '';
    notice.classList.toggle('hidden', notice.textContent === '');
    byId('version').textContent = 'v' + view.version;
    byId('autostart').checked = view.autostart === true;
    var radios = siteRadios();
    for (var i = 0; i < radios.length; i++) {
      radios[i].checked = radios[i].value === lastRecord.baseUrl;
    }
    FIELDS.forEach(function (path) {
      var input = byId(path);
      var value = getPath(lastRecord, path);
      if (input.type === 'checkbox') {
        input.checked = value === true;
      } else {
        input.value = present(value) ? String(value) : '';
      }
    });
  }

  function collect() {
    if (!lastRecord) {
      // Saving over a record that was never shown would drop every member without a field.
      throw new Error('the settings have not been loaded');
    }
    var record = clone(lastRecord);
    var radios = siteRadios();
    for (var i = 0; i < radios.length; i++) {
      if (radios[i].checked) {
        record.baseUrl = radios[i].value;
      }
    }
    FIELDS.forEach(function (path) {
      var input = byId(path);
      var value;
      if (input.type === 'checkbox') {
        value = input.checked;
      } else if (input.type === 'number') {
        value = parseInt(input.value.trim(), 10);
        if (isNaN(value)) {
          value = 0;
        }
      } else {
        value = input.value.trim();
      }
      setPath(record, path, value);
    });
    return record;
  }

  // --- Messages -------------------------------------------------------------------------------

  var messageTimer = null;

  function showMessage(text) {
    var msg = byId('msg');
    msg.textContent = text;
    if (messageTimer !== null) {
      clearTimeout(messageTimer);
    }
    messageTimer = setTimeout(function () {
      messageTimer = null;
      msg.textContent = '';
    }, MESSAGE_MS);
  }

  function save() {
    var request;
    try {
      request = {
        input: { settings: collect(), autostart: byId('autostart').checked }
      };
    } catch (e) {
      showMessage('Could not save: ' + errorText(e));
      return;
    }
    invoke('save_settings', request).then(function (view) {
      fill(view);
      showMessage('Saved');
    }, function (error) {
      showMessage('Could not save: ' + errorText(error));
    });
  }

  // --- Status card and pills ------------------------------------------------------------------

  function itemTitle(item) {
    var text = String(item.title);
    if (present(item.season) && present(item.episode)) {
      text += ' · S' + item.season + 'E' + item.episode;
    } else if (present(item.episode)) {
      text += ' · E' + item.episode;
    }
    return text;
  }

  function itemDetail(item) {
    var parts = [];
    if (typeof item.episodeTitle === 'string' && item.episodeTitle !== '') {
      parts.push('“' + item.episodeTitle + '”');
    }
    parts.push(item.state === 'paused' ? 'Paused' : 'Playing');
    parts.push('via ' + item.source);
    if (present(item.progress)) {
      parts.push(Math.round(item.progress * 100) + '%');
    } else {
      parts.push('no progress (won’t auto-mark)');
    }
    return parts.join(' · ');
  }

  function setPill(pill, status) {
    var text;
    if (status === 'ok') {
      text = 'connected';
    } else if (status === 'off' || status === '') {
      text = 'off';
    } else {
      text = 'error';
    }
    pill.textContent = text;
    pill.setAttribute('title', status);
    var className = 'status';
    if (status === 'ok') {
      className += ' ok';
    } else if (status !== '' && status !== 'off') {
      className += ' err';
    }
    pill.className = className;
  }

  function showStatus(view) {
    var item = present(view.nowPlaying) ? view.nowPlaying : null;
    byId('now-dot').classList.toggle('on', item !== null && item.state === 'playing');
    var title;
    var meta;
    if (view.paused === true) {
      title = 'Tracking paused';
      meta = 'Turn off "Pause tracking" to resume.';
    } else if (item) {
      title = itemTitle(item);
      meta = itemDetail(item);
    } else {
      title = 'Nothing playing';
      meta = 'Open a show in VLC, a streaming app or Plex.';
    }
    byId('now-title').textContent = title;
    byId('now-meta').textContent = meta;
    var detectors = view.detectors || {};
    var pills = document.querySelectorAll('.status[data-status]');
    for (var i = 0; i < pills.length; i++) {
      var status = detectors[pills[i].getAttribute('data-status')];
      setPill(pills[i], typeof status === 'string' ? status : '');
    }
  }

  function refreshStatus() {
    invoke('get_status').then(showStatus, function () {
      // The card and the pills keep what they showed; the next tick tries again.
    });
  }

  // --- Wiring ---------------------------------------------------------------------------------

  if (preview) {
    byId('preview').classList.remove('hidden');
  }

  byId('save').addEventListener('click', save);
  document.addEventListener('keydown', function (event) {
    if (event.key === 's' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      save();
    }
  });
  byId('open-diagnostics').addEventListener('click', function () {
    if (!preview) {
      invoke('open_diagnostics').catch(function () {});
    }
  });
  byId('close').addEventListener('click', function () {
    if (preview || !ipc.window || typeof ipc.window.getCurrentWindow !== 'function') {
      return;
    }
    try {
      Promise.resolve(ipc.window.getCurrentWindow().close()).catch(function () {});
    } catch (e) {
      // The window stays open.
    }
  });

  invoke('get_settings').then(fill, function () {
    // The form stays empty; a later Save reports why it cannot save.
  });
  refreshStatus();
  setInterval(refreshStatus, STATUS_INTERVAL_MS);
})();
