import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load } from './setup.mjs';

const { textDigest, sameDigests } = await load('text-digest.js');

test('equal texts have equal digests; one unit changed anywhere changes it', () => {
  const base = '{"ok":true,"value":[' + Array.from({ length: 300 }, (_, i) => `{"id":"n${i}","content":"第 ${i} 条想法"}`).join(',') + ']}';
  assert.equal(textDigest(base), textDigest(String(base.split('').join(''))));
  const seen = new Set([textDigest(base)]);
  for (let i = 0; i < base.length; i++) {
    const c = base.charCodeAt(i);
    for (const d of [c ^ 1, c ^ 0x8000, c + 0x100 & 0xffff]) {
      const changed = base.slice(0, i) + String.fromCharCode(d) + base.slice(i + 1);
      const digest = textDigest(changed);
      assert.ok(!seen.has(digest), `unit ${i} changed to ${d}`);
      seen.add(digest);
    }
  }
});

test('texts that differ in order or length, or by a swapped surrogate pair, differ in digest', () => {
  const cases = [
    ['', '\0'], ['ab', 'ba'], ['长', '长长'], ['[1,2]', '[2,1]'], ['x'.repeat(1000), 'x'.repeat(1001)],
    ['{"a":1,"b":2}', '{"b":2,"a":1}'], ['\ud83d\ude00', '\ude00\ud83d'],
  ];
  for (const [a, b] of cases) assert.notEqual(textDigest(a), textDigest(b), JSON.stringify([a, b]));
});

test('lists of digests compare element by element', () => {
  const d = ['1:a:b', '2:c:d'];
  const cases = [
    [d, ['1:a:b', '2:c:d'], true], [d, ['1:a:b'], false], [d, ['2:c:d', '1:a:b'], false], [null, d, false], [d, null, false],
  ];
  for (const [a, b, want] of cases) assert.equal(sameDigests(a, b), want, JSON.stringify([a, b]));
});
