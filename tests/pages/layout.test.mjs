// Narrow windows: at 400 px the field grids and key/value grids stack; at 500 px the bar's
// message takes a line of its own above the buttons; wider windows keep one bar line. At every
// width the windows allow, scrolled to the end, nothing stays behind the bottom bar and its
// message is never squeezed into a narrow column. The scrollbars are dark.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { assertClean, goto, openPage, screenshot, startBrowser } from './support.mjs';

let browser;
// A second browser that shows scrollbars, as the program's windows do.
let withScrollbars;
before(async () => {
  browser = await startBrowser();
  withScrollbars = await startBrowser({ scrollbars: true });
});
after(async () => {
  await browser?.close();
  await withScrollbars?.close();
});

async function open(file, width, height = 800, on = browser) {
  const page = await openPage(on, undefined);
  await page.setViewportSize({ width, height });
  await goto(on, page, file);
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
  // The detection status window at its default width keeps its message beside the buttons too.
  const diagnostics = await open('diagnostics.html', 720);
  const message = await box(diagnostics, '#msg');
  const copy = await box(diagnostics, '#copy');
  assert.ok(message.y < copy.y + copy.height && copy.y < message.y + message.height, 'message beside Copy');
  await diagnostics.close();
});

// Scrolled to the end: where the last line of the content ends, where the bar starts, and how
// many lines the bar's message takes.
async function endOfPage(page, lastSelector) {
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  return page.evaluate((selector) => {
    const nodes = document.querySelectorAll(selector);
    const last = nodes[nodes.length - 1].getBoundingClientRect();
    const bar = document.querySelector('.bar').getBoundingClientRect();
    const msg = document.getElementById('msg');
    const lineHeight = parseFloat(getComputedStyle(msg).lineHeight);
    return {
      contentEnd: last.bottom,
      barTop: bar.top,
      barBottom: bar.bottom,
      viewport: window.innerHeight,
      messageLines: Math.round(msg.getBoundingClientRect().height / lineHeight),
    };
  }, lastSelector);
}

const ALLOWED_WIDTHS = [400, 420, 561, 650];

test('at every allowed width the end of the diagnostics page is in view above the bar', async () => {
  for (const width of ALLOWED_WIDTHS) {
    const page = await open('diagnostics.html?mock=used', width, 480, withScrollbars);
    await page.locator('#players .drow').first().waitFor();
    // The last line of the page: the decision of the Jellyfin row.
    const end = await endOfPage(page, '#players .drow:last-child .decision');
    assert.ok(end.contentEnd <= end.barTop, `${width} px: content ends at ${end.contentEnd}, bar starts at ${end.barTop}`);
    assert.equal(Math.round(end.barBottom), end.viewport, `${width} px: the bar sits at the bottom edge`);
    assert.ok(end.messageLines <= 2, `${width} px: the message takes ${end.messageLines} lines`);
    if (width > 420) {
      // The three buttons stay on one line, under the message.
      const tops = await Promise.all(['#settings', '#pause', '#copy'].map(async (id) => Math.round((await box(page, id)).y)));
      assert.deepEqual(tops, [tops[0], tops[0], tops[0]], `${width} px: buttons on one line`);
      const msg = await box(page, '#msg');
      assert.ok(msg.y + msg.height <= tops[0], `${width} px: message above the buttons`);
    }
    await screenshot(page, `diagnostics-end-${width}`);
    await assertClean(page);
    await page.close();
  }
});

test('at every allowed width the end of the settings page is in view above the bar', async () => {
  for (const width of ALLOWED_WIDTHS) {
    const page = await open('settings.html', width, 480, withScrollbars);
    await page.click('#save');  // a message in the bar
    const end = await endOfPage(page, 'section:last-of-type .note');
    assert.ok(end.contentEnd <= end.barTop, `${width} px: content ends at ${end.contentEnd}, bar starts at ${end.barTop}`);
    assert.equal(Math.round(end.barBottom), end.viewport, `${width} px: the bar sits at the bottom edge`);
    assert.ok(end.messageLines <= 1, `${width} px: the message takes ${end.messageLines} lines`);
    await page.close();
  }
});

test('a page shorter than the window keeps the bar at the bottom edge', async () => {
  const page = await open('diagnostics.html?mock=empty', 760, 3000, withScrollbars);
  const bar = await box(page, '.bar');
  assert.equal(Math.round(bar.y + bar.height), 3000);
  await page.close();
});

// The colour of one pixel of what the browser shows, read from a screenshot.
async function pixel(page, x, y) {
  const png = await page.screenshot();
  return page.evaluate(async ([data, px, py]) => {
    const image = new Image();
    image.src = 'data:image/png;base64,' + data;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return Array.from(context.getImageData(px, py, 1, 1).data.slice(0, 3));
  }, [png.toString('base64'), x, y]);
}

test('the settings and diagnostics pages have dark scrollbars', async () => {
  for (const file of ['settings.html', 'diagnostics.html?mock=used']) {
    const page = await open(file, 500, 400, withScrollbars);
    const gutter = await page.evaluate(() => window.innerWidth - document.documentElement.clientWidth);
    assert.equal(gutter, 12, `${file}: a 12 px scrollbar`);
    // At the top of the page the thumb starts a little below the top edge; the track runs to
    // the bottom of the window.
    assert.deepEqual(await pixel(page, 500 - 6, 20), [51, 51, 51], `${file}: thumb`);
    assert.deepEqual(await pixel(page, 500 - 6, 390), [0, 0, 0], `${file}: track`);
    await page.close();
  }
});
