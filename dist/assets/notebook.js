// The notebook window: sidebar and view router, the space menu, deep links, the clipboard link
// pill, zoom, the update banner and the window's own controls. Views are mount functions
// (container, {navigate}) → {unmount, onFocus}.
import {
  invoke, invokeForSpace, listen, windowOp, translate as t, applyStaticI18n, initLanguage, initThemeMode,
  restoreLastSpace, adoptForegroundSpace, foregroundSpace, setForegroundSpace, listSpaces, spaceDisplayNames,
  createSpace, renameSpace, resetSpace, joinSpace, joinSpaceCancel, syncDot, bottomToast, loadDraft,
} from './theme-mode.js';
import { parseDeepLink, zoomStep, clampZoom, notesWorthShowing, joinPhaseText, makeAttemptId } from './notebook-logic.js';
import { el } from './view-common.js';
import { mountInbox } from './inbox-view.js';
import { mountBoard } from './board-view.js';
import { VIEWS as MORE_VIEWS, configureSettings, wireSettingsEntry, followSettingsRequests } from './views3.js';
import { initSync, noteSpaces } from './sync-panel.js';
import { mountBackupPane, initBackupNotices } from './backup-pane.js';

const VIEWS = ['inbox', 'board', 'topics', 'search'];
const LAST_VIEW_KEY = 'quorvel.last-view';
const COLLAPSED_KEY = 'quorvel.sidebar-collapsed';
const ZOOM_KEY = 'quorvel.zoom';
const UPDATE_EVERY_MS = 600000;
// Seam: the default relay address becomes a setting when the sync stack lands.
const DEFAULT_RELAY = 'wss://relay.quorvel.app';

const $ = (id) => document.getElementById(id);
const store = (k, v) => { try { localStorage.setItem(k, v); } catch (_) { /* best effort */ } };
const stored = (k) => { try { return localStorage.getItem(k); } catch (_) { return null; } };

// ---- views ----
const MOUNTS = { inbox: mountInbox, board: mountBoard, ...MORE_VIEWS };

const handOver = { highlight: null, boardMode: null, notesTab: null };
export function takeHandOver() {
  const v = { ...handOver };
  handOver.highlight = null; handOver.boardMode = null; handOver.notesTab = null;
  return v;
}

let current = null; // {name, view}
let mountSeq = 0;

// A view may hand the next one an item to locate: {itemId, tab} for the notes view, {itemId, mode}
// for the task board (the search view opens its hits this way).
function takeViewHandover(handover) {
  if (!handover || !handover.itemId) return;
  handOver.highlight = { id: handover.itemId, space: foregroundSpace() };
  if (handover.tab) handOver.notesTab = handover.tab;
  if (handover.mode) handOver.boardMode = handover.mode;
}

async function navigate(name, handover) {
  if (!VIEWS.includes(name)) name = 'inbox';
  takeViewHandover(handover);
  const seq = ++mountSeq;
  if (current && current.view) { try { current.view.unmount(); } catch (e) { console.error(e); } }
  current = { name, view: null };
  const container = $('view');
  container.replaceChildren();
  container.dataset.view = name;
  for (const b of document.querySelectorAll('.nav .nav-btn')) b.classList.toggle('active', b.dataset.view === name);
  store(LAST_VIEW_KEY, name);
  const ctx = { navigate, handOver: takeHandOver, space: foregroundSpace() };
  if (seq !== mountSeq) return;
  current.view = MOUNTS[name](container, ctx);
}

const remount = () => navigate(current ? current.name : 'inbox');

// ---- spaces ----
let spaces = [];
let names = new Map();

async function refreshSpaceEntry() {
  let list;
  try { list = await listSpaces(); } catch (_) { return; }
  if (!Array.isArray(list)) return;
  spaces = list;
  names = spaceDisplayNames(list);
  noteSpaces(list);
  $('space-entry').hidden = list.length < 2;
  $('space-name').textContent = names.get(foregroundSpace()) || t('shell.personalSpace');
  $('space-entry').classList.toggle('alert', list.some((s) => s.id !== foregroundSpace() && s.status
    && (s.status.error || (Array.isArray(s.status.frozen) && s.status.frozen.length))));
}

