// The notebook window's pure rules: deep links, zoom steps, release notes, join phases.

// {acc, space, item} of a valid `quorvel://open?…` link, else null.
export function parseDeepLink(text) {
  const s = String(text || '').trim();
  const m = /^quorvel:\/\/open\?(.*)$/i.exec(s);
  if (!m || !/^quorvel:/.test(s)) return null;
  let q;
  try { q = new URLSearchParams(m[1]); } catch (_) { return null; }
  const item = q.get('item');
  if (!item) return null;
  return { acc: q.get('acc') || null, space: q.get('space') || null, item };
}

export function deepLinkFor({ acc = null, space = null, item }) {
  const head = acc ? `acc=${encodeURIComponent(acc)}` : `space=${encodeURIComponent(space)}`;
  return `quorvel://open?${head}&item=${encodeURIComponent(item)}`;
}

const round1 = (x) => Math.round(x * 10) / 10;

// A stored factor: missing or not a number gives 1; one decimal; 0.7 … 2.
export function clampZoom(raw) {
  const n = Number(raw);
  if (raw == null || raw === '' || !Number.isFinite(n)) return 1;
  return Math.min(2, Math.max(0.7, round1(n)));
}

// dir 1 in, -1 out, 0 reset; limit is 'max' or 'min' when the factor sits at a limit and stays.
export function zoomStep(zoom, dir) {
  if (dir === 0) return { next: 1, limit: null };
  const next = Math.min(2, Math.max(0.7, round1(zoom + dir * 0.1)));
  if (next === zoom) return { next, limit: dir > 0 ? 'max' : 'min' };
  return { next, limit: null };
}

// Release notes are shown only when something remains after the boilerplate is taken out.
export function notesWorthShowing(notes, version) {
  let s = String(notes || '');
  for (const word of ['澄屿', '安卓版', String(version || '')]) if (word) s = s.split(word).join('');
  s = s.replace(/\s+/g, '').replace(/[v·、,，。:：\-—]/g, '');
  return s.length > 0;
}

const PHASES = {
  preparing: 'notebook.joinPreparing', pairing: 'notebook.joinPairing', booting: 'notebook.joinBooting',
  publishing: 'notebook.joinPublishing', integrating: 'notebook.joinIntegrating',
};

export function joinPhaseText(phase, t) {
  return PHASES[phase] ? t(PHASES[phase]) : String(phase);
}

export function makeAttemptId() {
  return `${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}
