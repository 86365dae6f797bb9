// Light and dark themes: the stored mode ("quorvel.theme"), else the system's preference, is the
// root element's data-theme. A change in one window is announced, and the other follows without a
// reload.
import { emit, listen } from './ipc.js';

export const THEME_KEY = 'quorvel.theme';

let mode = 'auto';
let media = null;

export function themeMode() { return mode; }

function effective() {
  if (mode === 'light' || mode === 'dark') return mode;
  return media && media.matches ? 'dark' : 'light';
}

function apply() { document.documentElement.dataset.theme = effective(); }

export function initThemeMode() {
  try {
    const stored = localStorage.getItem(THEME_KEY);
    mode = stored === 'light' || stored === 'dark' ? stored : 'auto';
  } catch (_) { mode = 'auto'; }
  media = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  if (media) media.addEventListener('change', () => { if (mode === 'auto') apply(); });
  listen('theme-mode-changed', ({ payload }) => {
    if (!['auto', 'light', 'dark'].includes(payload) || payload === mode) return;
    mode = payload;
    apply();
  });
  apply();
}

export async function setThemeMode(next) {
  if (!['auto', 'light', 'dark'].includes(next)) throw new Error(`unknown theme mode ${next}`);
  mode = next;
  try {
    if (next === 'auto') localStorage.removeItem(THEME_KEY);
    else localStorage.setItem(THEME_KEY, next);
  } catch (_) { /* storage is best effort */ }
  apply();
  try { await emit('theme-mode-changed', next); } catch (e) { console.warn('theme-mode-changed', e); }
}