async function switchSpace(id) {
  if (!id || id === foregroundSpace()) return;
  await setForegroundSpace(id);
  await refreshSpaceEntry();
  remount();
}

// ---- space menu ----
let menu = null;

function closeSpaceMenu() {
  if (!menu) return;
  menu.el.remove();
  menu.stop();
  menu = null;
}

function placeMenu() {
  if (!menu) return;
  const r = menu.anchor.getBoundingClientRect();
  const m = menu.el.getBoundingClientRect();
  let top = r.bottom + 4;
  top = Math.min(top, innerHeight - 8 - m.height);
  top = Math.max(8, top);
  menu.el.style.left = `${Math.round(r.left)}px`;
  menu.el.style.top = `${Math.round(top)}px`;
}

let joinAttempt = null;

export async function openSpaceMenu(anchor = $('space-entry')) {
  if (menu) { closeSpaceMenu(); return; }
  await refreshSpaceEntry();
  const root = el('div', 'space-menu');
  root.id = 'space-menu';
  const onDown = (e) => { if (!root.contains(e.target) && !anchor.contains(e.target)) closeSpaceMenu(); };
  const onKey = (e) => { if (e.key === 'Escape' && !joinAttempt) closeSpaceMenu(); };
  document.addEventListener('mousedown', onDown, true);
  document.addEventListener('keydown', onKey);
  const ro = new ResizeObserver(placeMenu);
  ro.observe(root);
  menu = { el: root, anchor, stop: () => { document.removeEventListener('mousedown', onDown, true); document.removeEventListener('keydown', onKey); ro.disconnect(); } };
  drawMenuRows(root);
  document.body.append(root);
  placeMenu();
}

function drawMenuRows(root) {
  root.replaceChildren();
  for (const s of spaces) {
    const row = el('button', 'space-row');
    row.type = 'button';
    row.dataset.space = s.id;
    row.append(syncDot(s.status), el('span', 'space-row-name', names.get(s.id)),
      el('span', 'space-check', s.id === foregroundSpace() ? '✓' : ''));
    if (!s.alive) {
      row.disabled = true;
      row.title = (s.status && s.status.error) || t('notebook.spaceNotLoaded');
    }
    row.addEventListener('click', () => { closeSpaceMenu(); switchSpace(s.id); });
    root.append(row);
  }
  root.append(el('div', 'menu-sep'));
  root.append(fieldRow('space-new', t('notebook.newSpace'), t('notebook.newSpacePh'), async (name) => {
    const made = await createSpace(name);
    closeSpaceMenu();
    await switchSpace(made.id);
    bottomToast(t('notebook.spaceCreated'));
  }));
  root.append(fieldRow('space-rename', t('notebook.renameSpace'), t('notebook.renameSpacePh'), async (name) => {
    await renameSpace(foregroundSpace(), name);
    closeSpaceMenu();
    refreshSpaceEntry();
  }));
  const joinBtn = el('button', 'menu-action space-join', t('notebook.joinSpace'));
  joinBtn.type = 'button';
  joinBtn.addEventListener('click', () => joinBtn.replaceWith(joinForm()));
  root.append(joinBtn);
  const resetBtn = el('button', 'menu-action space-reset danger', t('notebook.resetSpace'));
  resetBtn.type = 'button';
  resetBtn.addEventListener('click', () => resetBtn.replaceWith(resetConfirm()));
  root.append(resetBtn);
}

// A menu entry that turns into a name field; Enter runs `act`, whose refusal shows under it.
function fieldRow(className, label, placeholder, act) {
  const wrap = el('div', `menu-field ${className}`);
  const b = el('button', 'menu-action', label);
  b.type = 'button';
  wrap.append(b);
  b.addEventListener('click', () => {
    const input = el('input', 'menu-input');
    input.placeholder = placeholder;
    const err = el('div', 'menu-err');
    let busy = false;
    input.addEventListener('keydown', async (e) => {
      if (e.key !== 'Enter' || busy) return;
      e.preventDefault();
      const v = input.value.trim();
      if (!v) return;
      busy = true;
      err.textContent = '';
      try { await act(v); } catch (x) { err.textContent = String(x); } finally { busy = false; }
    });
    wrap.replaceChildren(input, err);
    input.focus();
  });
  return wrap;
}

