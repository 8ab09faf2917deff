// Static checks of the page files: scripts only from files, no inline handlers or style
// attributes, and no script that writes markup from strings.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { webRoot } from './support.mjs';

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
