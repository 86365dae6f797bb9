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

const pages = await load('hit-pages.js');

// A space's search as the native side answers it: the hits newest first (equal times, the newest
// row first), and a mark that moves whenever the list of hits does.
function fakeSpace(count) {
  const space = { rows: [], mark: 1, nextRow: 0, asked: [], flying: [] };
  const order = () => space.rows.sort((a, b) => (b.time - a.time) || (b.row - a.row));
  space.add = (time, text = 'hit') => { space.rows.push({ id: `r${space.nextRow}`, row: space.nextRow++, time, text }); order(); space.mark += 1; };
  for (let i = 0; i < count; i++) space.rows.push({ id: `r${i}`, row: i, time: i, text: 'hit' });
  space.nextRow = count;
  order();
  space.purge = (id) => { space.rows = space.rows.filter((r) => r.id !== id); space.mark += 1; };
  space.answer = (offset, limit) => ({ total: space.rows.length, mark: space.mark, hits: space.rows.slice(offset, offset + limit).map((r) => ({ ...r })) });
  // Answers wait until the test lets them go, as a busy native side does; each is taken as it is when let go.
  space.read = (offset, limit) => new Promise((resolve) => {
    space.asked.push(offset);
    space.flying.push(() => resolve(space.answer(offset, limit)));
  });
  space.release = async () => { while (space.flying.length) { space.flying.shift()(); await new Promise((r) => setTimeout(r, 0)); } };
  return space;
}

// The list's rows as the search view keeps them, read through hitPages from a first page.
function listOf(space, first) {
  const list = { rows: new Array(first.total), stale: 0, mostInFlight: 0 };
  first.hits.forEach((h, i) => { list.rows[i] = h; });
  list.pages = pages.hitPages({
    total: first.total, mark: first.mark, firstSize: 60, size: 200, read: (at, n) => {
      const p = space.read(at, n);
      list.mostInFlight = Math.max(list.mostInFlight, list.pages.inFlight());
      return p;
    },
    onPage: (at, hits) => hits.forEach((h, i) => { list.rows[at + i] = h; }),
    onDrop: (at, n) => { for (let i = at; i < at + n; i++) delete list.rows[i]; },
    onStale: () => { list.stale += 1; },
  });
  return list;
}

test('a drag across a long list keeps two pages in flight and reads where it stopped', async () => {
  const space = fakeSpace(90000);
  const list = listOf(space, space.answer(0, 60));
  // One frame each: the screen's rows jump down the list, no answer comes meanwhile.
  for (let top = 0; top < 90000; top += 1500) list.pages.want(Math.max(0, top - 20), top + 20);
  list.pages.want(89950, 90000);
  assert.equal(list.pages.inFlight(), 2);
  await space.release();
  // The two asked during the drag, then only the pages at its end.
  assert.deepEqual(space.asked.slice(2), [89860]);
  assert.ok(list.mostInFlight <= 2, list.mostInFlight);
  for (let i = 89950; i < 90000; i++) assert.equal(list.rows[i].id, space.rows[i].id);
  // The pages read during the drag were far from its end, as is the first: none of them is kept.
  assert.equal(list.rows.filter(Boolean).length, 140);
  list.pages.stop();
});

test('a change between two pages: a page of another list is never kept, and the list reads each hit once', async () => {
  const cases = [
    // name, change, whether the list moved
    ['nothing', () => {}, false],
    ['a matching note captured', (s) => s.add(1e6), true],
    ['a hit on the first page purged', (s) => s.purge(s.rows[3].id), true],
    ['a hit captured with the time of one on the first page', (s) => s.add(s.rows[10].time), true],
    ['the last hit purged', (s) => s.purge(s.rows[s.rows.length - 1].id), true],
  ];
  for (const [name, change, moved] of cases) {
    const space = fakeSpace(300);
    const first = space.answer(0, 60);
    const list = listOf(space, first);
    change(space);
    list.pages.want(0, 300);
    await space.release();
    assert.equal(list.stale, moved ? 1 : 0, name);
    if (moved) {
      assert.deepEqual(list.rows.slice(60).filter(Boolean), [], name);
      assert.ok(space.asked.length <= 2, `${name}: nothing more is asked once the list is stale`);
    } else {
      const ids = list.rows.map((r) => r.id);
      assert.equal(new Set(ids).size, 300, name);
      assert.deepEqual(ids, space.rows.map((r) => r.id), name);
    }
    list.pages.stop();
  }
});

test('a refresh reads the held pages again and keeps no answer asked before it; a stopped list keeps none', async () => {
  const space = fakeSpace(1000);
  const list = listOf(space, space.answer(0, 60));
  list.pages.want(0, 300);
  assert.deepEqual(space.asked, [60, 260]);
  space.rows[100].text = 'edited';     // the list is the same, a text is not
  list.pages.refresh();                // the two in flight may have been read before the edit
  await space.release();
  assert.equal(list.rows[100].text, 'edited');
  assert.deepEqual(space.asked.sort((a, b) => a - b), [0, 60, 60, 260, 260]);
  assert.ok(list.mostInFlight <= 2);
  const stopped = listOf(space, space.answer(0, 60));
  stopped.pages.want(0, 300);
  stopped.pages.stop();                // a new query: the old list's answers are dropped
  await space.release();
  assert.deepEqual(stopped.rows.filter(Boolean).length, 60);
});
