// The committed logo and icon set: sizes, pixel formats and the containers' structure, and the
// icon file's largest entry being the logo byte for byte.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { repoRoot, webRoot } from './support.mjs';

const icons = path.join(repoRoot, 'icons');
const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function pngHeader(data) {
  assert.ok(data.subarray(0, 8).equals(SIGNATURE), 'PNG signature');
  assert.equal(data.toString('latin1', 12, 16), 'IHDR');
  return {
    width: data.readUInt32BE(16),
    height: data.readUInt32BE(20),
    depth: data[24],
    colourType: data[25],
    interlace: data[28],
  };
}

function rgba(size) {
  return { width: size, height: size, depth: 8, colourType: 6, interlace: 0 };
}

test('logo.png is a 256 x 256 8-bit RGBA PNG, not interlaced', () => {
  assert.deepEqual(pngHeader(fs.readFileSync(path.join(webRoot, 'logo.png'))), rgba(256));
});

test('the bundle PNGs have their sizes', () => {
  for (const [name, size] of [['32x32.png', 32], ['128x128.png', 128], ['128x128@2x.png', 256]]) {
    assert.deepEqual(pngHeader(fs.readFileSync(path.join(icons, name))), rgba(size), name);
  }
});

test('icon.ico holds six PNG entries 16 to 256, the last one the logo byte for byte', () => {
  const ico = fs.readFileSync(path.join(icons, 'icon.ico'));
  assert.equal(ico.readUInt16LE(0), 0);
  assert.equal(ico.readUInt16LE(2), 1);
  assert.equal(ico.readUInt16LE(4), 6);
  const sizes = [];
  let last;
  for (let i = 0; i < 6; i++) {
    const entry = 6 + 16 * i;
    const side = ico[entry] === 0 ? 256 : ico[entry];
    assert.equal(ico[entry + 1], ico[entry], 'square');
    assert.equal(ico.readUInt16LE(entry + 4), 1, 'one plane');
    assert.equal(ico.readUInt16LE(entry + 6), 32, '32 bits per pixel');
    const length = ico.readUInt32LE(entry + 8);
    const offset = ico.readUInt32LE(entry + 12);
    assert.ok(offset + length <= ico.length);
    last = ico.subarray(offset, offset + length);
    assert.deepEqual(pngHeader(last), rgba(side));
    sizes.push(side);
  }
  assert.deepEqual(sizes, [16, 24, 32, 48, 64, 256]);
  assert.ok(last.equals(fs.readFileSync(path.join(webRoot, 'logo.png'))), '256 entry is logo.png');
});

test('icon.icns is a well-formed container of PNG entries', () => {
  const icns = fs.readFileSync(path.join(icons, 'icon.icns'));
  assert.equal(icns.toString('latin1', 0, 4), 'icns');
  assert.equal(icns.readUInt32BE(4), icns.length);
  const sizes = { icp4: 16, icp5: 32, icp6: 64, ic07: 128, ic08: 256, ic09: 512, ic11: 32, ic12: 64, ic13: 256, ic14: 512 };
  const seen = [];
  for (let at = 8; at < icns.length;) {
    const kind = icns.toString('latin1', at, at + 4);
    const length = icns.readUInt32BE(at + 4);
    assert.ok(length > 8 && at + length <= icns.length, kind);
    assert.ok(kind in sizes, `unexpected entry ${kind}`);
    assert.deepEqual(pngHeader(icns.subarray(at + 8, at + length)), rgba(sizes[kind]), kind);
    seen.push(kind);
    at += length;
  }
  assert.deepEqual(seen.sort(), Object.keys(sizes).sort());
});
