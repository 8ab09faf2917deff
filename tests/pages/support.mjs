// Shared harness of the page tests: a static server for web/ on 127.0.0.1 with the pages'
// content security policy, Debian's Chromium driven by playwright-core, a stub of the program's
// IPC object, and checks that a page raised no script error and no policy violation.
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

// The policy the program serves the local pages with.
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "connect-src 'self' ipc: http://ipc.localhost https://www.tovik.example https://tovik.example https://dev.tovik.example",
].join('; ');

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
    response.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': CONTENT_SECURITY_POLICY,
      'Cache-Control': 'no-store',
    });
    response.end(fs.readFileSync(file));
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

// One browser with a fresh profile and the local server; `close` removes both.
export async function startBrowser() {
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
