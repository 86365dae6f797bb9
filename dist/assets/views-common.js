// Small helpers the tags, search and settings views share: element building and their stylesheet.
import { el } from './view-common.js';

export { el };

export function button(className, text, onClick, title = '') {
  const b = el('button', className, text);
  b.type = 'button';
  if (title) b.title = title;
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

// The views' stylesheet is linked once, by the first view that mounts.
export function ensureViewStyles() {
  if (document.querySelector('link[data-qv-views]')) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = '/assets/views.css';
  link.dataset.qvViews = '1';
  document.head.append(link);
}

// The text of an error as the user sees it: a native refusal is already a sentence.
export function errorText(e) {
  return typeof e === 'string' ? e : (e && e.message) || String(e);
}
