// The detection status page: the three preview samples, the texts it derives from a record
// (item, detail and parsed lines, ages, clocks, pills, hints), copy, pause and failures.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  assertClean, calls, eventually, goto, openPage, screenshot, setResponse, startBrowser, text, values,
} from './support.mjs';

const START = Date.UTC(2026, 0, 15, 12, 0, 0);
const NOW = START + 500; // the paused fake clock's time while the page runs
const DEFAULT_MESSAGE = 'Copied text includes window and media titles. Check it before you share it.';
const COPIED = 'Copied. Paste it into your message to Tovik support.';

// What each platform's page says about its media sessions, word for word.
const WORDS = {
  windows: {
    heading: 'Windows media sessions',
    note: 'Everything Windows shows in its media flyout (the volume keys overlay). If your show is not listed here, the app is not publishing it to Windows.',
    noSessions: 'No media sessions. Nothing is publishing playback to Windows.',
    noMedia: 'Windows reports no media playing. Press a volume key: if the media flyout shows nothing either, the app does not publish what it plays. Try the browser with the Tovik extension.',
  },
  linux: {
    heading: 'Media players (MPRIS)',
    note: 'Every media player that publishes itself on the session bus (MPRIS). If your show is not listed here, the app is not publishing it: playerctl -l or busctl --user list shows which players do.',
    noSessions: 'No media players. Nothing is publishing playback on the session bus.',
    noMedia: 'The desktop reports no media playing. Run playerctl -l, or look for org.mpris.MediaPlayer2 names in busctl --user list: if no player is listed there either, the app does not publish what it plays. Try the browser with the Tovik extension.',
  },
};

let browser;
before(async () => {
  browser = await startBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: browser.origin });
});
after(async () => {
  await browser?.close();
});

async function openDiagnostics(query, responses) {
  const page = await openPage(browser, responses);
  // Installed an hour before the pause: the fake clock runs with real time until it is paused,
  // and no busy machine takes an hour to get there.
  await page.clock.install({ time: START - 3_600_000 });
  await page.clock.pauseAt(NOW);
  await goto(browser, page, 'diagnostics.html' + query);
  return page;
}

// Clicks Copy and waits until the page has written its message: the clipboard answers
// asynchronously, and the fake clock must not move before the message timer is set.
async function clickCopy(page) {
  const before = await page.evaluate(() => {
    if (window.__msgWrites === undefined) {
      window.__msgWrites = 0;
      new MutationObserver(() => {
        window.__msgWrites += 1;
      }).observe(document.getElementById('msg'), { childList: true, characterData: true, subtree: true });
    }
    return window.__msgWrites;
  });
  await page.click('#copy');
  await eventually(() => page.evaluate(() => window.__msgWrites), (n) => n > before, 'the copy message');
}

async function hints(page) {
  return page.locator('#hints li').allTextContents();
}

// Every decision row of a list: title, pill text and class, decision, and the grid's pairs.
async function rows(page, listId) {
  return page.locator(`#${listId} > *`).evaluateAll((nodes) => nodes.map((node) => {
    if (node.classList.contains('empty-row')) {
      return { empty: node.textContent };
    }
    const pill = node.querySelector('.dhead .status');
    const keys = [...node.querySelectorAll('.kv .k')].map((k) => k.textContent);
    const values = [...node.querySelectorAll('.kv .v')].map((v) => v.textContent);
    return {
      title: node.querySelector('.dtitle').textContent,
      pill: pill.textContent,
      pillClass: pill.className.trim(),
      decision: node.querySelector('.decision').textContent,
      kv: Object.fromEntries(keys.map((k, i) => [k, values[i]])),
    };
  }));
}

async function pageGrid(page) {
  return page.locator('#page').evaluate((grid) => {
    const keys = [...grid.querySelectorAll('.k')].map((k) => k.textContent);
    const values = [...grid.querySelectorAll('.v')].map((v) => v.textContent);
    return Object.fromEntries(keys.map((k, i) => [k, values[i]]));
  });
}

async function pill(page, id) {
  return page.locator('#' + id).evaluate((node) => ({
    text: node.textContent, title: node.getAttribute('title'), className: node.className,
  }));
}

