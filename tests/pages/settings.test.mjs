// The settings page: preview data, filling and collecting the form, saving with its messages,
// the now-detected card, the status pills and the buttons.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  assertClean, calls, goto, openPage, screenshot, setResponse, startBrowser, text, values,
} from './support.mjs';

const START = Date.UTC(2026, 0, 15, 12, 0, 0);
const PRODUCTION = values.productionOrigin;
const DEVELOPMENT = values.developmentOrigin;

// What each platform's settings page calls the desktop's facilities, word for word.
const WORDS = {
  windows: {
    autostart: 'Start with Windows',
    mediaSessions: 'Windows media sessions',
    mediaSessionsHint: 'Netflix, Disney+, Prime Video, Apple TV, Plex, Media Player…',
    note: 'Not detected? Open Detection status to see what Windows reports and why.',
  },
  linux: {
    autostart: 'Start at login',
    mediaSessions: 'Media players (MPRIS)',
    mediaSessionsHint: 'Browsers (Netflix, Disney+, Prime Video…), VLC, mpv with mpv-mpris',
    note: 'Not detected? Open Detection status to see what the desktop reports and why.',
  },
};

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

function storedSettings() {
  return {
    baseUrl: PRODUCTION,
    paused: false,
    skipBrowsers: true,
    version: 1,
    detectMediaSessions: true,
    detectWindowTitles: false,
    vlc: { enabled: true, port: 8080, password: 'vlc-pass' },
    mpc: { enabled: true, port: 13579, password: 'mpc-kept' },
    plex: { enabled: true, url: 'http://192.0.2.10:32400', token: 'plex-token', user: '' },
    jellyfin: { enabled: false, url: 'http://localhost:8096', token: '', user: 'sam' },
    autoUpdate: false,
  };
}

function view(settings = storedSettings(), autostart = false, version = '0.1.5', os = 'linux') {
  return { settings, autostart, version, os };
}

function status(overrides = {}) {
  return {
    nowPlaying: null,
    detectors: { mediaSessions: 'ok', windowTitles: 'off', vlc: 'ok', mpc: '', plex: 'off', jellyfin: 'off' },
    paused: false,
    ...overrides,
  };
}

function defaultResponses() {
  return {
    get_settings: { ok: view() },
    get_status: { ok: status() },
    save_settings: { ok: view() },
  };
}

async function openSettings(responses) {
  const page = await openPage(browser, responses);
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + 500);
  await goto(browser, page, 'settings.html');
  return page;
}

async function commandsCalled(page, name) {
  return (await calls(page)).filter((call) => call.command === name);
}

async function pill(page, key) {
  return page.locator(`.status[data-status="${key}"]`).evaluate((node) => ({
    text: node.textContent,
    title: node.getAttribute('title'),
    className: node.className,
  }));
}

test('preview mode shows the badge and the sample back end', async () => {
  const page = await openSettings(undefined);
  assert.equal(await page.title(), 'Tovik Settings');
  assert.equal(await page.locator('#preview').isVisible(), true);
  assert.equal(await text(page, '#version'), 'v0.1.1');
  assert.equal(await page.locator(`input[name="baseUrl"][value="${PRODUCTION}"]`).isChecked(), true);
  assert.equal(await page.locator('#autostart').isChecked(), true);
  assert.equal(await page.locator('[id="vlc.enabled"]').isChecked(), true);
  assert.equal(await page.inputValue('[id="vlc.port"]'), '8080');
  assert.notEqual(await page.inputValue('[id="vlc.password"]'), '');
  assert.equal(await page.inputValue('[id="mpc.port"]'), '13579');
  assert.equal(await page.inputValue('[id="plex.url"]'), 'http://localhost:32400');
  assert.equal(await page.inputValue('[id="jellyfin.url"]'), 'http://localhost:8096');
  assert.equal(await text(page, '#now-title'), 'Northwind · S2E5');
  assert.equal(await text(page, '#now-meta'), '“The Long Night” · Playing · via vlc · 41%');
  assert.equal(await page.locator('#now-dot').evaluate((n) => n.classList.contains('on')), true);
  assert.deepEqual(await pill(page, 'vlc'), { text: 'connected', title: 'ok', className: 'status ok' });
  assert.deepEqual(await pill(page, 'plex'), { text: 'off', title: 'off', className: 'status' });

  // Saving in preview keeps the sent record; the buttons that need the program do nothing.
  await page.fill('[id="mpc.port"]', '4000');
  await page.click('#save');
  assert.equal(await text(page, '#msg'), 'Saved');
  assert.equal(await page.inputValue('[id="mpc.port"]'), '4000');
  await page.click('#open-diagnostics');
  await page.click('#close');
  await page.clock.runFor(2500);
  assert.equal(await text(page, '#msg'), '');
  await screenshot(page, 'settings');
  await assertClean(page);
  await page.close();
});

