// Small dark labels that rise and fade, and the clipboard helpers for text.
import { translate as t } from './i18n.js';

export function pointToast(x, y, text, { ms = 1000, extraClass = '' } = {}) {
  const el = document.createElement('div');
  el.className = `qv-toast point ${extraClass}`.trim();
  el.textContent = text;
  el.style.left = `${Math.round(x)}px`;
  el.style.top = `${Math.round(y)}px`;
  el.style.setProperty('--toast-ms', `${ms}ms`);
  document.body.appendChild(el);
  setTimeout(() => el.remove(), ms);
  return el;
}

export function bottomToastMs(text) {
  return Math.min(6000, Math.max(2200, 1000 + 110 * [...String(text)].length));
}

export function bottomToast(text, ms = bottomToastMs(text), { offset = 28 } = {}) {
  const el = document.createElement('div');
  el.className = 'qv-toast bottom';
  el.textContent = text;
  el.style.bottom = `${offset}px`;
  el.style.setProperty('--toast-ms', `${ms}ms`);
  document.body.appendChild(el);
  setTimeout(() => el.remove(), ms);
  return el;
}

export async function copyText(text) {
  await navigator.clipboard.writeText(text);
}

// A button that copies `text`; its label says whether that worked for 1.2 s.
export function copyButton(text, className = '', label = t('clipboard.copy')) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.textContent = label;
  let timer = null;
  b.addEventListener('click', async (e) => {
    e.stopPropagation();
    let shown;
    try { await copyText(text); shown = t('clipboard.copied'); } catch (_) { shown = t('clipboard.copyFail'); }
    b.textContent = shown;
    clearTimeout(timer);
    timer = setTimeout(() => { b.textContent = label; }, 1200);
  });
  return b;
}