// A record in the full form of the diagnostics command.
function record(overrides = {}) {
  return {
    appVersion: '0.1.5',
    os: 'linux',
    generatedAt: NOW - 1000,
    settings: {
      baseUrl: 'https://www.tovik.example', paused: false, skipBrowsers: false,
      detectMediaSessions: true, detectWindowTitles: true, vlc: true, mpc: false, plex: false, jellyfin: false,
    },
    detectors: { mediaSessions: 'ok', windowTitles: 'ok', vlc: 'ok', mpc: 'off', plex: 'off', jellyfin: 'off' },
    mediaSessions: [],
    mediaSessionsError: null,
    windows: [],
    windowsError: null,
    foreground: null,
    players: [],
    candidates: [],
    wouldEmit: null,
    current: null,
    lastEmit: null,
    page: { mainUrl: 'https://www.tovik.example/mini', lastSiteLoad: null, lastPagePull: null },
    ...overrides,
  };
}

function session(overrides = {}) {
  return {
    aumid: 'org.example.Player', appKind: 'video', source: 'vlc', title: 'Quiet Bay', artist: '',
    albumTitle: '', albumArtist: '', subtitle: '', playbackType: 'Video', status: 'Playing',
    timeline: null, progress: null, parsed: null, decision: 'candidate', ...overrides,
  };
}

test('the skipped sample: browser skipped and no usable title', async () => {
  const page = await openDiagnostics('', undefined);
  assert.equal(await page.title(), 'Detection status');
  assert.equal(await page.locator('#preview').isVisible(), true);
  assert.equal(await text(page, '#version'), 'Tovik Raridoz v0.1.1 (windows)');
  assert.match(await text(page, '#updated'), /^updated \S/);
  assert.equal(await text(page, '#now-title'), 'Nothing detected');
  assert.equal(await text(page, '#now-meta'), 'last event sent to the Tovik window: 42 min ago (stopped)');
  assert.deepEqual(await hints(page), [
    'A browser is playing, but “Ignore browsers” is on. Turn it off in Settings, or install the Tovik browser extension.',
    'An app is playing but only publishes its own name (or nothing), so there is no title to match.',
  ]);
  assert.deepEqual(await pageGrid(page), {
    Showing: 'https://www.tovik.example/mini',
    'Site loaded': '50 min ago',
    'Page connected': 'not yet (needs the 0.1.1 site and a signed-in /mini)',
  });
  assert.equal(await text(page, '#cand-count'), '0');
  assert.deepEqual(await rows(page, 'candidates'), [{ empty: 'No candidates on this poll.' }]);

  const sessions = await rows(page, 'sessions');
  assert.equal(sessions.length, 3);
  assert.deepEqual(sessions.map((row) => [row.pill, row.pillClass]), [
    ['ignored', 'status err'], ['ignored', 'status err'], ['ignored', 'status err'],
  ]);
  assert.equal(sessions[0].title, 'MSEdge');
  assert.equal(sessions[0].decision, 'ignored: browser skipped ("Ignore browsers" is on in Settings)');
  assert.equal(sessions[0].kv['App kind'], 'browser → netflix');
  assert.equal(sessions[0].kv.Timeline, '0:20:38 / 0:48:00 (updated 1 s ago)');
  assert.equal(sessions[0].kv.Progress, '43%');
  assert.equal(sessions[0].kv['Parsed as'], 'The Lantern Keepers · kind unknown');
  assert.equal(sessions[1].kv['App kind'], 'music');
  assert.equal(sessions[1].kv.Status, 'Paused');
  assert.equal(sessions[2].kv.Timeline, 'not published');
  assert.equal(sessions[2].kv.Progress, 'unknown');
  assert.equal(sessions[2].kv.Artist, '(empty)');
  assert.equal(sessions[2].kv['Parsed as'], 'nothing usable');
  assert.deepEqual(await pill(page, 'smtc-status'), { text: 'ok', title: 'ok', className: 'status ok' });

  const windows = await rows(page, 'windows');
  assert.deepEqual(windows.map((row) => [row.title, row.pill]), [
    ['msedge.exe — The Lantern Keepers - Netflix - Microsoft Edge', 'info'],
    ['Plex.exe — Plex', 'info'],
    ['In front: msedge.exe — The Lantern Keepers - Netflix - Microsoft Edge', 'info'],
  ]);
  assert.deepEqual(windows[0].kv, { Kind: 'browser → netflix', 'Parsed as': 'The Lantern Keepers · kind unknown' });
  assert.deepEqual(Object.keys(windows[2].kv), ['Parsed as']);

  const players = await rows(page, 'players');
  assert.deepEqual(players.map((row) => [row.title, row.pill, row.decision, row.kv]), [
    ['VLC web interface', 'info', 'off in Settings', {}],
    ['MPC web interface', 'info', 'off in Settings', {}],
    ['Plex', 'info', 'off in Settings', {}],
    ['Jellyfin', 'info', 'off in Settings', {}],
  ]);
  await screenshot(page, 'diagnostics-skipped');
  await assertClean(page);
  await page.close();
});

