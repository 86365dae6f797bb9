// The settings panel of the notebook window: general (theme, language, text size, this device's
// alias), the two global hotkeys with a recorder, and the backup pane.
import {
  invoke, invokeInSpace, listen, foregroundSpace, translate as t, themeMode, setThemeMode, setLanguage,
} from './theme-mode.js';
import { LANG_KEY } from './i18n.js';
import { readPress } from './hotkey-record.js';
import { el, button, ensureViewStyles, errorText } from './views-common.js';

const PANES = [['general', 'settings.catGeneral'], ['hotkeys', 'settings.hotkeysTitle'], ['backup', 'settings.catBackup']];
const HOTKEYS = [['capture', 'settings.captureWin', 'settings.captureWinDesc'], ['notebook', 'settings.notebookWin', 'settings.notebookWinDesc']];
const ALIAS_MAX = 60;

let open = null;     // the open panel: {close, show(pane)}
let host = {};       // what the notebook page lends the panel (see configureSettings)

// The notebook page lends the panel its page zoom ({factor(), zoomIn(), zoomOut(), reset(),
// onChange(fn) → stop}) and the backup pane's mount function (container → {close}). Both are
// seams: without them the text-size row is disabled and the backup pane stays empty.
export function configureSettings({ zoom = null, backupPane = null } = {}) {
  host = { zoom, backupPane };
}

export function settingsOpen() { return open !== null; }

// Wires the sidebar's settings entry; a page without one has drifted from its markup.
export function wireSettingsEntry(doc = document) {
  const entry = doc.getElementById('settings-entry');
  if (!entry) throw new Error('侧栏缺 #settings-entry(notebook.html 漂移?)');
  entry.addEventListener('click', () => openSettings());
}

// Settings requests of the native side (the capture window saw a hotkey conflict): asked at load
// and on "open-settings"; a pending one opens the shortcuts pane. Errors are ignored.
export function followSettingsRequests() {
  const ask = () => invoke('take_open_settings').then((pending) => { if (pending) openSettings('hotkeys'); }, () => {});
  ask();
  return listen('open-settings', ask);
}

export async function openSettings(pane = 'general') {
  if (open) return;
  open = { close() {}, show() {} };
  let hotkeys;
  try { hotkeys = await invoke('get_hotkeys'); } catch (e) { hotkeys = { capture: '', notebook: '', error: errorText(e) }; }
  ensureViewStyles();
  open = buildPanel(hotkeys);
  open.show(pane);
}

function segmented(name, choices, current, onPick) {
  const box = el('div', 'segmented');
  box.dataset.name = name;
  for (const [value, key] of choices) {
    const b = button(`seg${value === current ? ' on' : ''}`, t(key), () => {
      for (const x of box.children) x.classList.toggle('on', x === b);
      onPick(value);
    });
    b.dataset.value = value;
    box.append(b);
  }
  return box;
}

function section(title, sub, ...body) {
  const s = el('section', 'set-section');
  s.append(el('h3', '', t(title)));
  if (sub) s.append(el('p', 'sub', t(sub)));
  s.append(...body);
  return s;
}

function labelled(name, control, desc = null) {
  const row = el('div', 'set-row');
  const label = el('div', 'set-label');
  label.append(el('span', 'name', t(name)));
  if (desc) label.append(desc);
  row.append(label, control);
  return row;
}

function buildPanel(initialHotkeys) {
  const cleanups = [];
  const backdrop = el('div', 'qv-settings-backdrop');
  const panel = el('div', 'qv-settings');
  panel.setAttribute('role', 'dialog');
  const nav = el('nav', 'set-nav');
  const content = el('div', 'set-content');
  panel.append(el('h2', 'set-title', t('settings.title')), nav, content);
  backdrop.append(panel);
  document.body.append(backdrop);

  const panes = new Map();
  for (const [name, key] of PANES) {
    const p = el('div', `set-pane pane-${name}`);
    p.dataset.pane = name;
    panes.set(name, p);
    content.append(p);
    const b = button('set-cat', t(key), () => show(name));
    b.dataset.pane = name;
    nav.append(b);
  }
  const recorder = hotkeyPane(panes.get('hotkeys'), initialHotkeys);
  cleanups.push(recorder.stop);
  cleanups.push(generalPane(panes.get('general')));
  const backup = host.backupPane ? host.backupPane(panes.get('backup')) : null;
  if (backup) cleanups.push(() => backup.close());

  function show(name) {
    if (!panes.has(name)) name = 'general';
    for (const [n, p] of panes) p.hidden = n !== name;
    for (const b of nav.children) b.classList.toggle('on', b.dataset.pane === name);
    content.scrollTop = 0;
  }

  function close() {
    for (const fn of cleanups) fn();
    document.removeEventListener('keydown', onKey);
    backdrop.remove();
    open = null;
  }

  const onKey = (e) => {
    if (e.key === 'Escape' && !recorder.recording()) { e.preventDefault(); close(); }
  };
  document.addEventListener('keydown', onKey);
  backdrop.addEventListener('mousedown', (e) => {
    if (e.target === backdrop && !recorder.recording()) close();
  });
  return { close, show };
}

