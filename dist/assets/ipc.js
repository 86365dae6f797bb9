// The page side of the native bridge, and the page's knowledge of the foreground space.
//
// invoke(cmd, args): one call to the native side; resolves with the result, rejects with the
// native refusal text (a plain string, shown to the user unchanged). Events from the native side
// arrive through window.__qv_ipc.dispatch(name, jsonText); the payload is JSON text parsed here.

const listeners = new Map();

// The native side answers with the envelope {"ok":true,"value":<value>} or {"ok":false,"error":<text>},
// a success always beginning with these bytes.
const OK_PREFIX = '{"ok":true,"value":';

// A long answer is not carried by the reply: the reply names it, {"long":"<token>"}, and its text
// is fetched once from the native side (which copies it far less on the way).
const LONG_PREFIX = '{"long":"';
const LONG_PATH = '/~answer/';
const BRIDGE_GONE = '本机桥不可用';

function post(cmd, args) {
  const handler = globalThis.webkit && globalThis.webkit.messageHandlers && globalThis.webkit.messageHandlers.qv;
  if (!handler) return Promise.reject(BRIDGE_GONE);
  return handler.postMessage({ cmd, args }).then(fetchIfLong);
}

// The answer's text, fetched when the reply names it; a refused fetch answers with the native
// side's refusal envelope, a failed one with the bridge's.
export async function fetchIfLong(text) {
  if (!text.startsWith(LONG_PREFIX)) return text;
  try {
    const response = await fetch(LONG_PATH + encodeURIComponent(JSON.parse(text).long), { cache: 'no-store' });
    // Its bytes decoded at once: text() holds more at its peak, and a body decoded piece by piece
    // as it arrives leaves its pieces as garbage beside the whole text.
    const body = new TextDecoder().decode(await response.arrayBuffer());
    if (response.ok || JSON.parse(body).ok === false) return body;
  } catch (_) { /* answered below */ }
  return JSON.stringify({ ok: false, error: BRIDGE_GONE });
}

export async function invoke(cmd, args = {}) {
  const answer = JSON.parse(await post(cmd, args));
  if (answer.ok) return answer.value;
  throw answer.error;
}

// A successful answer as the text it arrived in, unparsed (answerValue parses it): a view that
// compares its answers with the last ones it drew parses nothing when the texts are equal. A
// refusal rejects as with invoke.
export async function invokeRaw(cmd, args = {}) {
  const text = await post(cmd, args);
  if (text.startsWith(OK_PREFIX)) return text;
  throw JSON.parse(text).error;
}

export const answerValue = (raw) => JSON.parse(raw).value;

// The handler gets {event, payload}; the returned function stops listening.
export function listen(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  return () => listeners.get(event).delete(fn);
}

export function once(event, fn) {
  const stop = listen(event, (e) => { stop(); fn(e); });
  return stop;
}

// To every window (this one included), through the native side.
export function emit(event, payload = null) {
  return invoke('plugin:event|emit', { event, payload });
}

export function emitTo(label, event, payload = null) {
  return invoke('plugin:event|emit_to', { label, event, payload });
}

// A shell operation on this window ("set_size", "hide", ...); its errors reject like a command's.
export function windowOp(op, args = {}) {
  return invoke(`plugin:window|${op}`, args);
}

export function openUrl(url) {
  return invoke('plugin:opener|open_url', { url });
}

function dispatch(name, text) {
  const payload = JSON.parse(text);
  for (const fn of [...(listeners.get(name) || [])]) {
    try { fn({ event: name, payload }); } catch (e) { console.error(e); }
  }
}

if (typeof window !== 'undefined' && !window.__qv_ipc) {
  Object.defineProperty(window, '__qv_ipc', {
    value: Object.freeze({ dispatch }),
    writable: false,
    configurable: false,
  });
}

// ---- foreground space ----
// The page's own foreground space: "main" until told otherwise. Each change bumps the epoch, so a
// space-scoped answer can tell whether the page moved on while it was in flight (even A → B → A).

let foreground = 'main';
let epoch = 0;
const foregroundWatchers = new Set();

export function foregroundSpace() { return foreground; }

export function onForegroundChange(fn) {
  foregroundWatchers.add(fn);
  return () => foregroundWatchers.delete(fn);
}

// Sets it locally only (the native side announced the change, or the page starts with it).
export function adoptForegroundSpace(id) {
  if (typeof id !== 'string' || !id || id === foreground) return;
  foreground = id;
  epoch += 1;
  for (const fn of [...foregroundWatchers]) {
    try { fn(id); } catch (e) { console.error(e); }
  }
}

export const LAST_SPACE_KEY = 'quorvel.last-space';

// Chosen in this page: remembered for the next start and announced to the native side, which tells
// every window through "space-foreground". A refusal is only logged.
export function setForegroundSpace(id) {
  adoptForegroundSpace(id);
  try { localStorage.setItem(LAST_SPACE_KEY, id); } catch (_) { /* storage is best effort */ }
  return invoke('set_foreground_space', { spaceId: id }).catch((e) => console.warn('set_foreground_space', e));
}

// A call in the foreground space. An answer that arrives after the foreground changed is dropped:
// the promise never settles, so no view of the new space is drawn with data of the old one.
function inForeground(send, cmd, args) {
  const asked = epoch;
  const call = send(cmd, { ...args, spaceId: foreground });
  return new Promise((resolve, reject) => {
    call.then((v) => { if (epoch === asked) resolve(v); }, (e) => { if (epoch === asked) reject(e); });
  });
}

export function invokeInSpace(cmd, args = {}) { return inForeground(invoke, cmd, args); }

// The same with the answer's text (invokeRaw).
export function invokeRawInSpace(cmd, args = {}) { return inForeground(invokeRaw, cmd, args); }

// The same call for a space the caller names; never dropped.
export function invokeForSpace(spaceId, cmd, args = {}) {
  return invoke(cmd, { ...args, spaceId });
}