function resetConfirm() {
  const box = el('div', 'menu-confirm space-reset-confirm');
  const s = spaces.find((x) => x.id === foregroundSpace());
  const synced = !!(s && s.status && s.status.configured);
  box.append(el('p', 'menu-warn', t(synced ? 'notebook.resetWarnSynced' : 'notebook.resetWarnLocalOnly')));
  const yes = el('button', 'btn danger reset-yes', t('notebook.resetConfirm'));
  const no = el('button', 'btn reset-no', t('notebook.cancel'));
  const err = el('div', 'menu-err');
  yes.type = 'button'; no.type = 'button';
  let busy = false;
  yes.addEventListener('click', async () => {
    if (busy) return;
    busy = true;
    yes.disabled = true;
    const target = foregroundSpace();
    try {
      await resetSpace(target);
      closeSpaceMenu();
      if (target !== 'main') await switchSpace('main');
      else { await refreshSpaceEntry(); remount(); }
    } catch (x) {
      err.textContent = String(x);
      busy = false;
      yes.disabled = false;
    }
  });
  no.addEventListener('click', closeSpaceMenu);
  const row = el('div', 'menu-buttons');
  row.append(yes, no);
  box.append(row, err);
  return box;
}

// Whether the current view holds text the user is typing (search fields excluded) or a kept
// compose draft.
function viewHoldsInput() {
  for (const f of $('view').querySelectorAll('textarea, input')) {
    if (f.tagName === 'INPUT' && ['search', 'checkbox', 'radio'].includes(f.type)) continue;
    if (f.classList.contains('filter-text')) continue;
    if (f.value && f.value.trim()) return true;
  }
  return ['quorvel.inbox-draft', 'quorvel.board-draft'].some((k) => { const d = loadDraft(k); return d && d.text && d.text.trim(); });
}

function joinForm() {
  const form = el('div', 'join-form');
  const server = el('input', 'join-server');
  server.placeholder = t('notebook.joinServerPh');
  server.value = DEFAULT_RELAY;
  const code = el('input', 'join-code');
  code.placeholder = t('notebook.joinCodePh');
  const go = el('button', 'btn primary join-go', t('notebook.join'));
  const cancel = el('button', 'btn join-cancel', t('notebook.cancel'));
  go.type = 'button'; cancel.type = 'button';
  const status = el('div', 'join-status');
  const stopProgress = listen('join-progress', ({ payload }) => {
    if (!joinAttempt || !payload || payload.attempt_id !== joinAttempt) return;
    if (payload.phase === 'booting' && payload.total > 0) {
      const mb = (n) => (n / 1048576).toFixed(1);
      status.textContent = t('notebook.joinBootingProgress', { received: mb(payload.received || 0), total: mb(payload.total) });
    } else status.textContent = joinPhaseText(payload.phase, t);
  });
  go.addEventListener('click', async () => {
    if (joinAttempt || !server.value.trim() || !code.value.trim()) return;
    joinAttempt = makeAttemptId();
    status.textContent = t('notebook.joinPreparing');
    go.disabled = true;
    let res;
    try {
      res = await joinSpace(server.value.trim(), code.value.trim(), joinAttempt);
    } catch (x) {
      joinAttempt = null;
      status.textContent = String(x);
      go.disabled = false;
      return;
    }
    joinAttempt = null;
    if (res && res.kind === 'integrated') {
      const warn = Array.isArray(res.warnings) && res.warnings.length
        ? t('notebook.joinWarnSuffix', { warnings: res.warnings.join(';') }) : '';
      const name = (res.space && (res.space.name || res.space.id)) || '';
      stopProgress();
      closeSpaceMenu();
      await refreshSpaceEntry();
      if (viewHoldsInput()) bottomToast(t('notebook.joinedStay', { name, warn }));
      else { bottomToast(t('notebook.joined', { name, warn })); await switchSpace(res.space && res.space.id); }
      return;
    }
    const msg = String((res && res.error) || (res && res.kind));
    bottomToast(msg);
    status.textContent = msg;
    cancel.textContent = t('notebook.close');
  });
  cancel.addEventListener('click', () => {
    if (joinAttempt) { joinSpaceCancel().catch(() => {}); return; }
    stopProgress();
    closeSpaceMenu();
  });
  for (const f of [server, code]) f.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); go.click(); } });
  const row = el('div', 'menu-buttons');
  row.append(go, cancel);
  form.append(server, code, row, status);
  setTimeout(() => code.focus(), 0);
  return form;
}