// The general pane; returns its cleanup.
function generalPane(pane) {
  let lang = 'auto';
  try { lang = localStorage.getItem(LANG_KEY) || 'auto'; } catch (_) { /* storage is best effort */ }
  pane.append(section('settings.appearance', 'settings.appearanceSub', labelled('settings.themeName',
    segmented('theme', [['auto', 'settings.themeAuto'], ['light', 'settings.themeLight'], ['dark', 'settings.themeDark']],
      themeMode(), (m) => setThemeMode(m)))));
  pane.append(section('settings.langTitle', 'settings.langSub',
    segmented('lang', [['auto', 'settings.langAuto'], ['zh', 'settings.langZh'], ['en', 'settings.langEn']],
      lang, (l) => setLanguage(l))));
  const [zoomRow, stopZoom] = zoomControl();
  pane.append(section('settings.textSize', 'settings.textSizeSub', zoomRow));
  pane.append(section('settings.aliasTitle', 'settings.aliasSub', aliasRow()));
  return stopZoom;
}

function zoomControl() {
  const zoom = host.zoom;
  const percent = el('span', 'zoom-percent');
  const box = el('div', 'zoom-control');
  const out = button('btn zoom-out', '−', () => zoom.zoomOut());
  const inn = button('btn zoom-in', '＋', () => zoom.zoomIn());
  const reset = button('btn zoom-reset', t('settings.zoomReset'), () => zoom.reset());
  box.append(out, percent, inn, reset);
  const showFactor = (f) => { percent.textContent = `${Math.round(f * 100)}%`; };
  if (!zoom) {
    for (const b of [out, inn, reset]) b.disabled = true;
    let stored = 1;
    try { stored = Number(localStorage.getItem('quorvel.zoom')) || 1; } catch (_) { /* storage is best effort */ }
    showFactor(stored);
    return [labelled('settings.zoomName', box), () => {}];
  }
  showFactor(zoom.factor());
  return [labelled('settings.zoomName', box), zoom.onChange(showFactor)];
}

function aliasRow() {
  const desc = el('span', 'desc', t('common.loading'));
  const field = el('input', 'alias-field');
  field.placeholder = t('settings.aliasUnnamed');
  field.maxLength = ALIAS_MAX;
  field.disabled = true;
  const message = el('div', 'alias-message');
  let me = null;
  let saved = '';
  const space = foregroundSpace();
  invokeInSpace('device_identity').then((who) => {
    me = who.this_device;
    const mine = (who.devices || []).find((d) => d.device_id === me);
    saved = (mine && mine.alias) || '';
    field.value = saved;
    field.disabled = false;
    desc.textContent = t('settings.thisDevice', { id: me.slice(0, 6) });
  }, (e) => { desc.textContent = errorText(e); });
  const save = async () => {
    if (me === null) return;
    const text = field.value.trim();
    if (text === saved) { message.textContent = ''; return; }
    message.classList.remove('error');
    try {
      await invoke('set_device_alias', { spaceId: space, deviceId: me, alias: text || null });
      saved = text;
      field.value = text;
      message.textContent = t(text ? 'settings.aliasSaved' : 'settings.aliasCleared');
    } catch (e) {
      field.value = saved;
      message.classList.add('error');
      message.textContent = errorText(e);
    }
  };
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); save(); }
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); field.value = saved; message.textContent = ''; }
  });
  const box = el('div', 'alias-control');
  box.append(field, button('btn primary alias-save', t('common.save'), save), message);
  return labelled('settings.aliasName', box, desc);
}

// The shortcuts pane: {stop, recording()}.
function hotkeyPane(pane, config) {
  const mac = navigator.userAgent.includes('Mac');
  let current = { capture: config.capture, notebook: config.notebook };
  let active = null; // {which, combo, message, listener}
  pane.append(el('h3', '', t('settings.hotkeysTitle')), el('p', 'sub', t('settings.hotkeysIntro')));
  if (config.error) pane.append(el('p', 'error', config.error));
  const rows = new Map();
  for (const [which, name, desc] of HOTKEYS) {
    const row = el('div', 'set-row hotkey-row');
    row.dataset.which = which;
    const label = el('div', 'set-label');
    label.append(el('span', 'name', t(name)), el('span', 'desc', t(desc)));
    const combo = el('kbd', 'combo', current[which]);
    const message = el('div', 'hotkey-message');
    const change = button('btn hotkey-change', t('settings.change'), () => start(which));
    const right = el('div', 'hotkey-control');
    right.append(combo, change, message);
    row.append(label, right);
    rows.set(which, { combo, message });
    pane.append(row);
  }
  pane.append(el('p', 'hint', t(mac ? 'settings.recordHintMac' : 'settings.recordHint')));

  function stop() {
    if (!active) return;
    window.removeEventListener('keydown', active.listener, true);
    rows.get(active.which).combo.textContent = current[active.which];
    active = null;
  }

  function start(which) {
    stop();
    const { combo, message } = rows.get(which);
    combo.textContent = t('settings.pressNewHotkey');
    message.textContent = '';
    message.classList.remove('error');
    const listener = (e) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) { stop(); return; }
      const press = readPress(e, mac);
      if (press.kind === 'wait') return;
      if (press.kind === 'needModifier' || press.kind === 'unsupported') {
        message.classList.add('error');
        message.textContent = t(press.kind === 'needModifier' ? 'settings.needModifier' : 'settings.keyUnsupported');
        return;
      }
      message.classList.remove('error');
      window.removeEventListener('keydown', listener, true);
      active = null;
      combo.textContent = '…';
      message.textContent = '';
      invoke('set_hotkey', { which, accel: press.accel }).then((next) => {
        current = { capture: next.capture, notebook: next.notebook };
        for (const [w, r] of rows) r.combo.textContent = current[w];
        message.textContent = t('settings.hotkeyUpdated');
      }, (err) => {
        combo.textContent = current[which];
        message.classList.add('error');
        message.textContent = errorText(err);
      });
    };
    active = { which, listener };
    window.addEventListener('keydown', listener, true);
  }

  return { stop, recording: () => active !== null };
}
