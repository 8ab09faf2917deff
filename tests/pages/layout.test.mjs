// Narrow windows: at 400 px the field grids and key/value grids stack; at 500 px the bar's
// message takes a line of its own above the buttons; wider windows keep one bar line.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { assertClean, goto, openPage, screenshot, startBrowser } from './support.mjs';

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

async function open(file, width) {
  const page = await openPage(browser, undefined);
  await page.setViewportSize({ width, height: 800 });
  await goto(browser, page, file);
  return page;
}

async function box(page, selector) {
  const found = await page.locator(selector).first().boundingBox();
  assert.ok(found, `${selector} has no box`);
  return found;
}

test('at 400 px every settings field stands on its own line', async () => {
  const page = await open('settings.html', 400);
  const port = await box(page, '[id="vlc.port"]');
  const password = await box(page, '[id="vlc.password"]');
  assert.ok(password.y >= port.y + port.height, 'password below port');
  assert.equal(Math.round(password.x), Math.round(port.x));
  const token = await box(page, '[id="plex.token"]');
  const user = await box(page, '[id="plex.user"]');
  assert.ok(user.y >= token.y + token.height, 'user below token');
  // Nothing is wider than the window.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 400));
  await screenshot(page, 'settings-400');
  await assertClean(page);
  await page.close();
});

test('at 400 px the diagnostics key/value grids put each key over its value', async () => {
  const page = await open('diagnostics.html?mock=used', 400);
  await page.locator('#sessions .drow').first().waitFor();
  const key = await box(page, '#sessions .kv .k');
  const value = await box(page, '#sessions .kv .v');
  assert.ok(value.y >= key.y + key.height, 'value below key');
  assert.equal(Math.round(value.x), Math.round(key.x));
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 400));
  await screenshot(page, 'diagnostics-400');
  await page.close();
});

test('at 500 px the bar message stands above the buttons; the fields keep two columns', async () => {
  const page = await open('settings.html', 500);
  await page.click('#save');
  const msg = await box(page, '#msg');
  const save = await box(page, '#save');
  const close = await box(page, '#close');
  assert.ok(msg.height > 0);
  assert.ok(msg.y + msg.height <= save.y, 'message above Save');
  assert.equal(Math.round(save.y), Math.round(close.y));
  const port = await box(page, '[id="vlc.port"]');
  const password = await box(page, '[id="vlc.password"]');
  assert.equal(Math.round(password.y), Math.round(port.y));
  await screenshot(page, 'settings-500');
  await page.close();
});

test('at 500 px the diagnostics bar wraps the same way', async () => {
  const page = await open('diagnostics.html', 500);
  const msg = await box(page, '#msg');
  const copy = await box(page, '#copy');
  assert.ok(msg.y + msg.height <= copy.y, 'message above Copy');
  await screenshot(page, 'diagnostics-500');
  await page.close();
});

test('wider than 560 px the bar is one line', async () => {
  const page = await open('settings.html', 700);
  await page.click('#save');
  const msg = await box(page, '#msg');
  const save = await box(page, '#save');
  assert.ok(msg.y < save.y + save.height && save.y < msg.y + msg.height, 'message beside Save');
  await page.close();
});
