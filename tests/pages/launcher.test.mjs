// The launcher and offline page: connecting notice, offline countdown, retries and the
// browser's offline state, with fake timers driving the count.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { assertClean, calls, eventually, goto, openPage, screenshot, startBrowser, text } from './support.mjs';

const START = Date.UTC(2026, 0, 15, 12, 0, 0);

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

async function openLauncher(query, withIpc = true) {
  const page = await openPage(browser, withIpc ? {} : undefined);
  // Installed an hour before the pause: the fake clock runs with real time until it is paused,
  // and no busy machine takes an hour to get there.
  await page.clock.install({ time: START - 3_600_000 });
  await page.clock.pauseAt(START + 500);
  await goto(browser, page, 'index.html' + query);
  return page;
}

async function hidden(page, id) {
  return page.locator('#' + id).evaluate((node) => node.classList.contains('hidden'));
}

async function commands(page) {
  return (await calls(page)).map((call) => call.command);
}

test('without a query it shows the production host and calls nothing', async () => {
  const page = await openLauncher('');
  assert.equal(await page.title(), 'Tovik');
  assert.equal(await text(page, '#connecting p'), 'Connecting to www.tovik.example…');
  assert.equal(await hidden(page, 'connecting'), false);
  assert.equal(await hidden(page, 'offline'), true);
  assert.deepEqual(await page.locator('.host').allTextContents(), ['www.tovik.example', 'www.tovik.example']);
  await page.clock.runFor(60_000);
  assert.deepEqual(await commands(page), []);
  assert.equal(await text(page, '#countdown'), '20');
  await screenshot(page, 'launcher-connecting');
  await assertClean(page);
  await page.close();
});

test('an offline query without a host falls back to the production host', async () => {
  const page = await openLauncher('?offline=1&host=');
  assert.equal(await text(page, '#offline h1'), "Can't reach www.tovik.example");
  await page.close();
});

test('offline=1 counts down from 20 and retries once on the twentieth second', async () => {
  const page = await openLauncher('?offline=1&host=dev.tovik.example');
  assert.equal(await hidden(page, 'connecting'), true);
  assert.equal(await hidden(page, 'offline'), false);
  assert.equal(await text(page, '#offline h1'), "Can't reach dev.tovik.example");
  assert.equal(
    await text(page, '#offline p'),
    'Check your connection. Tovik Raridoz keeps running in the tray and will try again in 20s.',
  );
  await screenshot(page, 'launcher-offline');

  await page.clock.runFor(1000);
  assert.equal(await text(page, '#countdown'), '19');
  await page.clock.runFor(18_000);
  assert.equal(await text(page, '#countdown'), '1');
  assert.deepEqual(await commands(page), []);

  await page.clock.runFor(1000);
  assert.equal(await text(page, '#countdown'), '20');
  assert.equal(await hidden(page, 'connecting'), false);
  assert.equal(await hidden(page, 'offline'), true);
  assert.equal(await text(page, '#connecting p'), 'Connecting to dev.tovik.example…');
  assert.deepEqual(await commands(page), ['open_mini']);

  // The count goes on while the connecting notice shows.
  await page.clock.runFor(20_000);
  assert.deepEqual(await commands(page), ['open_mini', 'open_mini']);
  await assertClean(page);
  await page.close();
});

// The page's view of its window: hidden while the program sits in the tray.
async function setHidden(page, value) {
  await page.evaluate((hide) => {
    window.__testHidden = hide;
    if (!window.__testHiddenInstalled) {
      window.__testHiddenInstalled = true;
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__testHidden });
      Object.defineProperty(document, 'visibilityState', {
        configurable: true,
        get: () => (window.__testHidden ? 'hidden' : 'visible'),
      });
    }
    document.dispatchEvent(new Event('visibilitychange'));
  }, value);
}

test('a hidden offline page keeps its count, retries on time and shows the count again', async () => {
  const page = await openLauncher('?offline=1&host=www.tovik.example');
  await page.clock.runFor(5000);
  assert.equal(await text(page, '#countdown'), '15');
  await setHidden(page, true);
  await page.clock.runFor(14_000);
  assert.deepEqual(await commands(page), []);
  await page.clock.runFor(1000);
  assert.deepEqual(await commands(page), ['open_mini']);
  await page.clock.runFor(7000);
  await setHidden(page, false);
  assert.equal(await text(page, '#countdown'), '13');
  await page.clock.runFor(1000);
  assert.equal(await text(page, '#countdown'), '12');
  await page.clock.runFor(12_000);
  assert.deepEqual(await commands(page), ['open_mini', 'open_mini']);
  await assertClean(page);
  await page.close();
});

test('offline=1 with any other value is not the offline state', async () => {
  const page = await openLauncher('?offline=true&host=h.example');
  assert.equal(await hidden(page, 'offline'), true);
  assert.equal(await text(page, '#connecting p'), 'Connecting to h.example…');
  await page.clock.runFor(30_000);
  assert.deepEqual(await commands(page), []);
  await page.close();
});

test('while the machine is offline the count restarts without a retry; coming back retries at once', async () => {
  const page = await openLauncher('?offline=1&host=www.tovik.example');
  await browser.context.setOffline(true);
  try {
    assert.equal(await page.evaluate(() => navigator.onLine), false);
    await page.clock.runFor(20_000);
    assert.equal(await text(page, '#countdown'), '20');
    assert.equal(await hidden(page, 'offline'), false);
    assert.deepEqual(await commands(page), []);
  } finally {
    await browser.context.setOffline(false);
  }
  await eventually(() => commands(page), (list) => list.length > 0, 'open_mini after the online event');
  assert.deepEqual(await commands(page), ['open_mini']);
  assert.equal(await hidden(page, 'connecting'), false);
  await page.close();
});

test('Retry now and Settings call their commands and Settings keeps the notice', async () => {
  const page = await openLauncher('?offline=1&host=www.tovik.example');
  await page.click('#settings');
  assert.deepEqual(await commands(page), ['open_settings']);
  assert.equal(await hidden(page, 'offline'), false);
  await page.click('#retry');
  assert.deepEqual(await commands(page), ['open_settings', 'open_mini']);
  assert.equal(await hidden(page, 'connecting'), false);
  assert.equal(await hidden(page, 'offline'), true);
  await assertClean(page);
  await page.close();
});

test('in an ordinary browser the buttons switch the view and call nothing', async () => {
  const page = await openLauncher('?offline=1&host=www.tovik.example', false);
  assert.equal(await page.evaluate(() => typeof window.__TOVIK__), 'undefined');
  await page.click('#settings');
  assert.equal(await hidden(page, 'offline'), false);
  await page.click('#retry');
  assert.equal(await hidden(page, 'connecting'), false);
  await page.clock.runFor(40_000);
  await assertClean(page);
  await page.close();
});

test('a host with markup is shown as text', async () => {
  const page = await openLauncher('?offline=1&host=' + encodeURIComponent('<img src=x onerror=window.__pwned=1>'));
  assert.equal(await text(page, '#offline h1'), "Can't reach <img src=x onerror=window.__pwned=1>");
  assert.equal(await page.locator('main img').count(), 1);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await assertClean(page);
  await page.close();
});
