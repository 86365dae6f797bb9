// The page side of the native bridge, shared by both pages.
//
// invoke(cmd, args): one call to the native side; resolves with the result, rejects with the
// native refusal text (a plain string). Events from the native side arrive through
// window.__qv_ipc.dispatch(name, jsonText); the payload is always JSON text and is parsed here.

const listeners = new Map();

export async function invoke(cmd, args = {}) {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
  if (!handler) throw '本机桥不可用';
  const answer = JSON.parse(await handler.postMessage({ cmd, args }));
  if (answer.ok) return answer.value;
  throw answer.error;
}

export function listen(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  return () => listeners.get(event).delete(fn);
}

// To every window (this one included), through the native side.
export function emit(event, payload = null) {
  return invoke('plugin:event|emit', { event, payload });
}

export function emitTo(label, event, payload = null) {
  return invoke('plugin:event|emit_to', { label, event, payload });
}

Object.defineProperty(window, '__qv_ipc', {
  value: Object.freeze({
    dispatch(name, text) {
      const payload = JSON.parse(text);
      for (const fn of listeners.get(name) || []) {
        try { fn({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  }),
  writable: false,
  configurable: false,
});