test('the form is filled from the view', async () => {
  const settings = storedSettings();
  settings.baseUrl = DEVELOPMENT;
  settings.plex.user = null;
  delete settings.jellyfin.token;
  const page = await openSettings({ ...defaultResponses(), get_settings: { ok: view(settings, true, '0.1.5') } });
  assert.equal(await text(page, '#version'), 'v0.1.5');
  assert.equal(await page.locator('#autostart').isChecked(), true);
  assert.equal(await page.locator(`input[name="baseUrl"][value="${DEVELOPMENT}"]`).isChecked(), true);
  assert.equal(await page.locator(`input[name="baseUrl"][value="${PRODUCTION}"]`).isChecked(), false);
  assert.equal(await page.locator('#skipBrowsers').isChecked(), true);
  assert.equal(await page.locator('#detectWindowTitles').isChecked(), false);
  assert.equal(await page.inputValue('[id="plex.token"]'), 'plex-token');
  assert.equal(await page.inputValue('[id="plex.user"]'), '');
  assert.equal(await page.inputValue('[id="jellyfin.token"]'), '');
  assert.equal(await page.inputValue('[id="jellyfin.user"]'), 'sam');
  await assertClean(page);
  await page.close();
});

test('an unknown site leaves both radios unselected and the site unchanged on save', async () => {
  const settings = storedSettings();
  settings.baseUrl = 'https://elsewhere.example';
  const page = await openSettings({ ...defaultResponses(), get_settings: { ok: view(settings) } });
  assert.equal(await page.locator('input[name="baseUrl"]:checked').count(), 0);
  await page.click('#save');
  const [save] = await commandsCalled(page, 'save_settings');
  assert.equal(save.args.input.settings.baseUrl, 'https://elsewhere.example');
  await page.close();
});

test('collect trims texts, reads ports as integers and keeps members without a field', async () => {
  const page = await openSettings(defaultResponses());
  await page.click(`input[name="baseUrl"][value="${DEVELOPMENT}"] + span`);
  await page.click('label:has(#paused)');
  await page.fill('[id="vlc.port"]', '');
  await page.fill('[id="vlc.password"]', '  spaced pass  ');
  await page.fill('[id="mpc.port"]', '80.5');
  await page.fill('[id="plex.token"]', '  tok-123 ');
  await page.fill('[id="plex.url"]', ' http://192.0.2.10:32400/ ');
  await page.fill('[id="jellyfin.user"]', '\u00a0bob\t');
  await page.click('label:has([id="jellyfin.enabled"])');
  await page.keyboard.press('Control+s');

  const saves = await commandsCalled(page, 'save_settings');
  assert.equal(saves.length, 1);
  assert.deepEqual(saves[0].args, {
    input: {
      settings: {
        baseUrl: DEVELOPMENT,
        paused: true,
        skipBrowsers: true,
        version: 1,
        detectMediaSessions: true,
        detectWindowTitles: false,
        vlc: { enabled: true, port: 0, password: 'spaced pass' },
        mpc: { enabled: true, port: 80, password: 'mpc-kept' },
        plex: { enabled: true, url: 'http://192.0.2.10:32400/', token: 'tok-123', user: '' },
        jellyfin: { enabled: true, url: 'http://localhost:8096', token: '', user: 'bob' },
        autoUpdate: false,
      },
      autostart: false,
    },
  });
  assert.equal(await text(page, '#msg'), 'Saved');
  await assertClean(page);
  await page.close();
});