// ---- deep links ----
async function openDeepLink(text) {
  const link = parseDeepLink(text);
  if (!link) return;
  windowOp('show').catch(() => {});
  windowOp('set_focus').catch(() => {});
  let list = spaces;
  try { list = await listSpaces(); } catch (_) { /* the last list */ }
  const alive = (list || []).filter((s) => s.alive);
  const target = link.acc
    ? alive.find((s) => s.status && s.status.account_id === link.acc)
    : alive.find((s) => s.id === link.space);
  if (!target) { bottomToast(t('notebook.spaceNotOnDevice')); return; }
  if (target.id !== foregroundSpace()) {
    await setForegroundSpace(target.id);
    await refreshSpaceEntry();
  }
  let where;
  try { where = await invokeForSpace(target.id, 'locate_item', { itemId: link.item }); } catch (e) {
    bottomToast(t('notebook.openFailed', { error: String(e) }));
    return;
  }
  if (where == null) { bottomToast(t('notebook.itemNotFound')); return; }
  handOver.highlight = { id: link.item, space: target.id };
  if (where === 'task') { handOver.boardMode = 'board'; navigate('board'); }
  else if (where === 'sealed') { handOver.boardMode = 'sealed'; navigate('board'); }
  else if (where === 'trash-task') { handOver.boardMode = 'trash'; navigate('board'); }
  else if (where === 'inbox') { handOver.notesTab = 'ideas'; navigate('inbox'); }
  else if (where === 'trash-idea') { handOver.notesTab = 'archived'; navigate('inbox'); }
  else remount();
}

async function consumeDeepLink() {
  let text = null;
  try { text = await invoke('consume_deep_link'); } catch (_) { return; }
  if (text) openDeepLink(text);
}

let lastOffered = null;
function offerClipboardLink(text) {
  const s = String(text || '').trim();
  if (!parseDeepLink(s) || s === lastOffered) return;
  lastOffered = s;
  const old = $('deeplink-pill');
  if (old) old.remove();
  const pill = el('div', 'deeplink-pill');
  pill.id = 'deeplink-pill';
  const open = el('button', 'btn primary', t('notebook.open'));
  const x = el('button', 'pill-x', '×');
  open.type = 'button'; x.type = 'button';
  x.setAttribute('aria-label', t('notebook.close'));
  open.addEventListener('click', () => { pill.remove(); openDeepLink(s); });
  x.addEventListener('click', () => pill.remove());
  pill.append(el('span', '', t('notebook.clipboardLink')), open, x);
  document.body.append(pill);
  setTimeout(() => pill.remove(), 8000);
}

async function checkClipboard() {
  try { offerClipboardLink(await invoke('plugin:clipboard|read_text')); } catch (_) { /* no clipboard text */ }
}

// ---- zoom ----
let zoom = 1;
let badgeTimer = null;

function applyZoom() {
  invoke('plugin:webview|set_webview_zoom', { value: zoom }).catch(() => {
    // A shell that cannot zoom its view: the page scales itself.
    document.documentElement.style.zoom = String(zoom);
  });
}

function changeZoom(dir) {
  const { next, limit } = zoomStep(zoom, dir);
  if (next !== zoom) { zoom = next; store(ZOOM_KEY, String(zoom)); applyZoom(); }
  let badge = $('zoom-badge');
  if (!badge) { badge = el('div', 'zoom-badge'); badge.id = 'zoom-badge'; document.body.append(badge); }
  badge.textContent = t('zoom.badge', { percent: Math.round(zoom * 100), limit: limit ? t(limit === 'max' ? 'zoom.atMax' : 'zoom.atMin') : '' });
  clearTimeout(badgeTimer);
  badgeTimer = setTimeout(() => badge.remove(), 1100);
  window.dispatchEvent(new CustomEvent('qv-zoom', { detail: zoom }));
}