test('the used sample: two ranked candidates and no hint', async () => {
  const page = await openDiagnostics('?mock=used', undefined);
  assert.equal(await text(page, '#now-title'), 'Northwind · S2E4 “The Long Night”');
  assert.equal(
    await text(page, '#now-meta'),
    'Playing · via plex · 41% · last event sent to the Tovik window: 12 s ago (Northwind · S2E4 “The Long Night”)',
  );
  assert.equal(await page.locator('#now-dot').evaluate((n) => n.classList.contains('on')), true);
  assert.deepEqual(await hints(page), []);
  assert.equal(await page.locator('#hints').evaluate((n) => n.getBoundingClientRect().height), 0);
  assert.equal((await pageGrid(page))['Page connected'], 'yes, 29 min ago');
  assert.equal((await pageGrid(page))['Site loaded'], '30 min ago');

  assert.equal(await text(page, '#cand-count'), '2');
  const candidates = await rows(page, 'candidates');
  assert.deepEqual(candidates.map((row) => [row.title, row.pill, row.pillClass, row.decision]), [
    ['Northwind · S2E4 “The Long Night”', 'USED', 'status ok', 'USED'],
    ['The Lantern Keepers', 'ignored', 'status err', 'ignored: lower priority than "Northwind"'],
  ]);
  assert.equal(candidates[0].kv.Detector, 'media session');
  assert.equal(candidates[0].kv.Score, '129');
  assert.equal(candidates[0].kv.Details, 'Playing · via plex · 41%');
  assert.equal(candidates[1].kv.Details, 'Paused · via netflix · 43% · title only');
  assert.equal(candidates[1].kv.App, 'MSEdge');

  const sessions = await rows(page, 'sessions');
  assert.deepEqual(sessions.map((row) => row.pill), ['ignored', 'ignored', 'USED']);
  assert.equal(sessions[2].kv.Title, 'Northwind');
  assert.equal(sessions[2].kv.Subtitle, 'S2 E4 · The Long Night');
  assert.equal(sessions[2].kv.Timeline, '0:21:19 / 0:52:00 (updated 1 s ago)');
  assert.equal(sessions[2].kv['Parsed as'], 'Northwind · season 2 · episode 4 · “The Long Night” · tv');
  await screenshot(page, 'diagnostics-used');
  await assertClean(page);
  await page.close();
});

test('the empty sample: nothing published and only the window in front', async () => {
  const page = await openDiagnostics('?mock=empty', undefined);
  // The samples are records of the Windows program.
  assert.deepEqual(await hints(page), [WORDS.windows.noMedia]);
  assert.equal(await text(page, '#now-meta'), 'last event sent to the Tovik window: never');
  assert.deepEqual(await rows(page, 'sessions'), [{ empty: WORDS.windows.noSessions }]);
  assert.deepEqual(await rows(page, 'windows'), [{
    title: 'In front: explorer.exe — (no title)',
    pill: 'info',
    pillClass: 'status',
    decision: 'info only: foreground window (not a known player)',
    kv: { 'Parsed as': 'nothing usable' },
  }]);
  await screenshot(page, 'diagnostics-empty');
  await assertClean(page);
  await page.close();
});

test('a session row is titled by the name the player gives itself', async () => {
  const page = await openDiagnostics('', {
    get_diagnostics: {
      ok: record({
        mediaSessions: [
          session({ aumid: 'chromium.instance29153', name: 'Chromium', appKind: 'browser', source: 'youtube' }),
          session({ aumid: 'vlc', name: '' }),
          session({ aumid: '', name: 'Some Player' }),
        ],
      }),
    },
  });
  const sessions = await rows(page, 'sessions');
  assert.equal(sessions[0].title, 'Chromium');
  assert.equal(sessions[0].kv['App id'], 'chromium.instance29153');
  assert.equal(sessions[0].kv['App kind'], 'browser → youtube');
  assert.equal(sessions[1].title, 'vlc');
  assert.equal(sessions[1].kv['App id'], undefined);
  assert.equal(sessions[2].title, 'Some Player');
  assert.equal(sessions[2].kv['App id'], '(empty)');
  await assertClean(page);
  await page.close();
});

