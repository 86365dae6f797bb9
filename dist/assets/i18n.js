// Translated texts. The language is chosen once per page load ("quorvel.lang", else the system's);
// a change of language reloads the page, so no text ever needs redrawing in place.
import { dictionary } from './locales.js';
import { emit, listen } from './ipc.js';

export const LANG_KEY = 'quorvel.lang';

// "zh" or "en" from the stored choice, else "zh" when the system language starts with "zh".
export function resolveLang(choice, systemLang) {
  if (choice === 'zh' || choice === 'en') return choice;
  return String(systemLang || '').toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

function storedChoice() {
  try { return globalThis.localStorage ? globalThis.localStorage.getItem(LANG_KEY) : null; } catch (_) { return null; }
}

function systemLang() {
  return globalThis.navigator ? globalThis.navigator.language : '';
}

let lang = resolveLang(storedChoice(), systemLang());

export function currentLang() { return lang; }

// For tests of the pure formatting: translate as if the page had loaded in `l`.
export function translateIn(l, key, params = {}) {
  const entry = Object.prototype.hasOwnProperty.call(dictionary, key) ? dictionary[key] : null;
  if (!entry) throw new Error(`i18n:未知键「${key}」(字典分片漏收进 locales/index?)`);
  return format(key, entry[l === 'en' ? 1 : 0], l, params);
}

export function translate(key, params = {}) {
  return translateIn(lang, key, params);
}

const SELECTOR = /\{(\w+)\|([^{}|]*)\|([^{}|]*)\}/g;

function format(key, text, l, params) {
  const selected = new Set();
  let out = text.replace(SELECTOR, (_, name, one, many) => {
    if (!Object.prototype.hasOwnProperty.call(params, name) || params[name] == null) {
      throw new Error(`i18n:「${key}」的复数选择器 {${name}|…} 没收到 ${name}`);
    }
    selected.add(name);
    return Number(params[name]) === 1 ? one : many;
  });
  for (const [name, value] of Object.entries(params)) {
    const mark = `{${name}}`;
    if (!out.includes(mark)) {
      if (selected.has(name)) continue;
      throw new Error(`i18n:「${key}」的 ${l} 文案缺占位符 {${name}}`);
    }
    out = out.split(mark).join(String(value));
  }
  return out;
}

const ATTRS = [['i18nTitle', 'title'], ['i18nAriaLabel', 'aria-label'], ['i18nPlaceholder', 'placeholder']];

// Replaces the texts the HTML carries in Chinese (so the first frame shows no flash).
export function applyStaticI18n(root = document) {
  for (const el of root.querySelectorAll('[data-i18n]')) {
    if (el.children.length) throw new Error(`i18n:带 data-i18n 的元素不能有子元素(${el.dataset.i18n})`);
    el.textContent = translate(el.dataset.i18n);
  }
  for (const [data, attr] of ATTRS) {
    const sel = `[data-${data.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}]`;
    for (const el of root.querySelectorAll(sel)) el.setAttribute(attr, translate(el.dataset[data]));
  }
}

export function initLanguage() {
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  listen('lang-changed', ({ payload }) => {
    if (typeof payload !== 'string') return;
    if (resolveLang(payload === 'auto' ? null : payload, systemLang()) !== lang) location.reload();
  });
}

// "auto", "zh" or "en": stored, announced to every window, and this window reloads when the
// effective language changes (the other window does the same on the event).
export async function setLanguage(choice) {
  try {
    if (choice === 'auto') localStorage.removeItem(LANG_KEY);
    else localStorage.setItem(LANG_KEY, choice);
  } catch (_) { /* storage is best effort */ }
  const next = resolveLang(choice === 'auto' ? null : choice, systemLang());
  try { await emit('lang-changed', choice); } catch (e) { console.warn('lang-changed', e); }
  if (next !== lang) location.reload();
}