// The page zoom as the settings panel drives it.
const zoomHandle = {
  factor: () => zoom,
  zoomIn: () => changeZoom(1),
  zoomOut: () => changeZoom(-1),
  reset: () => changeZoom(0),
  onChange(fn) {
    const on = (e) => fn(e.detail);
    window.addEventListener('qv-zoom', on);
    return () => window.removeEventListener('qv-zoom', on);
  },
};

function initZoom() {
  zoom = clampZoom(stored(ZOOM_KEY));
  if (zoom !== 1) applyZoom();
  document.addEventListener('keydown', (e) => {
    if (!e.ctrlKey || e.altKey || e.metaKey) return;
    if (e.key === '=' || e.key === '+' || e.code === 'NumpadAdd') { e.preventDefault(); changeZoom(1); }
    else if (e.key === '-' || e.code === 'NumpadSubtract') { e.preventDefault(); changeZoom(-1); }
    else if (e.key === '0' || e.code === 'Numpad0') { e.preventDefault(); changeZoom(0); }
  });
  document.addEventListener('wheel', (e) => {
    if (!e.ctrlKey) return;
    e.preventDefault();
    changeZoom(e.deltaY < 0 ? 1 : -1);
  }, { passive: false });
}

// ---- updates ----
let lastAutoCheck = 0;

function updateBanner(info) {
  if ($('update-banner')) return;
  const bar = el('div', 'update-banner');
  bar.id = 'update-banner';
  const msg = el('span', 'update-msg', t('update.newVersion', { v: info.version }));
  bar.append(msg);
  if (notesWorthShowing(info.notes, info.version)) bar.append(el('span', 'update-notes', info.notes));
  const go = el('button', 'btn primary', t('update.go'));
  const later = el('button', 'btn', t('update.later'));
  go.type = 'button'; later.type = 'button';
  later.addEventListener('click', () => bar.remove());
  go.addEventListener('click', async () => {
    go.remove(); later.remove();
    let total = null;
    let got = 0;
    const stop = listen('updater://download-progress', ({ payload }) => {
      if (!payload) return;
      if (payload.event === 'Started') { total = payload.content_length || null; msg.textContent = t('update.downloading'); }
      else if (payload.event === 'Progress') {
        got += payload.chunk_length || 0;
        msg.textContent = total ? t('update.downloadingPct', { pct: Math.floor((got / total) * 100) })
          : t('update.downloadingKb', { kb: Math.floor(got / 1024) });
      } else if (payload.event === 'Finished') msg.textContent = t('update.installing');
    });
    try {
      await invoke('plugin:updater|download_and_install');
    } catch (e) {
      stop();
      msg.textContent = t('update.failed', { err: String(e) });
      const close = el('button', 'btn', t('update.close'));
      close.type = 'button';
      close.addEventListener('click', () => bar.remove());
      bar.append(close);
    }
  });
  bar.append(go, later);
  document.body.append(bar);
}

async function autoUpdateCheck() {
  lastAutoCheck = Date.now();
  try {
    const info = await invoke('plugin:updater|check');
    if (info) updateBanner(info);
  } catch (_) { /* automatic checks stay quiet */ }
}

function flash(text) {
  const f = el('div', 'update-flash', text);
  document.body.append(f);
  setTimeout(() => { f.classList.add('fading'); setTimeout(() => f.remove(), 250); }, 4200);
}

// For the sync panel's manual check.
export async function manualUpdateCheck() {
  let version = '';
  try { version = await invoke('plugin:app|version'); } catch (_) { /* unknown */ }
  try {
    const info = await invoke('plugin:updater|check');
    if (info) updateBanner(info); else flash(t('update.upToDate', { v: version }));
  } catch (e) { flash(t('update.checkFailed', { err: String(e) })); }
}

// ---- window ----
function setMaxButton(maximized) {
  const b = $('win-max');
  b.title = t(maximized ? 'notebook.restoreDown' : 'notebook.maximize');
  b.classList.toggle('restored', maximized);
  b.innerHTML = maximized
    ? '<svg viewBox="0 0 10 10" width="10" height="10"><rect x="0.5" y="2.5" width="7" height="7" fill="none" stroke="currentColor"/><path d="M2.5 2.5v-2h7v7h-2" fill="none" stroke="currentColor"/></svg>'
    : '<svg viewBox="0 0 10 10" width="10" height="10"><rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor"/></svg>';
}