test('a mock value that names no sample shows the skipped sample', async () => {
  const page = await openDiagnostics('?mock=other', undefined);
  assert.equal((await rows(page, 'sessions')).length, 3);
  await page.click('#settings');
  await assertClean(page);
  await page.close();
});

test('each preview answer carries the current time', async () => {
  const page = await openDiagnostics('', undefined);
  await page.clock.runFor(2000);
  await clickCopy(page);
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(JSON.parse(copied).generatedAt, NOW + 2000);
  await page.close();
});

test('ages round to seconds, minutes and hours, and 0 or null is never', async () => {
  const page = await openDiagnostics('', {
    get_diagnostics: {
      ok: record({
        lastEmit: { at: NOW - 59_400, payload: { state: 'stopped' } },
        page: { mainUrl: 'https://www.tovik.example/mini', lastSiteLoad: NOW - 90_000, lastPagePull: NOW - 3 * 3_600_000 + 1_000_000 },
      }),
    },
  });
  assert.equal(await text(page, '#now-meta'), 'last event sent to the Tovik window: 59 s ago (stopped)');
  assert.deepEqual(await pageGrid(page), {
    Showing: 'https://www.tovik.example/mini', 'Site loaded': '2 min ago', 'Page connected': 'yes, 3 h ago',
  });

  await setResponse(page, 'get_diagnostics', {
    ok: record({
      lastEmit: { at: 0, payload: { state: 'stopped' } },
      page: { mainUrl: '', lastSiteLoad: 0, lastPagePull: 0 },
    }),
  });
  await page.clock.runFor(2000);
  assert.equal(await text(page, '#now-meta'), 'last event sent to the Tovik window: never (stopped)');
  assert.deepEqual(await pageGrid(page), {
    Showing: 'unknown', 'Site loaded': 'never', 'Page connected': 'not yet (needs the 0.1.1 site and a signed-in /mini)',
  });

  // A stamp in the future counts as just now.
  await setResponse(page, 'get_diagnostics', {
    ok: record({ lastEmit: { at: NOW + 2000 + 30_000, payload: { state: 'stopped' } } }),
  });
  await page.clock.runFor(2000);
  assert.equal(await text(page, '#now-meta'), 'last event sent to the Tovik window: 0 s ago (stopped)');
  await assertClean(page);
  await page.close();
});

test('timelines, progress and parsed lines of the session rows', async () => {
  const page = await openDiagnostics('', {
    get_diagnostics: {
      ok: record({
        mediaSessions: [
          session({
            timeline: { start: 0, end: 7200, position: 3725.4, updatedAgo: 2.5 }, progress: 0.5174,
            parsed: { title: 'Quiet Bay', season: 1, episode: 3, episodeTitle: '', year: 2021, kind: 'tv' },
          }),
          session({
            aumid: '', source: null, appKind: 'other',
            timeline: { start: 0, end: null, position: 1330, updatedAgo: null }, progress: 0.005,
            parsed: { title: '', season: null, episode: null, episodeTitle: null, year: 0, kind: null },
          }),
          session({ timeline: null, progress: null }),
        ],
      }),
    },
  });
  const sessions = await rows(page, 'sessions');
  assert.equal(sessions[0].kv.Timeline, '1:02:05 / 2:00:00 (updated 3 s ago)');
  assert.equal(sessions[0].kv.Progress, '52%');
  assert.equal(sessions[0].kv['Parsed as'], 'Quiet Bay · season 1 · episode 3 · 2021 · tv');
  assert.equal(sessions[0].kv['App kind'], 'video → vlc');
  assert.equal(sessions[1].title, '(no app id)');
  assert.equal(sessions[1].kv.Timeline, '0:22:10 / ?');
  assert.equal(sessions[1].kv.Progress, '1%');
  assert.equal(sessions[1].kv['App kind'], 'other');
  assert.equal(sessions[1].kv['Parsed as'], '(no title) · kind unknown');
  assert.equal(sessions[2].kv.Timeline, 'not published');
  assert.equal(sessions[2].kv.Progress, 'unknown');
  assert.equal(sessions[2].pill, 'candidate');
  assert.equal(sessions[2].pillClass, 'status');
  // An empty value reads "(empty)" in grey and in the normal font.
  const empty = await page.locator('#sessions .v.empty').first().evaluate((node) => {
    const style = getComputedStyle(node);
    return { text: node.textContent, color: style.color, font: style.fontFamily };
  });
  assert.equal(empty.text, '(empty)');
  assert.equal(empty.color, 'rgb(85, 85, 85)');
  assert.doesNotMatch(empty.font, /monospace/);
  await assertClean(page);
  await page.close();
});

