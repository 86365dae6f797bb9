// The sync panel's rules that need no DOM: code comparison, short device ids, departed devices.
import { translate as t } from './i18n.js';

// A recovery code as typed and as shown compare equal after this: hyphens and spaces dropped,
// upper case, "O" read as "0", "I" and "L" read as "1".
export function normaliseCode(text) {
  return String(text ?? '').replace(/[-\s]/g, '').toUpperCase().replace(/O/g, '0').replace(/[IL]/g, '1');
}

export function codesMatch(typed, shown) {
  const a = normaliseCode(typed);
  return a.length > 0 && a === normaliseCode(shown);
}

const STATE_KEYS = {
  off: 'sync.stateOff', connecting: 'sync.stateConnecting', booting: 'sync.stateBooting',
  online: 'sync.stateOnline', offline: 'sync.stateOffline',
};

export function stateText(state) {
  return STATE_KEYS[state] ? t(STATE_KEYS[state]) : String(state);
}

// For each id, the shortest prefix of at least 6 characters that no other id shares.
export function shortIds(ids) {
  const out = new Map();
  for (const id of ids) {
    let n = Math.min(6, id.length);
    for (const other of ids) {
      if (other === id) continue;
      let common = 0;
      while (common < id.length && common < other.length && id[common] === other[common]) common++;
      n = Math.max(n, Math.min(common + 1, id.length));
    }
    out.set(id, id.slice(0, n));
  }
  return out;
}

// Devices of `before` missing from `after`, other than this device and the ones removed here.
export function departedDevices(before, after, thisDevice, removedHere) {
  const still = new Set(after);
  return [...before].filter((id) => !still.has(id) && id !== thisDevice && !removedHere.has(id));
}

// A device as the user knows it: its alias, else its short id, else the first 6 characters.
export function deviceName(id, aliases, shorts) {
  return (aliases && aliases.get(id)) || (shorts && shorts.get(id)) || String(id).slice(0, 6);
}

// The roster in display order: this device first, the others by id.
export function rosterOrder(roster, thisDevice) {
  return [...roster].sort((a, b) => {
    if (a.device === thisDevice) return -1;
    if (b.device === thisDevice) return 1;
    return a.device < b.device ? -1 : a.device > b.device ? 1 : 0;
  });
}

// The JSON text the phone app scans.
export function pairPayload(serverUrl, code) {
  return JSON.stringify({ quorvel: 'pair', v: 1, server: serverUrl, code });
}
