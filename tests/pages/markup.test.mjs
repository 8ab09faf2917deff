// Static checks of the page files: scripts only from files, no inline handlers or style
// attributes, no script that writes markup from strings, and the configuration's values named
// rather than written out.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fillValues, startServer, values, webRoot } from './support.mjs';

const PAGES = ['index.html', 'settings.html', 'diagnostics.html'];
const SCRIPTS = ['index.js', 'settings.js', 'diagnostics.js'];

test('each page loads its own script from a file and nothing inline', () => {
  for (const name of PAGES) {
    const html = fs.readFileSync(path.join(webRoot, name), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
    assert.deepEqual(scripts.map((m) => [m[1].trim(), m[2].trim()]), [[`src="${name.replace('.html', '.js')}"`, '']], name);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, `${name} has an inline handler`);
    assert.doesNotMatch(html, /\sstyle\s*=/i, `${name} has a style attribute`);
    assert.doesNotMatch(html, /javascript:/i, name);
    assert.match(html, /<link rel="stylesheet" href="style.css">/, name);
  }
});

test('no script builds markup from strings', () => {
  for (const name of SCRIPTS) {
    const code = fs.readFileSync(path.join(webRoot, name), 'utf8');
    assert.doesNotMatch(code, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/, name);
  }
});

test('the pages name the service and the platform words instead of writing them out', () => {
  const written = [values.serviceDomain, ...Object.values(values.platformWords).flatMap((words) => Object.values(words))];
  for (const name of [...PAGES, ...SCRIPTS]) {
    const content = fs.readFileSync(path.join(webRoot, name), 'utf8');
    for (const text of written) {
      assert.equal(content.indexOf(text), -1, `${name} writes out ${JSON.stringify(text)}`);
    }
  }
});

test('the served pages have every value filled in', async () => {
  const server = await startServer();
  try {
    for (const name of [...PAGES, ...SCRIPTS]) {
      const response = await fetch(server.origin + '/' + name);
      assert.equal(response.status, 200, name);
      const body = await response.text();
      assert.doesNotMatch(body, /\{\{/, name);
    }
    const settings = await (await fetch(server.origin + '/settings.html')).text();
    assert.match(settings, new RegExp(`value="${values.productionOrigin}"`));
    assert.match(settings, new RegExp(`value="${values.developmentOrigin}"`));
  } finally {
    await server.close();
  }
});

test('a value is filled in as JSON in a script and as escaped text in HTML; an unknown name fails', () => {
  assert.equal(fillValues('var o = {{productionOrigin}};', true), `var o = ${JSON.stringify(values.productionOrigin)};`);
  assert.equal(fillValues('var w = {{platformWords}};', true), `var w = ${JSON.stringify(values.platformWords)};`);
  assert.equal(fillValues('<b>{{words.autostart}}</b>', false), `<b>${values['words.autostart']}</b>`);
  assert.throws(() => fillValues('{{nothing}}', true), /unknown value \{\{nothing\}\}/);
  assert.throws(() => fillValues('{{platformWords}}', false), /is no text/);
});