test('candidate details and player items', async () => {
  const film = { title: 'Long Way North', year: 2015, kind: 'movie', progress: 0.25, state: 'playing', source: 'mpc', app: 'mpc-hc64.exe' };
  const bare = { title: 'Home Movie', progress: null, state: 'paused', source: 'windows-app', app: 'app.exe' };
  const episodeOnly = { title: 'Quiet Bay', episode: 9, kind: 'tv', progress: 0.125, state: 'playing', source: 'jellyfin', app: 'Jellyfin Web' };
  const page = await openDiagnostics('', {
    get_diagnostics: {
      ok: record({
        candidates: [
          { item: film, detector: 'player web interface', score: 129, decision: 'USED (movie)' },
          { item: bare, detector: 'window title', score: 1, decision: 'ignored: lower priority than "Long Way North"' },
          { item: episodeOnly, detector: 'media server', score: 128, decision: 'ignored: lower priority than "Long Way North"' },
        ],
        players: [
          { name: 'VLC web interface', status: 'VLC web interface not reachable (is VLC running with it enabled?)', items: [], decision: 'ignored: VLC web interface not reachable (is VLC running with it enabled?)' },
          { name: 'MPC web interface', status: 'ok', items: [film, bare], decision: 'USED' },
          { name: 'Jellyfin', status: 'ok', items: [], decision: 'nothing playing' },
        ],
      }),
    },
  });
  const candidates = await rows(page, 'candidates');
  assert.deepEqual(candidates.map((row) => [row.title, row.pill, row.kv.Details]), [
    ['Long Way North', 'USED', 'Playing · via mpc · 25% · movie'],
    ['Home Movie', 'ignored', 'Paused · via windows-app · no progress (never auto-marked) · title only'],
    ['Quiet Bay · E9', 'ignored', 'Playing · via jellyfin · 13% · title only'],
  ]);
  assert.deepEqual(candidates[0].kv, {
    Detector: 'player web interface', Score: '129', Details: 'Playing · via mpc · 25% · movie', App: 'mpc-hc64.exe',
  });
  const players = await rows(page, 'players');
  assert.deepEqual(players.map((row) => [row.pill, row.kv]), [
    ['ignored', {}],
    ['USED', {
      'Item 1': 'Long Way North · Playing · via mpc · 25% · movie',
      'Item 2': 'Home Movie · Paused · via windows-app · no progress (never auto-marked) · title only',
    }],
    ['info', {}],
  ]);
  assert.equal(await page.locator('#players .drow').nth(0).locator('.kv').count(), 0);
  await assertClean(page);
  await page.close();
});

test('scan errors head their lists and set the pills', async () => {
  const sessionsError = 'media sessions: the service is not available (0x80070422)';
  const windowsError = 'window titles: window reads are not available on this system';
  const page = await openDiagnostics('', {
    get_diagnostics: {
      ok: record({
        detectors: { mediaSessions: sessionsError, windowTitles: 'off', vlc: 'off', mpc: 'off', plex: 'off', jellyfin: 'off' },
        mediaSessionsError: sessionsError,
        windowsError,
      }),
    },
  });
  assert.deepEqual(await rows(page, 'sessions'), [{ empty: sessionsError }]);
  assert.deepEqual(await rows(page, 'windows'), [
    { empty: windowsError }, { empty: 'No player, browser or streaming app windows.' },
  ]);
  assert.deepEqual(await pill(page, 'smtc-status'), { text: 'error', title: sessionsError, className: 'status err' });
  // The error wins over the switched-off detector.
  assert.deepEqual(await pill(page, 'win-status'), { text: 'error', title: windowsError, className: 'status err' });

  await setResponse(page, 'get_diagnostics', {
    ok: record({ detectors: { mediaSessions: 'off' } }),
  });
  await page.clock.runFor(2000);
  assert.deepEqual(await pill(page, 'smtc-status'), { text: 'off', title: 'off', className: 'status' });
  assert.deepEqual(await pill(page, 'win-status'), { text: '', title: '', className: 'status' });
  await page.close();
});

