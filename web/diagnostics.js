// Detection status page of the local "diagnostics" window: every 2 s it asks for a fresh
// diagnostics record and shows what each detector saw and why each item was used or ignored,
// with hints and a copy button for support. Outside the program it shows one of three built-in
// samples. Every text of the record is written with textContent or attributes, never as markup.
(function () {
  'use strict';

  var REFRESH_MS = 2000;
  var MESSAGE_MS = 4000;
  var DEFAULT_MESSAGE = 'Copied text includes window and media titles. Check it before you share it.';

  var ipc = window.__TOVIK__;
  var preview = !ipc;
  var loadedAt = Date.now();

  // --- Preview samples ------------------------------------------------------------------------

  var MINUTE = 60 * 1000;
  // Filled in from the program's configuration when the page is built.
  var PRODUCTION_ORIGIN = {{productionOrigin}};
  var BUILD_OS = {{os}};
  // What each platform calls its own facilities, by the platform name that the record carries.
  var PLATFORM_WORDS = {{platformWords}};
  var VIDEO_APP_ID = 'Contoso.StreamDeskPlex_4n8b2r0q!App';

  function playerRowsOff() {
    return ['VLC web interface', 'MPC web interface', 'Plex', 'Jellyfin'].map(function (name) {
      return { name: name, status: 'off', items: [], decision: 'off in Settings' };
    });
  }

  function browserWindow(decision) {
    return {
      exe: 'msedge.exe',
      title: 'The Lantern Keepers - Netflix - Microsoft Edge',
      role: 'browser',
      source: 'netflix',
      parsed: {
        title: 'The Lantern Keepers', season: null, episode: null, episodeTitle: null, year: null, kind: null
      },
      decision: decision
    };
  }

  function skippedSample() {
    return {
      appVersion: '0.1.1',
      os: 'windows',
      generatedAt: 0,
      settings: {
        baseUrl: PRODUCTION_ORIGIN,
        paused: false,
        skipBrowsers: true,
        detectMediaSessions: true,
        detectWindowTitles: true,
        vlc: false,
        mpc: false,
        plex: false,
        jellyfin: false
      },
      detectors: {
        mediaSessions: 'ok', windowTitles: 'ok', vlc: 'off', mpc: 'off', plex: 'off', jellyfin: 'off'
      },
      mediaSessions: [
        {
          aumid: 'MSEdge',
          appKind: 'browser',
          source: 'netflix',
          title: 'The Lantern Keepers',
          artist: 'netflix.com',
          albumTitle: '',
          albumArtist: '',
          subtitle: '',
          playbackType: 'Video',
          status: 'Playing',
          timeline: { start: 0.0, end: 2880.0, position: 1238.4, updatedAgo: 1.2 },
          progress: 0.43,
          parsed: {
            title: 'The Lantern Keepers', season: null, episode: null, episodeTitle: null, year: null, kind: null
          },
          decision: 'ignored: browser skipped ("Ignore browsers" is on in Settings)'
        },
        {
          aumid: 'Spotify.exe',
          appKind: 'music',
          source: null,
          title: 'Paper Lanterns',
          artist: 'The Quiet Coast',
          albumTitle: 'Low Tide',
          albumArtist: 'The Quiet Coast',
          subtitle: '',
          playbackType: 'Music',
          status: 'Paused',
          timeline: { start: 0.0, end: 214.0, position: 63.0, updatedAgo: 512.6 },
          progress: 0.294,
          parsed: null,
          decision: 'ignored: music app'
        },
        {
          aumid: VIDEO_APP_ID,
          appKind: 'video',
          source: 'plex',
          title: 'Plex',
          artist: '',
          albumTitle: '',
          albumArtist: '',
          subtitle: '',
          playbackType: 'Video',
          status: 'Playing',
          timeline: null,
          progress: null,
          parsed: null,
          decision: 'ignored: no usable title (the app published nothing, or only its own name)'
        }
      ],
      mediaSessionsError: null,
      windows: [
        browserWindow('info only: window titles of browsers and apps are not used (their media session is)'),
        {
          exe: 'Plex.exe',
          title: 'Plex',
          role: 'app',
          source: 'plex',
          parsed: null,
          decision: 'info only: window titles of browsers and apps are not used (their media session is)'
        }
      ],
      windowsError: null,
      foreground: browserWindow('info only: foreground window (browser; see its row above)'),
      players: playerRowsOff(),
      candidates: [],
      wouldEmit: null,
      current: null,
      lastEmit: { at: loadedAt - 42 * MINUTE, payload: { state: 'stopped' } },
      page: {
        mainUrl: PRODUCTION_ORIGIN + '/mini',
        lastSiteLoad: loadedAt - 50 * MINUTE,
        lastPagePull: null
      }
    };
  }

  function usedSample() {
    var record = skippedSample();
    var episode = {
      title: 'Northwind',
      season: 2,
      episode: 4,
      episodeTitle: 'The Long Night',
      kind: 'tv',
      progress: 0.41,
      state: 'playing',
      source: 'plex',
      app: VIDEO_APP_ID
    };
    var browserShow = {
      title: 'The Lantern Keepers',
      progress: 0.43,
      state: 'paused',
      source: 'netflix',
      app: 'MSEdge'
    };
    var lowerPriority = 'ignored: lower priority than "Northwind"';
    record.settings.skipBrowsers = false;

    var browser = record.mediaSessions[0];
    browser.status = 'Paused';
    browser.timeline.updatedAgo = 95.0;
    browser.decision = lowerPriority;

    var app = record.mediaSessions[2];
    app.title = 'Northwind';
    app.subtitle = 'S2 E4 · The Long Night';
    app.timeline = { start: 0.0, end: 3120.0, position: 1279.2, updatedAgo: 0.8 };
    app.progress = 0.41;
    app.parsed = {
      title: 'Northwind', season: 2, episode: 4, episodeTitle: 'The Long Night', year: null, kind: 'tv'
    };
    app.decision = 'USED';

    record.candidates = [
      { item: episode, detector: 'media session', score: 129, decision: 'USED' },
      { item: browserShow, detector: 'media session', score: 26, decision: lowerPriority }
    ];
    record.wouldEmit = JSON.parse(JSON.stringify(episode));
    record.current = JSON.parse(JSON.stringify(episode));
    // The remembered payload is a generic JSON value: its keys stand in ascending order.
    record.lastEmit = {
      at: loadedAt - 12 * 1000,
      payload: {
        app: VIDEO_APP_ID,
        episode: 4,
        episodeTitle: 'The Long Night',
        kind: 'tv',
        progress: 0.41,
        season: 2,
        source: 'plex',
        state: 'playing',
        title: 'Northwind'
      }
    };
    record.page.lastSiteLoad = loadedAt - 30 * MINUTE;
    record.page.lastPagePull = loadedAt - 29 * MINUTE;
    return record;
  }

  function emptySample() {
    var record = skippedSample();
    record.mediaSessions = [];
    record.windows = [];
    record.foreground = {
      exe: 'explorer.exe',
      title: '',
      role: 'foreground',
      source: null,
      parsed: null,
      decision: 'info only: foreground window (not a known player)'
    };
    record.lastEmit = null;
    return record;
  }

  function sampleRecord() {
    var mock = new URLSearchParams(window.location.search).get('mock');
    var record = mock === 'used' ? usedSample() : mock === 'empty' ? emptySample() : skippedSample();
    record.generatedAt = Date.now();
    return record;
  }

  // --- IPC ------------------------------------------------------------------------------------

  function invoke(command, args) {
    if (preview) {
      return Promise.resolve(command === 'get_diagnostics' ? sampleRecord() : null);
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

  // --- Texts ----------------------------------------------------------------------------------

  function present(value) {
    return value !== undefined && value !== null;
  }

  function nonEmpty(value) {
    return typeof value === 'string' && value !== '';
  }

  // Whole numbers with halves upward, as Math.round does.
  function percent(fraction) {
    return Math.round(fraction * 100) + '%';
  }

  function itemLine(item) {
    if (!item || !nonEmpty(item.title)) {
      return 'stopped';
    }
    var text = item.title;
    if (present(item.season) && present(item.episode)) {
      text += ' · S' + item.season + 'E' + item.episode;
    } else if (present(item.episode)) {
      text += ' · E' + item.episode;
    }
    if (nonEmpty(item.episodeTitle)) {
      text += ' “' + item.episodeTitle + '”';
    }
    return text;
  }

  function detailLine(item) {
    var parts = [item.state === 'paused' ? 'Paused' : 'Playing', 'via ' + item.source];
    parts.push(present(item.progress) ? percent(item.progress) : 'no progress (never auto-marked)');
    if (!present(item.season) || !present(item.episode)) {
      parts.push(item.kind === 'movie' ? 'movie' : 'title only');
    }
    return parts.join(' · ');
  }

  function parsedLine(parsed) {
    if (!present(parsed)) {
      return 'nothing usable';
    }
    var parts = [nonEmpty(parsed.title) ? parsed.title : '(no title)'];
    if (present(parsed.season)) {
      parts.push('season ' + parsed.season);
    }
    if (present(parsed.episode)) {
      parts.push('episode ' + parsed.episode);
    }
    if (nonEmpty(parsed.episodeTitle)) {
      parts.push('“' + parsed.episodeTitle + '”');
    }
    if (present(parsed.year) && parsed.year !== 0) {
      parts.push(String(parsed.year));
    }
    parts.push(nonEmpty(parsed.kind) ? parsed.kind : 'kind unknown');
    return parts.join(' · ');
  }

  function age(stamp) {
    if (!present(stamp) || stamp === 0) {
      return 'never';
    }
    var seconds = Math.max(0, Math.round((Date.now() - stamp) / 1000));
    if (seconds < 60) {
      return seconds + ' s ago';
    }
    if (seconds < 3600) {
      return Math.round(seconds / 60) + ' min ago';
    }
    return Math.round(seconds / 3600) + ' h ago';
  }

  function clock(value) {
    if (typeof value !== 'number' || !isFinite(value)) {
      return '?';
    }
    var total = Math.max(0, Math.round(value));
    var hours = Math.floor(total / 3600);
    var minutes = Math.floor((total % 3600) / 60);
    var seconds = total % 60;
    return hours + ':' + (minutes < 10 ? '0' : '') + minutes + ':' + (seconds < 10 ? '0' : '') + seconds;
  }

  function withSource(kind, source) {
    return nonEmpty(source) ? kind + ' → ' + source : kind;
  }

  function timelineText(timeline) {
    if (!present(timeline)) {
      return 'not published';
    }
    var text = clock(timeline.position) + ' / ' + clock(timeline.end);
    if (present(timeline.updatedAgo)) {
      text += ' (updated ' + Math.round(timeline.updatedAgo) + ' s ago)';
    }
    return text;
  }

  function windowTitle(row) {
    return row.exe + ' — ' + (nonEmpty(row.title) ? row.title : '(no title)');
  }

  // --- Elements -------------------------------------------------------------------------------

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) {
      node.className = className;
    }
    if (text !== undefined) {
      node.textContent = text;
    }
    return node;
  }

  function grid(pairs) {
    var node = element('div', 'kv');
    pairs.forEach(function (pair) {
      var value = pair[1];
      if (value === undefined) {
        return;
      }
      node.appendChild(element('div', 'k', pair[0]));
      if (value === null || value === '') {
        node.appendChild(element('div', 'v empty', '(empty)'));
      } else {
        node.appendChild(element('div', 'v', String(value)));
      }
    });
    return node;
  }

  function decisionPill(decision) {
    var text = typeof decision === 'string' ? decision : '';
    var pill = element('span');
    if (text.indexOf('USED') === 0) {
      pill.className = 'status ok';
      pill.textContent = 'USED';
    } else if (text.indexOf('ignored') === 0) {
      pill.className = 'status err';
      pill.textContent = 'ignored';
    } else if (text.indexOf('candidate') === 0) {
      pill.className = 'status';
      pill.textContent = 'candidate';
    } else {
      pill.className = 'status';
      pill.textContent = 'info';
    }
    return pill;
  }

  function decisionRow(title, decision, pairs) {
    var row = element('div', 'drow');
    var head = element('div', 'dhead');
    head.appendChild(element('div', 'dtitle', title));
    head.appendChild(decisionPill(decision));
    row.appendChild(head);
    row.appendChild(element('div', 'decision', typeof decision === 'string' ? decision : ''));
    if (pairs) {
      row.appendChild(grid(pairs));
    }
    return row;
  }

  function emptyLine(text) {
    return element('div', 'empty-row', text);
  }

  function replaceChildren(container, children) {
    while (container.firstChild) {
      container.removeChild(container.firstChild);
    }
    children.forEach(function (child) {
      container.appendChild(child);
    });
  }

  function setDetectorPill(pill, value) {
    var status = typeof value === 'string' ? value : '';
    var text = '';
    if (status === 'ok') {
      text = 'ok';
    } else if (status === 'off') {
      text = 'off';
    } else if (status !== '') {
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

  // --- Render ---------------------------------------------------------------------------------

  // The words of the platform that the record names; a platform without words of its own
  // keeps the words the page was built with.
  function platformWords(record) {
    return PLATFORM_WORDS[record.os] || PLATFORM_WORDS[BUILD_OS];
  }

  function showPlatformWords(words) {
    var nodes = document.querySelectorAll('[data-word]');
    for (var i = 0; i < nodes.length; i++) {
      nodes[i].textContent = words[nodes[i].getAttribute('data-word')];
    }
  }

  // The program behind an app id or an executable: its file name in lower case, without
  // ".exe" and without the ".instance…" of a second player of one program on the session bus.
  function programKey(app) {
    var name = String(app || '').split(/[\\/]/).pop().toLowerCase();
    if (name.slice(-4) === '.exe') name = name.slice(0, -4);
    var instance = name.indexOf('.instance');
    return instance === -1 ? name : name.slice(0, instance);
  }

  // Whether a candidate item comes from the program of a media session: the same desktop
  // player or video app, or the same program file.
  function sameProgram(session, item) {
    if (!item) return false;
    if (session.appKind === 'video' && nonEmpty(session.source) && item.source === session.source) return true;
    var key = programKey(session.aumid);
    return key !== '' && key === programKey(item.app);
  }

  function hintsFor(record) {
    var sessions = record.mediaSessions || [];
    var candidates = record.candidates || [];
    var page = record.page || {};
    var paused = !!(record.settings && record.settings.paused);
    var hints = [];
    function anyDecision(part) {
      return sessions.some(function (s) {
        return typeof s.decision === 'string' && s.decision.indexOf(part) !== -1;
      });
    }
    if (paused) {
      hints.push('Tracking is paused. Turn off “Pause tracking” in the tray menu.');
    }
    if (anyDecision('browser skipped')) {
      hints.push('A browser is playing, but “Ignore browsers” is on. Turn it off in Settings, or install the Tovik browser extension.');
    }
    var active = sessions.some(function (s) {
      return s.status === 'Playing' || s.status === 'Paused';
    });
    if (!active && candidates.length === 0) {
      hints.push(platformWords(record).noMediaHint);
    }
    // A session without a title needs no hint when its program's item is found another way
    // (its window, its web interface): only an app that nothing explains gets one.
    var unexplained = sessions.some(function (s) {
      return typeof s.decision === 'string' && s.decision.indexOf('no usable title') !== -1 &&
        !candidates.some(function (c) { return sameProgram(s, c.item); });
    });
    if (unexplained) {
      hints.push('An app is playing but only publishes its own name (or nothing), so there is no title to match.');
    }
    // The streaming-player readers need the players' accessibility trees.
    var accessibility = record.settings && record.settings.accessibility;
    var streaming = sessions.some(function (s) {
      return s.source === 'netflix' || s.source === 'disney' ||
        (typeof s.title === 'string' && s.title.toLowerCase().indexOf('moviebox') !== -1);
    });
    if (typeof accessibility === 'string' && accessibility.indexOf('off') === 0 && streaming) {
      hints.push('Desktop accessibility is off, so the Netflix, Disney+ and MovieBox players cannot be read. To switch it on, run: gsettings set org.gnome.desktop.interface toolkit-accessibility true, then restart the browser.');
    }
    if (present(record.current) && !page.lastPagePull) {
      hints.push('Something is detected, but the Tovik window has not connected to the app yet. Choose Reload in the tray menu, and sign in to Tovik in that window.');
    }
    if (nonEmpty(page.mainUrl) && page.mainUrl.indexOf('/mini') === -1) {
      hints.push('The Tovik window is not showing /mini right now (' + page.mainUrl + '). Choose Reload in the tray menu.');
    }
    return hints;
  }

  var lastRecord = null;

  function render(record) {
    lastRecord = record;
    var paused = !!(record.settings && record.settings.paused);
    var current = present(record.current) ? record.current : null;
    var page = record.page || {};
    showPlatformWords(platformWords(record));

    document.getElementById('version').textContent =
      'Tovik Raridoz v' + record.appVersion + ' (' + record.os + ')';
    document.getElementById('updated').textContent =
      'updated ' + new Date(record.generatedAt).toLocaleTimeString();

    document.getElementById('now-dot').classList.toggle('on', current !== null && current.state === 'playing');
    var title = 'Nothing detected';
    if (paused) {
      title = 'Tracking paused';
    } else if (current) {
      title = itemLine(current);
    }
    document.getElementById('now-title').textContent = title;
    var meta = current ? detailLine(current) + ' · ' : '';
    meta += 'last event sent to the Tovik window: ';
    if (present(record.lastEmit)) {
      meta += age(record.lastEmit.at) + ' (' + itemLine(record.lastEmit.payload) + ')';
    } else {
      meta += 'never';
    }
    document.getElementById('now-meta').textContent = meta;

    replaceChildren(document.getElementById('hints'), hintsFor(record).map(function (hint) {
      return element('li', null, hint);
    }));

    var pageGrid = grid([
      ['Showing', nonEmpty(page.mainUrl) ? page.mainUrl : 'unknown'],
      ['Site loaded', age(page.lastSiteLoad)],
      ['Page connected', page.lastPagePull
        ? 'yes, ' + age(page.lastPagePull)
        : 'not yet (needs the 0.1.1 site and a signed-in /mini)']
    ]);
    pageGrid.id = 'page';
    document.getElementById('page').replaceWith(pageGrid);

    renderCandidates(record.candidates || [], paused);
    renderSessions(record);
    renderWindows(record);
    renderPlayers(record.players || []);
  }

  function renderCandidates(candidates, paused) {
    document.getElementById('cand-count').textContent = String(candidates.length);
    var rows = candidates.map(function (candidate) {
      var item = candidate.item || {};
      return decisionRow(itemLine(item), candidate.decision, [
        ['Detector', candidate.detector],
        ['Score', candidate.score],
        ['Details', detailLine(item)],
        ['App', present(item.app) ? item.app : undefined]
      ]);
    });
    if (rows.length === 0) {
      rows.push(emptyLine(paused ? 'Tracking is paused.' : 'No candidates on this poll.'));
    }
    replaceChildren(document.getElementById('candidates'), rows);
  }

  function renderSessions(record) {
    var error = record.mediaSessionsError;
    var detectors = record.detectors || {};
    setDetectorPill(document.getElementById('smtc-status'), present(error) ? error : detectors.mediaSessions);
    var rows = [];
    if (present(error)) {
      rows.push(emptyLine(error));
    }
    (record.mediaSessions || []).forEach(function (session) {
      // A player that names itself is titled by that name, with the app id as the system gives it.
      var named = nonEmpty(session.name);
      var title = named ? session.name : nonEmpty(session.aumid) ? session.aumid : '(no app id)';
      rows.push(decisionRow(title, session.decision, [
        ['App id', named ? session.aumid : undefined],
        ['App kind', withSource(session.appKind, session.source)],
        ['Status', session.status],
        ['Playback type', session.playbackType],
        ['Title', session.title],
        ['Artist', session.artist],
        ['Album', session.albumTitle],
        ['Album artist', session.albumArtist],
        ['Subtitle', session.subtitle],
        ['Timeline', timelineText(session.timeline)],
        ['Progress', present(session.progress) ? percent(session.progress) : 'unknown'],
        ['Parsed as', parsedLine(session.parsed)]
      ]));
    });
    if (rows.length === 0) {
      rows.push(emptyLine(platformWords(record).noSessions));
    }
    replaceChildren(document.getElementById('sessions'), rows);
  }

  function renderWindows(record) {
    var error = record.windowsError;
    var detectors = record.detectors || {};
    setDetectorPill(document.getElementById('win-status'), present(error) ? error : detectors.windowTitles);
    var rows = [];
    if (present(error)) {
      rows.push(emptyLine(error));
    }
    var windowRows = 0;
    (record.windows || []).forEach(function (row) {
      windowRows += 1;
      rows.push(decisionRow(windowTitle(row), row.decision, [
        ['Kind', withSource(row.role, row.source)],
        ['Parsed as', parsedLine(row.parsed)]
      ]));
    });
    if (present(record.foreground)) {
      windowRows += 1;
      rows.push(decisionRow('In front: ' + windowTitle(record.foreground), record.foreground.decision, [
        ['Parsed as', parsedLine(record.foreground.parsed)]
      ]));
    }
    if (windowRows === 0) {
      rows.push(emptyLine('No player, browser or streaming app windows.'));
    }
    replaceChildren(document.getElementById('windows'), rows);
  }

  function renderPlayers(players) {
    var rows = players.map(function (player) {
      var items = player.items || [];
      var pairs = null;
      if (items.length > 0) {
        pairs = items.map(function (item, index) {
          return ['Item ' + (index + 1), itemLine(item) + ' · ' + detailLine(item)];
        });
      }
      return decisionRow(player.name, player.decision, pairs);
    });
    replaceChildren(document.getElementById('players'), rows);
  }

  // --- Refresh, copy, pause -------------------------------------------------------------------

  var refreshPaused = false;
  var requested = 0;
  var shown = 0;

  // A report can take longer than the refresh period, so answers may arrive out of order: an
  // answer older than the one on screen, or one that arrives while refreshing is paused, is
  // dropped rather than drawn over newer data.
  function refresh() {
    if (refreshPaused) {
      return;
    }
    var request = ++requested;
    function current() {
      if (refreshPaused || request < shown) {
        return false;
      }
      shown = request;
      return true;
    }
    invoke('get_diagnostics').then(function (record) {
      if (current()) {
        render(record);
      }
    }, function (error) {
      if (current()) {
        document.getElementById('updated').textContent = 'error: ' + errorText(error);
      }
    });
  }

  var messageTimer = null;

  function showMessage(text) {
    var msg = document.getElementById('msg');
    msg.textContent = text;
    if (messageTimer !== null) {
      clearTimeout(messageTimer);
    }
    messageTimer = setTimeout(function () {
      messageTimer = null;
      msg.textContent = DEFAULT_MESSAGE;
    }, MESSAGE_MS);
  }

  function copyWithCommand(text) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.top = '-1000px';
    document.body.appendChild(area);
    area.select();
    var copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (e) {
      copied = false;
    }
    document.body.removeChild(area);
    return copied;
  }

  function copy() {
    if (!lastRecord) {
      return;
    }
    var text = JSON.stringify(lastRecord, null, 2);
    var done = function () {
      showMessage('Copied. Paste it into your message to Tovik support.');
    };
    var fallback = function () {
      if (copyWithCommand(text)) {
        done();
      } else {
        showMessage('Could not copy. Select the text manually.');
      }
    };
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        navigator.clipboard.writeText(text).then(done, fallback);
        return;
      }
    } catch (e) {
      // Fall through to the copy command.
    }
    fallback();
  }

  if (preview) {
    document.getElementById('preview').classList.remove('hidden');
  }

  document.getElementById('copy').addEventListener('click', copy);
  document.getElementById('pause').addEventListener('click', function () {
    refreshPaused = !refreshPaused;
    this.textContent = refreshPaused ? 'Resume refresh' : 'Pause refresh';
    if (!refreshPaused) {
      refresh();
    }
  });
  document.getElementById('settings').addEventListener('click', function () {
    if (!preview) {
      invoke('open_settings').catch(function () {});
    }
  });

  refresh();
  setInterval(refresh, REFRESH_MS);
})();
