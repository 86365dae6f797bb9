import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load } from './setup.mjs';

const topics = await load('topics-logic.js');
const rec = await load('hotkey-record.js');

test('slash titles nest under an existing parent, two levels deep, in the native order', () => {
  const tags = [['a', '工作/周报'], ['b', '工作'], ['c', '工作/会议'], ['d', '生活/家'], ['e', '工作/周报/细'], ['f', '工作/']]
    .map(([id, title]) => ({ id, title }));
  const shape = topics.tagTree(tags).map((n) => [n.tag.id, n.children.map((c) => c.tag.id)]);
  // "生活/家" has no "生活" tag and the grandchild "工作/周报/细" has a child for parent: both stay top-level.
  assert.deepEqual(shape, [['b', ['a', 'c', 'f']], ['d', []], ['e', []]]);
  assert.equal(topics.childLabel('工作/周报', '工作'), '周报');
  assert.equal(topics.childLabel('生活/家', null), '生活/家');
});

test('a drop sends the new neighbours among the siblings, or nothing when they do not change', () => {
  const ids = ['a', 'b', 'c'];
  const cases = [
    ['c', 'a', false, { prevId: null, nextId: 'a' }],
    ['a', 'c', true, { prevId: 'c', nextId: null }],
    ['a', 'c', false, { prevId: 'b', nextId: 'c' }],
    ['a', 'b', false, null], ['b', 'a', true, null], ['a', 'a', true, null],
    ['x', 'a', true, null], // not a sibling
  ];
  for (const [moved, target, after, want] of cases) {
    assert.deepEqual(topics.dropNeighbours(ids, moved, target, after), want, `${moved}→${target} ${after}`);
  }
});

test('a merge sends every other selected tag as a source and a title only when it changes', () => {
  assert.deepEqual(topics.mergeArgs(['a', 'b', 'c'], 'b', '读书', '读书'), { sourceIds: ['a', 'c'], targetId: 'b', newTitle: null });
  assert.deepEqual(topics.mergeArgs(['a', 'b'], 'a', '  ', 'x'), { sourceIds: ['b'], targetId: 'a', newTitle: null });
  assert.deepEqual(topics.mergeArgs(['a', 'b'], 'a', ' 阅读 ', 'x'), { sourceIds: ['b'], targetId: 'a', newTitle: '阅读' });
});

test('the recorder reads modifiers in order and keys from their physical code', () => {
  const cases = [
    [{ code: 'ShiftLeft', shiftKey: true }, { kind: 'wait' }],
    [{ code: 'CapsLock' }, { kind: 'wait' }],
    [{ code: 'KeyN' }, { kind: 'needModifier' }],
    [{ code: 'Space', ctrlKey: true, shiftKey: true }, { kind: 'accel', accel: 'Ctrl+Shift+Space' }],
    [{ code: 'KeyN', altKey: true, ctrlKey: true }, { kind: 'accel', accel: 'Ctrl+Alt+N' }],
    [{ code: 'Digit7', metaKey: true, shiftKey: true }, { kind: 'accel', accel: 'Super+Shift+7' }],
    [{ code: 'F24', ctrlKey: true }, { kind: 'accel', accel: 'Ctrl+F24' }],
    [{ code: 'ArrowUp', altKey: true }, { kind: 'accel', accel: 'Alt+Up' }],
    [{ code: 'F25', ctrlKey: true }, { kind: 'unsupported' }],
    [{ code: 'Home', ctrlKey: true }, { kind: 'unsupported' }],
    [{ code: 'Numpad1', ctrlKey: true }, { kind: 'unsupported' }],
  ];
  for (const [press, want] of cases) assert.deepEqual(rec.readPress(press), want, press.code);
  assert.equal(rec.readPress({ code: 'KeyK', metaKey: true }, true).accel, 'Cmd+K');
});
