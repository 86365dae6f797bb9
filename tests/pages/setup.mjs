// A local storage for the page modules under node, with the language fixed to Chinese before any
// module reads it.
class MemoryStorage {
  constructor() { this.map = new Map(); }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
  clear() { this.map.clear(); }
}
globalThis.localStorage = new MemoryStorage();
globalThis.localStorage.setItem('quorvel.lang', 'zh');
export const assets = new URL('../../dist/assets/', import.meta.url);
export const load = (name) => import(new URL(name, assets));