test('hints for pausing, a missing connection and a page other than /mini', async () => {
  const item = { title: 'Quiet Bay', season: 1, episode: 2, progress: 0.3, state: 'playing', source: 'vlc', app: 'vlc' };
  const page = await openDiagnostics('', {
    get_diagnostics: {
      ok: record({
        settings: { ...record().settings, paused: true },
        page: { mainUrl: 'tovik://localhost/index.html', lastSiteLoad: null, lastPagePull: null },
      }),
    },
  });
  assert.equal(await text(page, '#now-title'), 'Tracking paused');
  assert.deepEqual(await rows(page, 'candidates'), [{ empty: 'Tracking is paused.' }]);
  assert.deepEqual(await hints(page), [
    'Tracking is paused. Turn off “Pause tracking” in the tray menu.',
    WORDS.linux.noMedia,
    'The Tovik window is not showing /mini right now (tovik://localhost/index.html). Choose Reload in the tray menu.',
  ]);

  await setResponse(page, 'get_diagnostics', {
    ok: record({
      current: item,
      mediaSessions: [session({ status: 'Paused', decision: 'USED' })],
    }),
  });
  await page.clock.runFor(2000);
  assert.deepEqual(await hints(page), [
    'Something is detected, but the Tovik window has not connected to the app yet. Choose Reload in the tray menu, and sign in to Tovik in that window.',
  ]);
  assert.equal(await text(page, '#now-title'), 'Quiet Bay · S1E2');
  await page.close();
});

test('a hint says when desktop accessibility is off while a streaming player plays', async () => {
  const hint = 'Desktop accessibility is off, so the Netflix, Disney+ and MovieBox players cannot be read. To switch it on, run: gsettings set org.gnome.desktop.interface toolkit-accessibility true, then restart the browser.';
  const off = 'off: browsers publish no page to read, so the Netflix, Disney+ and MovieBox players cannot be read';
  const netflix = session({ appKind: 'browser', source: 'netflix', title: 'Netflix', decision: 'ignored: Netflix publishes only "Netflix" and reading its player failed (desktop accessibility is off)' });
  const page = await openDiagnostics('', {
    get_diagnostics: { ok: record({ settings: { ...record().settings, accessibility: off }, mediaSessions: [netflix] }) },
  });
  assert.deepEqual(await hints(page), [hint]);
  // On, or off with no streaming player playing: nothing to say.
  for (const [accessibility, sessions] of [['on', [netflix]], [off, [session()]], [undefined, [netflix]]]) {
    await setResponse(page, 'get_diagnostics', {
      ok: record({ settings: { ...record().settings, accessibility }, mediaSessions: sessions }),
    });
    await page.clock.runFor(2000);
    assert.deepEqual(await hints(page), [], String(accessibility));
  }
  await page.close();
});

test('an app without a title gets the hint only when nothing else finds its item', async () => {
  const NO_TITLE = 'An app is playing but only publishes its own name (or nothing), so there is no title to match.';
  const untitled = session({
    aumid: 'vlc', source: 'vlc', title: '', decision: 'ignored: no usable title (the app published nothing, or only its own name)',
  });
  const candidate = (item) => ({ item: { title: 'Quiet Bay', season: 1, episode: 2, progress: null, state: 'playing', ...item },
    detector: 'window title', score: 104, decision: 'USED' });
  const cases = [
    ['its window finds the item', [untitled], [candidate({ source: 'vlc', app: 'vlc' })], []],
    ['its Windows window finds the item', [untitled], [candidate({ source: 'vlc', app: 'vlc.exe' })], []],
    ['another program plays', [untitled], [candidate({ source: 'netflix', app: 'chromium' })], [NO_TITLE]],
    ['nothing is found', [untitled], [], [NO_TITLE]],
    ['the window of an unknown app finds its item',
      [session({ aumid: 'celluloid.instance12', appKind: 'other', source: 'windows-app', title: '', decision: untitled.decision })],
      [candidate({ source: 'windows-app', app: '/usr/bin/celluloid' })], []],
    ['an unknown app beside another unknown app',
      [session({ aumid: 'celluloid', appKind: 'other', source: 'windows-app', title: '', decision: untitled.decision })],
      [candidate({ source: 'windows-app', app: 'movieboxpro.exe' })], [NO_TITLE]],
  ];
  const page = await openDiagnostics('', { get_diagnostics: { ok: record() } });
  for (const [name, mediaSessions, candidates, expected] of cases) {
    await setResponse(page, 'get_diagnostics', {
      ok: record({ mediaSessions, candidates, page: { mainUrl: 'https://www.tovik.example/mini', lastSiteLoad: null, lastPagePull: NOW - 1000 } }),
    });
    await page.clock.runFor(2000);
    assert.deepEqual(await hints(page), expected, name);
  }
  await page.close();
});

