// Shared harness of the page tests: a static server for web/ on 127.0.0.1 with the pages'
// content security policy and the configuration values filled in as the build fills them,
// Debian's Chromium driven by playwright-core, a stub of the program's IPC object, and checks
// that a page raised no script error and no policy violation.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const webRoot = path.join(repoRoot, 'web');
export const artifactDir = path.join(repoRoot, 'test-artifacts', 'pages');

// What the page-table generator filled into the program's pages (the build writes the file and
// the test run names it): the configuration values and the policy the pages are served with.
function readPageValues() {
  const file = process.env.TOVIK_PAGE_VALUES;
  if (!file || !fs.existsSync(file)) {
    // Without the values the pages cannot be filled in: fail, never skip.
    throw new Error(
      'TOVIK_PAGE_VALUES does not name the page values of a build (' + String(file) + '): ' +
        'build the program and run the page tests through ctest',
    );
  }
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

const pageValues = readPageValues();
export const CONTENT_SECURITY_POLICY = pageValues.contentSecurityPolicy;
// The configuration values by their names in the pages ("productionOrigin", "platformWords", ...).
export const values = pageValues.values;

function htmlEscaped(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// The page file with every "{{name}}" replaced as the generator does: JSON in scripts, escaped
// text in HTML; an unknown name is an error.
export function fillValues(text, script) {
  return text.replace(/\{\{([^}]*)\}\}/g, (whole, name) => {
    if (!(name in values)) {
      throw new Error('unknown value ' + whole);
    }
    const value = values[name];
    if (script) {
      return JSON.stringify(value);
    }
    if (typeof value !== 'string') {
      throw new Error(whole + ' is no text');
    }
    return htmlEscaped(value);
  });
}

const CHROMIUM = '/usr/bin/chromium';

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch (error) {
    // A missing install must fail the run, not skip it.
    throw new Error(
      'playwright-core is not installed in tests/pages: run `npm ci --prefix tests/pages` ' +
        '(scripts/bootstrap.sh does it): ' + error.message,
    );
  }
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

export function startServer() {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const name = path.normalize(decodeURIComponent(url.pathname)).replace(/^[/\\]+/, '');
    const file = path.join(webRoot, name);
    if (!file.startsWith(webRoot + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found');
      return;
    }
    const extension = path.extname(file);
    let body = fs.readFileSync(file);
    if (extension === '.html' || extension === '.js') {
      try {
        body = fillValues(body.toString('utf8'), extension === '.js');
      } catch (error) {
        response.writeHead(500, { 'Content-Type': 'text/plain' });
        response.end(String(error));
        return;
      }
    }
    response.writeHead(200, {
      'Content-Type': TYPES[extension] || 'application/octet-stream',
      'Content-Security-Policy': CONTENT_SECURITY_POLICY,
      'Cache-Control': 'no-store',
    });
    response.end(body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

// One browser with a fresh profile and the local server; `close` removes both. Headless
// Chromium hides scrollbars unless `scrollbars` asks for them, as a desktop window shows them.
export async function startBrowser({ scrollbars = false } = {}) {
  const { chromium } = await loadPlaywright();
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing (scripts/bootstrap.sh installs it)`);
  const server = await startServer();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tovik-pages-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
    viewport: { width: 800, height: 900 },
    locale: 'en-GB',
    timezoneId: 'UTC',
  });
  // Nothing but the test's own server is ever contacted.
  await context.route((url) => url.origin !== server.origin, (route) => route.abort());
  fs.mkdirSync(artifactDir, { recursive: true });
  return {
    context,
    origin: server.origin,
    async close() {
      await context.close();
      await server.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its scripts: the program's IPC object, answering from
// `window.__responses` and recording every call in `window.__calls`. An answer is {ok: value},
// {err: text} or {pending: true}, optionally with `delay` in ms (page timers, so the fake clock
// drives it); a list of answers is used one per call, its last one for every later call.

function installIpcStub(responses) {
  window.__calls = [];
  window.__closed = 0;
  window.__responses = responses;
  window.__TOVIK__ = {
    core: {
      invoke(command, args) {
        window.__calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        let answer = window.__responses[command];
        if (Array.isArray(answer)) {
          answer = answer.length > 1 ? answer.shift() : answer[0];
        }
        if (answer && answer.pending) {
          return new Promise(() => {});
        }
        return new Promise((resolve, reject) => {
          const settle = () => {
            if (answer && 'err' in answer) {
              reject(answer.err);
            } else {
              resolve(answer && 'ok' in answer ? JSON.parse(JSON.stringify(answer.ok)) : null);
            }
          };
          if (answer && answer.delay) {
            setTimeout(settle, answer.delay);
          } else {
            settle();
          }
        });
      },
    },
    event: {
      listen() {
        return Promise.resolve(() => {});
      },
    },
    window: {
      getCurrentWindow() {
        return {
          close() {
            window.__closed += 1;
            return Promise.resolve();
          },
        };
      },
    },
  };
}

function watchPolicy() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__violations.push(event.violatedDirective + ' ' + event.blockedURI);
  });
}

// A new page; `responses` given means the program's IPC object is injected.
export async function openPage(browser, responses) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') {
      errors.push(message.text());
    }
  });
  await page.addInitScript(watchPolicy);
  if (responses !== undefined) {
    await page.addInitScript(installIpcStub, responses);
  }
  page.scriptErrors = errors;
  return page;
}

export async function goto(browser, page, file) {
  const response = await page.goto(browser.origin + '/' + file);
  assert.equal(response.status(), 200);
}

// Every page must run without a script error and without breaking its security policy.
export async function assertClean(page) {
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(violations, [], 'content security policy violations');
  assert.deepEqual(page.scriptErrors, [], 'script errors');
}

export async function calls(page) {
  return page.evaluate(() => window.__calls);
}

export async function setResponse(page, command, answer) {
  await page.evaluate(([name, value]) => {
    window.__responses[name] = value;
  }, [command, answer]);
}

export async function text(page, selector) {
  return (await page.locator(selector).textContent()) ?? '';
}

// The whole page in one view, so that the fixed bar sits at the bottom as a person sees it.
export async function screenshot(page, name) {
  const size = page.viewportSize();
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  await page.screenshot({ path: path.join(artifactDir, name + '.png') });
  await page.setViewportSize(size);
}

// Waits, in bounded steps, until `probe` gives a value that passes `check`.
export async function eventually(probe, check, what) {
  let last;
  for (let i = 0; i < 100; i++) {
    last = await probe();
    if (check(last)) {
      return last;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`${what}: still ${JSON.stringify(last)}`);
}
