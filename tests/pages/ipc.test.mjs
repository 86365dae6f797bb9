import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load } from './setup.mjs';

const ipc = await load('ipc.js');

// The native side as the page sees it: a reply per call, and the answers kept for fetching.
function bridge(reply, served) {
  const fetched = [];
  globalThis.webkit = { messageHandlers: { qv: { postMessage: async () => reply } } };
  globalThis.fetch = async (url, init) => {
    fetched.push([url, init.cache]);
    return served();
  };
  return fetched;
}
const response = (status, body) => new Response(body, { status });
// A real response whose body arrives in the given pieces of bytes.
const streamed = (status, pieces) => new Response(new ReadableStream({
  start(c) { for (const p of pieces) c.enqueue(p); c.close(); },
}), { status });
const REFUSAL = '{"error":"回答已失效,请重试","ok":false}';
const MARKER = '{"long":"0123456789abcdef0123456789abcdef"}';

test('a long answer is fetched under its token and resolves as a reply would', async () => {
  const value = '{"ok":true,"value":[{"id":"a","content":"长"}]}';
  const fetched = bridge(MARKER, () => response(200, value));
  assert.equal(await ipc.invokeRaw('list_ideas'), value);
  assert.deepEqual(await ipc.invoke('list_ideas'), [{ id: 'a', content: '长' }]);
  assert.deepEqual(fetched[0], ['/~answer/0123456789abcdef0123456789abcdef', 'no-store']);

  // An answer that arrives in pieces, a character split between two of them, is decoded whole.
  const bytes = new TextEncoder().encode(value);
  const cut = bytes.indexOf(0xe9) + 1; // inside the three bytes of "长"
  bridge(MARKER, () => streamed(200, [bytes.slice(0, cut), bytes.slice(cut, cut + 1), bytes.slice(cut + 1)]));
  assert.equal(await ipc.invokeRaw('list_ideas'), value);

  bridge('{"ok":true,"value":1}', () => assert.fail('a short answer is not fetched'));
  assert.equal(await ipc.invoke('noop'), 1);
});

test('a refused or failed fetch rejects the call with a refusal text', async () => {
  const cases = [
    ['refused by the native side', () => response(404, REFUSAL), '回答已失效,请重试'],
    ['refused, in a streamed body', () => streamed(404, [new TextEncoder().encode(REFUSAL)]), '回答已失效,请重试'],
    ['the fetch fails', () => { throw new TypeError('Load failed'); }, '本机桥不可用'],
    ['an answer that is no envelope', () => response(500, 'oops'), '本机桥不可用'],
  ];
  for (const [name, served, text] of cases) {
    bridge(MARKER, served);
    await assert.rejects(ipc.invoke('list_ideas'), (e) => e === text, name);
    await assert.rejects(ipc.invokeRaw('list_ideas'), (e) => e === text, name);
  }
});