test('collect creates a member that the record was missing', async () => {
  const settings = storedSettings();
  delete settings.jellyfin;
  const page = await openSettings({ ...defaultResponses(), get_settings: { ok: view(settings) } });
  await page.fill('[id="jellyfin.url"]', 'http://localhost:8096');
  await page.click('#save');
  const [save] = await commandsCalled(page, 'save_settings');
  assert.deepEqual(save.args.input.settings.jellyfin, {
    enabled: false, url: 'http://localhost:8096', token: '', user: '',
  });
  await page.close();
});

test('Save fills the form from the returned view; Meta+S saves and Control+Shift+S does not', async () => {
  const returned = storedSettings();
  returned.vlc.port = 9090;
  const page = await openSettings({ ...defaultResponses(), save_settings: { ok: view(returned, true, '0.1.6') } });
  await page.keyboard.press('Control+Shift+S');
  assert.equal((await commandsCalled(page, 'save_settings')).length, 0);
  await page.keyboard.press('Meta+s');
  assert.equal((await commandsCalled(page, 'save_settings')).length, 1);
  assert.equal(await page.inputValue('[id="vlc.port"]'), '9090');
  assert.equal(await page.locator('#autostart').isChecked(), true);
  assert.equal(await text(page, '#version'), 'v0.1.6');
  // The browser's own save action is suppressed.
  const prevented = await page.evaluate(() => {
    const event = new KeyboardEvent('keydown', { key: 's', ctrlKey: true, cancelable: true, bubbles: true });
    document.body.dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.equal(prevented, true);
  await page.close();
});

test('a notice about stored credentials shows until a view without one', async () => {
  const notice = 'The saved passwords and tokens could not be read (the credential key file is damaged): enter them again.';
  const page = await openSettings({
    ...defaultResponses(),
    get_settings: { ok: { ...view(), credentialNotice: notice } },
  });
  assert.equal(await page.locator('#credential-notice').isVisible(), true);
  assert.equal(await text(page, '#credential-notice'), notice);
  await page.click('#save');  // the default save answers a view without a notice
  assert.equal(await text(page, '#msg'), 'Saved');
  assert.equal(await page.locator('#credential-notice').isVisible(), false);
  await assertClean(page);
  await page.close();
});

test('a failed save shows the error, keeps the edits and the message timer restarts', async () => {
  const page = await openSettings({
    ...defaultResponses(),
    save_settings: { err: 'could not write settings.json: disk full' },
  });
  await page.fill('[id="plex.user"]', 'alex');
  await page.click('#save');
  assert.equal(await text(page, '#msg'), 'Could not save: could not write settings.json: disk full');
  assert.equal(await page.inputValue('[id="plex.user"]'), 'alex');

  await page.clock.runFor(2000);
  await setResponse(page, 'save_settings', { ok: view() });
  await page.click('#save');
  assert.equal(await text(page, '#msg'), 'Saved');
  await page.clock.runFor(2000);
  assert.equal(await text(page, '#msg'), 'Saved');
  await page.clock.runFor(600);
  assert.equal(await text(page, '#msg'), '');
  await assertClean(page);
  await page.close();
});

test('a failed load leaves the form empty and a later save fails', async () => {
  const page = await openSettings({ ...defaultResponses(), get_settings: { err: 'not allowed' } });
  assert.equal(await text(page, '#version'), 'v0.1.1');
  assert.equal(await page.inputValue('[id="vlc.port"]'), '');
  await page.click('#save');
  assert.match(await text(page, '#msg'), /^Could not save: .+/);
  assert.equal((await commandsCalled(page, 'save_settings')).length, 0);
  await page.close();
});

test('the card follows the status: item lines, pause and failures', async () => {
  const page = await openSettings(defaultResponses());
  assert.equal(await text(page, '#now-title'), 'Nothing playing');
  assert.equal(await text(page, '#now-meta'), 'Open a show in VLC, a streaming app or Plex.');
  assert.equal(await page.locator('#now-dot').evaluate((n) => n.classList.contains('on')), false);

  await setResponse(page, 'get_status', {
    ok: status({
      nowPlaying: {
        title: 'Northwind', season: 2, episode: 5, episodeTitle: 'The Long Night', kind: 'tv',
        progress: 0.414, state: 'playing', source: 'vlc', app: 'vlc.exe',
      },
    }),
  });
  await page.clock.runFor(3000);
  assert.equal(await text(page, '#now-title'), 'Northwind · S2E5');
  assert.equal(await text(page, '#now-meta'), '“The Long Night” · Playing · via vlc · 41%');
  assert.equal(await page.locator('#now-dot').evaluate((n) => n.classList.contains('on')), true);

  await setResponse(page, 'get_status', {
    ok: status({
      nowPlaying: { title: 'Quiet Bay', episode: 7, progress: null, state: 'paused', source: 'plex', app: 'Plex' },
    }),
  });
  await page.clock.runFor(3000);
  assert.equal(await text(page, '#now-title'), 'Quiet Bay · E7');
  assert.equal(await text(page, '#now-meta'), 'Paused · via plex · no progress (won’t auto-mark)');
  assert.equal(await page.locator('#now-dot').evaluate((n) => n.classList.contains('on')), false);

  await setResponse(page, 'get_status', {
    ok: status({
      paused: true,
      nowPlaying: { title: 'Quiet Bay', progress: 0.5, state: 'playing', source: 'plex', app: 'Plex' },
    }),
  });
  await page.clock.runFor(3000);
  assert.equal(await text(page, '#now-title'), 'Tracking paused');
  assert.equal(await text(page, '#now-meta'), 'Turn off "Pause tracking" to resume.');
  assert.equal(await page.locator('#now-dot').evaluate((n) => n.classList.contains('on')), true);

  await setResponse(page, 'get_status', { err: 'refused' });
  await page.clock.runFor(3000);
  assert.equal(await text(page, '#now-title'), 'Tracking paused');
  assert.equal((await commandsCalled(page, 'get_status')).length, 5);
  await assertClean(page);
  await page.close();
});

test('status pills show connected, off and error with the raw text as tooltip', async () => {
  const reason = 'Plex server not reachable';
  const page = await openSettings({
    ...defaultResponses(),
    get_status: {
      ok: status({
        detectors: { mediaSessions: 'ok', windowTitles: 'off', vlc: '', mpc: 'off', plex: reason },
      }),
    },
  });
  assert.deepEqual(await pill(page, 'mediaSessions'), { text: 'connected', title: 'ok', className: 'status ok' });
  assert.deepEqual(await pill(page, 'windowTitles'), { text: 'off', title: 'off', className: 'status' });
  assert.deepEqual(await pill(page, 'vlc'), { text: 'off', title: '', className: 'status' });
  assert.deepEqual(await pill(page, 'plex'), { text: 'error', title: reason, className: 'status err' });
  assert.deepEqual(await pill(page, 'jellyfin'), { text: 'off', title: '', className: 'status' });
  // Pills keep their own case and spacing inside the upper-case headings.
  const style = await page.locator('h2 .status[data-status="plex"]').evaluate((node) => {
    const computed = getComputedStyle(node);
    return [computed.textTransform, computed.letterSpacing];
  });
  assert.deepEqual(style, ['none', 'normal']);
  await page.close();
});

// The labels that name the desktop's facilities, as the page shows them.
async function platformLabels(page) {
  return page.evaluate(() => {
    const row = (id) => document.getElementById(id).closest('.row');
    return {
      autostart: row('autostart').querySelector('.label > span').textContent,
      mediaSessions: row('detectMediaSessions').querySelector('[data-word="mediaSessions"]').textContent,
      mediaSessionsHint: row('detectMediaSessions').querySelector('.hint').textContent,
      note: document.getElementById('open-diagnostics').parentElement.textContent,
    };
  });
}

test('the labels of the desktop facilities are those of the platform that the program names', async () => {
  // Until the answer arrives the page shows the words of the platform it was built for.
  const waiting = await openSettings({ ...defaultResponses(), get_settings: { pending: true } });
  assert.deepEqual(await platformLabels(waiting), WORDS[values.os]);
  await waiting.close();

  for (const os of ['windows', 'linux']) {
    const page = await openSettings({ ...defaultResponses(), get_settings: { ok: view(storedSettings(), false, '0.1.5', os) } });
    assert.deepEqual(await platformLabels(page), WORDS[os], os);
    // The pill beside the media-session label survives the label's change.
    assert.equal(await page.locator('.status[data-status="mediaSessions"]').textContent(), 'connected');
    await screenshot(page, 'settings-' + os);
    await assertClean(page);
    await page.close();
  }

  // The preview's sample is a Windows program's answer.
  const preview = await openSettings(undefined);
  assert.deepEqual(await platformLabels(preview), WORDS.windows);
  await preview.close();
});

test('the site choice is reached and changed with the keyboard and shows a focus ring', async () => {
  const page = await openSettings(defaultResponses());
  const radios = page.locator('input[name="baseUrl"]');
  // Out of sight: no size and no opacity.
  for (const radio of await radios.all()) {
    const look = await radio.evaluate((node) => {
      const box = node.getBoundingClientRect();
      return { width: box.width, height: box.height, opacity: getComputedStyle(node).opacity };
    });
    assert.deepEqual(look, { width: 0, height: 0, opacity: '0' });
  }
  const ring = (value) => page.locator(`input[name="baseUrl"][value="${value}"] + span`).evaluate((node) => {
    const computed = getComputedStyle(node);
    return computed.outlineStyle === 'none' ? 'none' : `${computed.outlineStyle} ${computed.outlineWidth} ${computed.outlineColor}`;
  });
  assert.equal(await ring(PRODUCTION), 'none');

  // Tab from the start of the page: the checked radio of the pair takes the focus.
  let focused = null;
  for (let i = 0; i < 10 && focused !== 'baseUrl'; i++) {
    await page.keyboard.press('Tab');
    focused = await page.evaluate(() => document.activeElement && document.activeElement.name);
  }
  assert.equal(focused, 'baseUrl');
  assert.equal(await page.evaluate(() => document.activeElement.value), PRODUCTION);
  assert.equal(await ring(PRODUCTION), 'solid 2px rgb(229, 9, 20)');

  // The arrow key chooses the other site, which takes the ring; Save sends it.
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.locator(`input[name="baseUrl"][value="${DEVELOPMENT}"]`).isChecked(), true);
  assert.equal(await ring(DEVELOPMENT), 'solid 2px rgb(229, 9, 20)');
  assert.equal(await ring(PRODUCTION), 'none');
  await screenshot(page, 'settings-site-focus');
  await page.keyboard.press('Control+s');
  const [save] = await commandsCalled(page, 'save_settings');
  assert.equal(save.args.input.settings.baseUrl, DEVELOPMENT);

  // A click chooses too, without a ring.
  await page.click(`input[name="baseUrl"][value="${PRODUCTION}"] + span`);
  assert.equal(await page.locator(`input[name="baseUrl"][value="${PRODUCTION}"]`).isChecked(), true);
  assert.equal(await ring(PRODUCTION), 'none');
  await assertClean(page);
  await page.close();
});

test('Open Detection status and Close reach the program', async () => {
  const page = await openSettings(defaultResponses());
  await page.click('#open-diagnostics');
  assert.equal((await commandsCalled(page, 'open_diagnostics')).length, 1);
  await page.click('#close');
  assert.equal(await page.evaluate(() => window.__closed), 1);
  await page.close();
});

test('program texts with markup are shown as text', async () => {
  const markup = '<img src=x onerror="window.__pwned=1">';
  const page = await openSettings({
    ...defaultResponses(),
    get_settings: { ok: view(storedSettings(), false, markup) },
    get_status: {
      ok: status({
        nowPlaying: { title: markup, episodeTitle: markup, progress: 0.2, state: 'playing', source: markup, app: 'x' },
        detectors: { mediaSessions: markup },
      }),
    },
  });
  assert.equal(await text(page, '#now-title'), markup);
  assert.equal(await text(page, '#now-meta'), `“${markup}” · Playing · via ${markup} · 20%`);
  assert.equal(await text(page, '#version'), 'v' + markup);
  assert.equal((await pill(page, 'mediaSessions')).title, markup);
  assert.equal(await page.locator('img').count(), 1);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await assertClean(page);
  await page.close();
});
