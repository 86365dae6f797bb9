import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load } from './setup.mjs';

const nb = await load('notebook-logic.js');
const board = await load('board-logic.js');
const { translate: t } = await load('i18n.js');

test('deep links: only quorvel://open with a non-empty item is valid; acc and space links round-trip', () => {
  for (const bad of ['', 'https://open?item=1', 'quorvel://close?item=1', 'quorvel://open?space=main', 'quorvel://open?item=']) {
    assert.equal(nb.parseDeepLink(bad), null, bad);
  }
  const acc = nb.deepLinkFor({ acc: 'a/b c', item: '01J?x' });
  assert.deepEqual(nb.parseDeepLink(` ${acc} `), { acc: 'a/b c', space: null, item: '01J?x' });
  assert.deepEqual(nb.parseDeepLink(nb.deepLinkFor({ space: 'sp-1', item: 'i' })), { acc: null, space: 'sp-1', item: 'i' });
});

test('zoom: stored factors are cleaned, steps stop at the limits and say so', () => {
  assert.deepEqual([null, '', 'x', '0.2', '1.26', '9'].map(nb.clampZoom), [1, 1, 1, 0.7, 1.3, 2]);
  assert.deepEqual(nb.zoomStep(2, 1), { next: 2, limit: 'max' });
  assert.deepEqual(nb.zoomStep(0.7, -1), { next: 0.7, limit: 'min' });
  assert.deepEqual(nb.zoomStep(1.9, 1), { next: 2, limit: null });
  assert.deepEqual(nb.zoomStep(1.5, 0), { next: 1, limit: null });
});

test('release notes that only repeat the name and version are not shown', () => {
  assert.equal(nb.notesWorthShowing('澄屿 v1.2.0 —— 安卓版、。', '1.2.0'), false);
  assert.equal(nb.notesWorthShowing('', '1.2.0'), false);
  assert.equal(nb.notesWorthShowing('v1.2.0: 修复同步', '1.2.0'), true);
});

test('a drop computes the target column before and after lists, and nothing for the same place', () => {
  const cases = [
    // same column, dropped before itself or before its next card: no call
    [{ id: 'b', fromStatus: 'todo', toStatus: 'todo', targetIds: ['a', 'b', 'c'], beforeId: 'c' }, null],
    [{ id: 'c', fromStatus: 'todo', toStatus: 'todo', targetIds: ['a', 'b', 'c'], beforeId: null }, null],
    [{ id: 'c', fromStatus: 'todo', toStatus: 'todo', targetIds: ['a', 'b', 'c'], beforeId: 'a' },
      { base: ['a', 'b', 'c'], after: ['c', 'a', 'b'] }],
    [{ id: 'x', fromStatus: 'todo', toStatus: 'done', targetIds: ['a', 'b'], beforeId: 'b' },
      { base: ['a', 'b'], after: ['a', 'x', 'b'] }],
    [{ id: 'x', fromStatus: 'todo', toStatus: 'done', targetIds: [], beforeId: null }, { base: [], after: ['x'] }],
  ];
  for (const [input, want] of cases) assert.deepEqual(board.dropPlan(input), want, JSON.stringify(input));
});

test('due chips and column names', () => {
  const today = '2026-12-15';
  const due = (d) => board.dueChip(d, today, t);
  assert.deepEqual(due('2026-12-14'), { text: '昨天', cls: 'overdue' });
  assert.deepEqual(due('2026-12-10'), { text: '逾期 5 天', cls: 'overdue' });
  assert.deepEqual(due('2026-12-15'), { text: '今天', cls: 'today' });
  assert.deepEqual(due('2026-12-22'), { text: '7 天后', cls: 'future' });
  assert.deepEqual(due('2026-12-23'), { text: '12/23', cls: 'future' });
  assert.deepEqual(due('2027-01-01'), { text: '1/1', cls: 'future' });
  assert.equal(board.columnName({ id: 'doing', title: 'x', title_overridden: false }, t), '进行中');
  assert.equal(board.columnName({ id: 'c9', title: '评审', title_overridden: true }, t), '评审');
  assert.throws(() => board.columnName({ id: 'c9', title: '', title_overridden: false }, t), /canonical-named/);
  const shown = board.shownColumns([
    { id: 'todo', kind: 'task', deleted: false, live_items: 0 },
    { id: 'old', kind: 'task', deleted: true, live_items: 2 },
    { id: 'gone', kind: 'task', deleted: true, live_items: 0 },
    { id: 'n', kind: 'note', deleted: false, live_items: 0 },
  ]);
  assert.deepEqual(shown.map((c) => c.id), ['todo', 'old']);
});

test('the board copies as Markdown with single-line titles', () => {
  const md = board.boardMarkdown([
    { id: 'todo', name: '待办', tasks: [{ title: '  买菜\n  和 米 ' }] },
    { id: 'doing', name: '进行中', tasks: [] },
    { id: 'done', name: '已完成', tasks: [{ title: '写报告' }] },
  ]);
  assert.equal(md, '## 待办\n- [ ] 买菜 和 米\n\n## 已完成\n- [x] 写报告');
});
