import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { load } from './setup.mjs';

const qr = await load('qr.js');

test('error correction, format and version bits match the published vectors', () => {
  // "HELLO WORLD" at 1-M: its 16 data codewords and their 10 error-correction codewords.
  const data = [32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17];
  assert.deepEqual(qr.rsRemainder(data, 10), [196, 35, 39, 119, 235, 215, 231, 226, 93, 23]);
  assert.equal(qr.formatBits('L', 0).toString(2).padStart(15, '0'), '111011111000100');
  assert.equal(qr.formatBits('M', 0).toString(2).padStart(15, '0'), '101010000010010');
  assert.equal(qr.formatBits('Q', 0).toString(2).padStart(15, '0'), '011010101011111');
  assert.equal(qr.formatBits('H', 0).toString(2).padStart(15, '0'), '001011010001001');
  assert.equal(qr.versionBits(7).toString(2).padStart(18, '0'), '000111110010010100');
  assert.deepEqual(qr.alignmentPositions(7), [6, 22, 38]);
  assert.deepEqual(qr.alignmentPositions(32), [6, 34, 60, 86, 112, 138]);
});

test('the smallest version at level L, then the highest level that still fits it', () => {
  const cases = [
    [7, 1, 'H'], [8, 1, 'Q'], [11, 1, 'Q'], [14, 1, 'M'], [17, 1, 'L'], [18, 2, 'Q'], [32, 2, 'L'],
    [230, 9, 'L'], [231, 10, 'L'], [2953, 40, 'L'],
  ];
  for (const [n, version, level] of cases) assert.deepEqual(qr.chooseVersion(n), { version, level }, `${n} bytes`);
  assert.throws(() => qr.chooseVersion(2954));
});

test('penalty rules: runs, blocks and dark share, with finder-like runs counted', () => {
  const grid = (f) => Array.from({ length: 21 }, (_, y) => Array.from({ length: 21 }, (_, x) => f(x, y)));
  // All light: a 21-run in each of 42 lines, 400 blocks, 0 % dark.
  assert.equal(qr.penalty(grid(() => false)), 42 * (3 + 16) + 400 * 3 + 100);
  assert.equal(qr.penalty(grid((x, y) => (x + y) % 2 === 0)), 0);
  // One row of a checkerboard turned into a finder-like run 1011101 with light on both sides.
  const g = grid((x, y) => (x + y) % 2 === 0);
  const withFinder = g.map((row, y) => (y === 0 ? row.map((_, x) => [1, 0, 1, 1, 1, 0, 1][x] === 1) : row));
  assert.ok(qr.penalty(withFinder) >= 40);
});

// The SVG's unit squares painted into a greyscale picture, decoded by zbarimg.
function decodeSvg(svg, dir) {
  const full = Number(svg.match(/viewBox="0 0 (\d+)/)[1]);
  const k = 4;
  const w = full * k;
  const px = new Uint8Array(w * w).fill(255);
  for (const [, xs, ys] of svg.matchAll(/M(\d+) (\d+)h1v1h-1z/g)) {
    const x = Number(xs), y = Number(ys);
    for (let dy = 0; dy < k; dy++) px.fill(0, (y * k + dy) * w + x * k, (y * k + dy) * w + x * k + k);
  }
  const file = join(dir, 'qr.pgm');
  writeFileSync(file, Buffer.concat([Buffer.from(`P5 ${w} ${w} 255\n`), Buffer.from(px)]));
  return execFileSync('zbarimg', ['-q', '--raw', file], { encoding: 'utf8' }).replace(/\n$/, '');
}

test('the drawn picture decodes back to the text, across versions', () => {
  const dir = mkdtempSync(join(tmpdir(), 'qv-qr-'));
  try {
    const pair = JSON.stringify({ quorvel: 'pair', v: 1, server: 'ws://127.0.0.1:8443', code: '123456789-ABCD-EFGH' });
    const texts = [pair, '澄屿 配对', 'x'.repeat(250), 'a1b2c3d4e5'.repeat(70), 'Zq'.repeat(1400)];
    for (const text of texts) {
      const svg = qr.qrSvg(text);
      assert.match(svg, /^<svg [^>]*viewBox="0 0 \d+ \d+"/);
      assert.equal(decodeSvg(svg, dir), text, `${text.length} characters, version ${qr.qrMatrix(text).version}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