async function sessionSection(page) {
  return page.locator('#sessions').evaluate((list) => {
    const section = list.closest('section');
    return { heading: section.querySelector('h2 [data-word]').textContent, note: section.querySelector('.note').textContent };
  });
}

test('the media-session texts are those of the platform that the record names', async () => {
  // Before the first record the page shows the words of the platform it was built for.
  const built = WORDS[values.os];
  const page = await openDiagnostics('', { get_diagnostics: { pending: true } });
  assert.deepEqual(await sessionSection(page), { heading: built.heading, note: built.note });
  await page.close();

  for (const os of ['windows', 'linux']) {
    const shown = await openDiagnostics('', { get_diagnostics: { ok: record({ os }) } });
    assert.equal(await text(shown, '#version'), `Tovik Raridoz v0.1.5 (${os})`);
    assert.deepEqual(await sessionSection(shown), { heading: WORDS[os].heading, note: WORDS[os].note }, os);
    assert.deepEqual(await rows(shown, 'sessions'), [{ empty: WORDS[os].noSessions }], os);
    assert.deepEqual(await hints(shown), [WORDS[os].noMedia], os);
    await screenshot(shown, 'diagnostics-' + os);
    await assertClean(shown);
    await shown.close();
  }

  // A platform without words of its own gets those of the build.
  const other = await openDiagnostics('', { get_diagnostics: { ok: record({ os: 'plan9' }) } });
  assert.deepEqual(await sessionSection(other), { heading: built.heading, note: built.note });
  assert.deepEqual(await hints(other), [built.noMedia]);
  await other.close();
});

test('copy writes the record as received, indented by two spaces', async () => {
  const data = record({
    generatedAt: NOW - 1234,
    mediaSessions: [session({ title: 'Quiet Bay', timeline: { start: 0, end: 100.5, position: 12.25, updatedAgo: null } })],
  });
  const page = await openDiagnostics('', { get_diagnostics: { ok: data } });
  await clickCopy(page);
  assert.equal(await text(page, '#msg'), COPIED);
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, JSON.stringify(data, null, 2));
  assert.match(copied, /^\{\n {2}"appVersion": "0\.1\.5",\n {2}"os": "linux",\n {2}"generatedAt": \d+,/);
  await page.clock.runFor(3000);
  await clickCopy(page);
  await page.clock.runFor(3000);
  assert.equal(await text(page, '#msg'), COPIED);
  await page.clock.runFor(1000);
  assert.equal(await text(page, '#msg'), DEFAULT_MESSAGE);
  await assertClean(page);
  await page.close();
});

test('copy falls back to the copy command and reports when that fails too', async () => {
  const page = await openDiagnostics('', { get_diagnostics: { ok: record() } });
  await page.evaluate(() => {
    window.__copied = [];
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    document.execCommand = (name) => {
      const area = document.querySelector('textarea');
      window.__copied.push([name, area ? area.value.length : -1]);
      return window.__copyWorks;
    };
    window.__copyWorks = true;
  });
  await clickCopy(page);
  assert.equal(await text(page, '#msg'), COPIED);
  const copied = await page.evaluate(() => window.__copied);
  assert.equal(copied.length, 1);
  assert.equal(copied[0][0], 'copy');
  assert.equal(copied[0][1], JSON.stringify(record(), null, 2).length);
  assert.equal(await page.locator('textarea').count(), 0);

  await page.evaluate(() => {
    window.__copyWorks = false;
  });
  await clickCopy(page);
  assert.equal(await text(page, '#msg'), 'Could not copy. Select the text manually.');
  assert.equal(await page.locator('textarea').count(), 0);
  await page.close();
});

test('before the first record the head says loading and copy does nothing', async () => {
  const page = await openDiagnostics('', { get_diagnostics: { pending: true } });
  assert.equal(await text(page, '#updated'), 'loading…');
  assert.equal(await text(page, '#version'), 'Tovik Raridoz');
  await page.click('#copy');
  assert.equal(await text(page, '#msg'), DEFAULT_MESSAGE);
  assert.equal(await page.locator('#candidates > *').count(), 0);
  assert.equal(await page.locator('#sessions > *').count(), 0);
  assert.equal(await page.locator('#preview').isVisible(), false);
  await assertClean(page);
  await page.close();
});

