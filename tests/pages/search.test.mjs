import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load } from './setup.mjs';

const win = await load('hit-window.js');

test('the rows in the page are those on screen and a margin, with the space above and below them', () => {
  const h = [10, 20, 30, 40, 50, 60]; // tops 0, 10, 30, 60, 100, 150; 210 in all
  const cases = [
    // top, view, margin -> first, end, before, after
    [0, 25, 0, { first: 0, end: 2, before: 0, after: 180 }],
    [30, 30, 0, { first: 2, end: 3, before: 30, after: 150 }], // a row ending where the screen starts is out
    [31, 30, 0, { first: 2, end: 4, before: 30, after: 110 }],
    [60, 10, 20, { first: 2, end: 4, before: 30, after: 110 }],
    [0, 1000, 100, { first: 0, end: 6, before: 0, after: 0 }],
    [500, 10, 0, { first: 5, end: 6, before: 150, after: 0 }], // past the end: the last row stays
    [0, 0, 0, { first: 0, end: 1, before: 0, after: 200 }], // no screen yet: the first row all the same
  ];
  for (const [top, view, margin, want] of cases) {
    assert.deepEqual(win.visibleRange(h, top, view, margin), want, `top ${top} view ${view} margin ${margin}`);
  }
  assert.deepEqual(win.visibleRange([], 0, 100, 100), { first: 0, end: 0, before: 0, after: 0 });
  assert.deepEqual([0, 9, 10, 209, 999].map((top) => win.rowAt(h, top)), [0, 0, 1, 5, 5]);
  assert.equal(win.heightOf(h, 1, 3), 50);
});

test('the pages still to read for a range: every page that holds one of its rows, neither read nor asked', () => {
  const have = new Set([0, 200]);
  const known = (at) => have.has(at);
  assert.deepEqual(win.pagesWanted(0, 150, 200, known), []);
  assert.deepEqual(win.pagesWanted(150, 450, 200, known), [400]);
  assert.deepEqual(win.pagesWanted(399, 1001, 200, known), [400, 600, 800, 1000]);
  assert.deepEqual(win.pagesWanted(5, 5, 200, known), []);
});