function initWindow() {
  $('win-min').addEventListener('click', () => windowOp('minimize').catch(() => {}));
  $('win-max').addEventListener('click', () => windowOp('toggle_maximize').catch(() => {}));
  $('win-close').addEventListener('click', () => windowOp('hide').catch(() => {}));
  window.addEventListener('resize', () => windowOp('is_maximized').then(setMaxButton, () => {}));
  // Dragging a header moves the window; a double click maximizes. Title text stays selectable.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !e.target.closest) return;
    const region = e.target.closest('.drag-region');
    if (!region || e.target.closest('button, input, textarea, a, .view-title, .tab, select')) return;
    if (e.detail === 2) { windowOp('toggle_maximize').catch(() => {}); return; }
    windowOp('start_dragging').catch(() => {});
  });
  if (/Macintosh/.test(navigator.userAgent)) document.body.classList.add('is-macos');
}

function setCollapsed(on) {
  document.body.classList.toggle('sb-collapsed', on);
  const b = $('sidebar-toggle');
  b.textContent = on ? '»' : '«';
  b.title = t(on ? 'notebook.expandSidebar' : 'notebook.collapseSidebar');
  store(COLLAPSED_KEY, on ? '1' : '0');
}

function initSidebar() {
  setCollapsed(stored(COLLAPSED_KEY) === '1');
  $('sidebar-toggle').addEventListener('click', () => setCollapsed(!document.body.classList.contains('sb-collapsed')));
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey && (e.key === 'b' || e.key === 'B')) {
      e.preventDefault();
      setCollapsed(!document.body.classList.contains('sb-collapsed'));
    }
  });
  for (const b of document.querySelectorAll('.nav .nav-btn')) b.addEventListener('click', () => navigate(b.dataset.view));
  $('space-entry').addEventListener('click', () => openSpaceMenu($('space-entry')));
}

// The settings panel (with the backup pane) and the sync panel hang off the sidebar's foot.
function initPanels() {
  configureSettings({ zoom: zoomHandle, backupPane: mountBackupPane });
  wireSettingsEntry(document);
  followSettingsRequests();
  initSync({
    // The sync side changed the space: a view that trusts its change mark reads again all the same.
    refresh: () => { if (current && current.view && current.view.onFocus) current.view.onFocus({ changed: true }); },
    openSpaces: () => openSpaceMenu($('sync-entry')),
    checkUpdate: manualUpdateCheck,
    appVersion: () => invoke('plugin:app|version'),
  });
  initBackupNotices();
}

// ---- start ----
window.__quorvelOpenDeepLink = (text) => openDeepLink(text);
window.__quorvelOfferClipboardDeepLink = (text) => offerClipboardLink(text);

async function start() {
  initThemeMode();
  initLanguage();
  applyStaticI18n(document);
  initWindow();
  initSidebar();
  try { adoptForegroundSpace(await invoke('get_foreground_space')); } catch (_) { /* main */ }
  await restoreLastSpace();
  await refreshSpaceEntry();
  initPanels(); // the sync panel asks the foreground space's status
  initZoom();
  listen('space-foreground', ({ payload }) => {
    if (payload === foregroundSpace()) return;
    adoptForegroundSpace(payload);
    refreshSpaceEntry();
    remount();
  });
  listen('space-name-changed', () => refreshSpaceEntry());
  listen('deep-link-open', () => consumeDeepLink());
  window.addEventListener('focus', () => {
    if (current && current.view && current.view.onFocus) current.view.onFocus();
    checkClipboard();
    if (Date.now() - lastAutoCheck >= UPDATE_EVERY_MS) autoUpdateCheck();
  });
  autoUpdateCheck();
  const last = stored(LAST_VIEW_KEY);
  await navigate(VIEWS.includes(last) ? last : 'inbox');
}

start().catch((e) => console.error(e)).finally(() => {
  document.documentElement.dataset.ready = '1';
  consumeDeepLink();
});