test('a failed refresh shows the error and keeps the last record', async () => {
  const page = await openDiagnostics('', { get_diagnostics: { ok: record({ current: null }) } });
  assert.equal(await text(page, '#cand-count'), '0');
  await setResponse(page, 'get_diagnostics', { err: 'the command is not allowed here' });
  await page.clock.runFor(2000);
  assert.equal(await text(page, '#updated'), 'error: the command is not allowed here');
  assert.equal(await text(page, '#version'), 'Tovik Raridoz v0.1.5 (linux)');
  assert.equal(await text(page, '#cand-count'), '0');
  await page.close();
});

test('pause stops the redraws until resumed, which redraws at once', async () => {
  const page = await openDiagnostics('', { get_diagnostics: { ok: record() } });
  await page.click('#pause');
  assert.equal(await text(page, '#pause'), 'Resume refresh');
  const before = (await calls(page)).length;
  await setResponse(page, 'get_diagnostics', {
    ok: record({ candidates: [{ item: { title: 'X', progress: null, state: 'playing', source: 's', app: 'a' }, detector: 'window title', score: 101, decision: 'USED' }] }),
  });
  await page.clock.runFor(10_000);
  assert.equal((await calls(page)).length, before);
  assert.equal(await text(page, '#cand-count'), '0');
  await page.click('#pause');
  assert.equal(await text(page, '#pause'), 'Pause refresh');
  assert.equal(await text(page, '#cand-count'), '1');
  await page.clock.runFor(2000);
  assert.equal((await calls(page)).length, before + 2);
  await page.close();
});

test('an answer older than the one shown, or one that arrives while paused, is not drawn', async () => {
  const slow = record({ appVersion: 'slow' });
  const page = await openDiagnostics('', {
    get_diagnostics: [
      { ok: slow, delay: 3000 },
      { ok: record({ appVersion: 'fast' }) },
      { ok: record({ appVersion: 'late' }), delay: 1000 },
      { ok: record({ appVersion: 'fresh' }) },
    ],
  });
  await page.clock.runFor(2000);
  assert.equal(await text(page, '#version'), 'Tovik Raridoz vfast (linux)');
  await page.clock.runFor(1000);
  assert.equal(await text(page, '#version'), 'Tovik Raridoz vfast (linux)');
  // The third request goes out at 4 s and answers at 5 s, after pausing.
  await page.clock.runFor(1000);
  await page.click('#pause');
  await page.clock.runFor(1000);
  assert.equal(await text(page, '#version'), 'Tovik Raridoz vfast (linux)');
  await page.click('#pause');
  assert.equal(await text(page, '#version'), 'Tovik Raridoz vfresh (linux)');
  await page.close();
});

test('Settings calls the program', async () => {
  const page = await openDiagnostics('', { get_diagnostics: { ok: record() } });
  await page.click('#settings');
  assert.deepEqual((await calls(page)).map((call) => call.command), ['get_diagnostics', 'open_settings']);
  await page.close();
});

test('window and media texts with markup are shown as text', async () => {
  const markup = '<img src=x onerror=window.__pwned=1>';
  const page = await openDiagnostics('', {
    get_diagnostics: {
      ok: record({
        appVersion: markup,
        mediaSessions: [session({ aumid: markup, title: markup, decision: markup })],
        windows: [{ exe: 'vlc.exe', title: markup, role: 'player', source: 'vlc', parsed: { title: markup, kind: 'movie' }, decision: 'candidate' }],
        mediaSessionsError: markup,
        current: { title: markup, progress: null, state: 'playing', source: markup, app: markup },
        page: { mainUrl: markup, lastSiteLoad: null, lastPagePull: NOW },
      }),
    },
  });
  const windows = await rows(page, 'windows');
  assert.equal(windows[0].title, 'vlc.exe — ' + markup);
  assert.equal(windows[0].kv['Parsed as'], markup + ' · movie');
  assert.equal((await rows(page, 'sessions'))[1].title, markup);
  assert.equal(await text(page, '#now-title'), markup);
  assert.equal(await page.locator('#hints li').last().textContent(),
    `The Tovik window is not showing /mini right now (${markup}). Choose Reload in the tray menu.`);
  assert.equal(await page.locator('img').count(), 1);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await screenshot(page, 'diagnostics-markup');
  await assertClean(page);
  await page.close();
});
