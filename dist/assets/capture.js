// The capture slip: type a thought (or a task, with tags and pictures), press Enter, and it is
// stored in the foreground space and the window hides.
import {
  invoke, invokeForSpace, listen, windowOp, translate as t, applyStaticI18n, initLanguage, initThemeMode,
  foregroundSpace, adoptForegroundSpace, saveDraft, loadDraft, clearDraft, pendingImages,
  openImagePreview, imageOverlayOpen, spaceDisplayNames, syncDotClass,
} from './theme-mode.js';
import {
  WIN_W, commandWord, matchingCommands, applyCommand, fitHeights, previewSize, MODS_KEY, parseMods, storedMods,
  textLeftAfterSave,
} from './capture-logic.js';

const DRAFT_KEY = 'quorvel.capture-draft';
const IMAGES_KEY = 'quorvel.capture-images';
const WM_KEY = 'quorvel.wm';

const $ = (id) => document.getElementById(id);
const area = $('capture');
const slip = document.querySelector('.slip');
const errBox = $('cap-err');
const modsBox = $('cap-mods');
const cmdBox = $('cap-cmd');
const pickerBox = $('cap-spaces');
const pill = $('cap-space');
const hotkeyBar = $('cap-hotkey');

let spaces = [];
let mods = { mode: 'idea', tags: [] };
let saving = false;
let fitted = 110;
let previewOpen = false;
let hotkeyDismissed = false;
const panel = { open: false, dismissed: false, items: [], at: 0 };

const imgs = pendingImages({ persistKey: IMAGES_KEY, onChange: () => fitWindow(), openPreview: preview });
$('cap-images').replaceWith(imgs.root);
imgs.root.id = 'cap-images';

// ---- window height ----

function fitWindow() {
  if (previewOpen) return;
  area.style.height = 'auto';
  area.style.overflowY = 'hidden';
  const content = area.scrollHeight;
  const rest = slip.getBoundingClientRect().height - area.getBoundingClientRect().height;
  const fit = fitHeights(rest, content);
  area.style.height = `${fit.area}px`;
  area.style.overflowY = fit.scroll ? 'auto' : 'hidden';
  fitted = fit.win;
  windowOp('set_size', { width: WIN_W, height: fit.win }).catch(() => {});
}

// ---- errors, chips, draft ----

function showError(text) {
  errBox.textContent = text || '';
  fitWindow();
}

function persistMods() {
  const v = storedMods(mods);
  try {
    if (v === null) localStorage.removeItem(MODS_KEY);
    else localStorage.setItem(MODS_KEY, v);
  } catch (_) { /* ignored */ }
}

function chip(text, removeTitle, onRemove, extra) {
  const c = document.createElement('span');
  c.className = `chip ${extra || ''}`.trim();
  const label = document.createElement('span');
  label.textContent = text;
  const x = document.createElement('button');
  x.type = 'button';
  x.className = 'chip-x hit';
  x.textContent = '×';
  x.title = removeTitle;
  x.addEventListener('mousedown', (e) => e.preventDefault());
  x.addEventListener('click', () => { onRemove(); area.focus(); });
  c.append(label, x);
  return c;
}

function renderMods() {
  modsBox.replaceChildren();
  if (mods.mode === 'task') {
    modsBox.append(chip(t('capture.kindTask'), t('capture.chipBackToIdea'), () => setMods({ ...mods, mode: 'idea' }), 'mode'));
  }
  for (const tag of mods.tags) {
    modsBox.append(chip(`#${tag}`, t('capture.chipRemoveTag'), () => setMods({ ...mods, tags: mods.tags.filter((x) => x !== tag) }), 'tag'));
  }
  modsBox.hidden = !modsBox.children.length;
  fitWindow();
}

function setMods(next) {
  mods = next;
  persistMods();
  renderMods();
}

function saveText() {
  saveDraft(DRAFT_KEY, { text: area.value, space: null });
}

// ---- spaces ----

function aliveSpaces() { return spaces.filter((s) => s.alive); }

function renderPill() {
  const names = spaceDisplayNames(spaces);
  pill.hidden = spaces.length < 2;
  pill.textContent = `${names.get(foregroundSpace()) || foregroundSpace()} ▾`;
}

// The room the pill takes from the slip's top right corner (its right offset, its width and a gap),
// kept in --pill-room for the style sheet whenever the pill shows, hides or changes its width.
const PILL_GAP = 8;
function reservePillRoom() {
  const room = pill.hidden ? 0 : slip.getBoundingClientRect().right - pill.getBoundingClientRect().left + PILL_GAP;
  slip.style.setProperty('--pill-room', `${Math.ceil(room)}px`);
  fitWindow();
}
new ResizeObserver(reservePillRoom).observe(pill);

async function loadSpaces() {
  try {
    const list = await invoke('list_spaces');
    spaces = Array.isArray(list) ? list : [];
  } catch (_) { /* the pill stays as it was */ }
  renderPill();
  if (!pickerBox.hidden) renderPicker();
}

function renderPicker() {
  const names = spaceDisplayNames(spaces);
  pickerBox.replaceChildren();
  for (const s of aliveSpaces()) {
    const row = document.createElement('button');
    row.type = 'button';
    row.className = 'space-row';
    const dot = document.createElement('span');
    dot.className = `sync-dot ${syncDotClass(s.status)}`;
    const name = document.createElement('span');
    name.className = 'space-name';
    name.textContent = names.get(s.id);
    const mark = document.createElement('span');
    mark.className = 'space-mark';
    mark.textContent = s.id === foregroundSpace() ? '✓' : '';
    row.append(dot, name, mark);
    row.addEventListener('mousedown', (e) => e.preventDefault());
    row.addEventListener('click', () => {
      closePicker();
      // The page follows only when "space-foreground" arrives, so both windows always agree.
      invoke('set_foreground_space', { spaceId: s.id }).catch((e) => console.warn('set_foreground_space', e));
    });
    pickerBox.append(row);
  }
}

function openPicker() {
  if (aliveSpaces().length < 2) return;
  renderPicker();
  pickerBox.hidden = false;
  fitWindow();
}

function closePicker() {
  if (pickerBox.hidden) return;
  pickerBox.hidden = true;
  fitWindow();
}

// ---- slash commands ----

function refreshPanel() {
  const word = commandWord(area.value);
  if (word === null) {
    panel.dismissed = false;
    return closePanel();
  }
  if (panel.dismissed) return;
  const items = matchingCommands(word, { spaces: spaces.length });
  if (!items.length) return closePanel();
  const keep = panel.open && panel.items[panel.at] ? items.indexOf(panel.items[panel.at]) : -1;
  panel.items = items;
  panel.at = keep >= 0 ? keep : 0;
  panel.open = true;
  renderPanel();
}

function renderPanel() {
  cmdBox.replaceChildren();
  panel.items.forEach((c, i) => {
    const row = document.createElement('div');
    row.className = `cmd-row${i === panel.at ? ' on' : ''}`;
    const id = document.createElement('span');
    id.className = 'cmd-id';
    id.textContent = `/${c.id}`;
    const label = document.createElement('span');
    label.className = 'cmd-label';
    label.textContent = t(c.label);
    const hint = document.createElement('span');
    hint.className = 'cmd-hint';
    hint.textContent = t(c.hint);
    row.append(id, label, hint);
    row.addEventListener('mousedown', (e) => { e.preventDefault(); runCommand(c); });
    row.addEventListener('mouseenter', () => { panel.at = i; renderPanel(); });
    cmdBox.append(row);
  });
  cmdBox.hidden = false;
  fitWindow();
}

function closePanel() {
  if (!panel.open) return;
  panel.open = false;
  cmdBox.hidden = true;
  cmdBox.replaceChildren();
  fitWindow();
}

function runCommand(cmd) {
  const { text, arg } = applyCommand(area.value, cmd);
  area.value = text;
  area.setSelectionRange(text.length, text.length);
  closePanel();
  saveText();
  if (cmd.id === 'space') openPicker();
  else if (cmd.id === 'task') setMods({ ...mods, mode: 'task' });
  else if (cmd.id === 'tag' && arg && !mods.tags.includes(arg)) setMods({ ...mods, tags: [...mods.tags, arg] });
  fitWindow();
}

function panelKey(e) {
  if (!panel.open) return false;
  const n = panel.items.length;
  if (e.key === 'ArrowDown') panel.at = (panel.at + 1) % n;
  else if (e.key === 'ArrowUp') panel.at = (panel.at - 1 + n) % n;
  else if (e.key === 'Enter' || e.key === 'Tab') { e.preventDefault(); runCommand(panel.items[panel.at]); return true; }
  else if (e.key === 'Escape') { e.preventDefault(); panel.dismissed = true; closePanel(); return true; }
  else return false;
  e.preventDefault();
  renderPanel();
  return true;
}

// ---- hiding and saving ----

function hideWindow() {
  closePicker();
  windowOp('hide').catch(() => {});
}

function clearSlip() {
  imgs.clear();
  clearSaved(area.value);
}

// Clears what a saved entry took (its text, draft, chips and error); pictures pasted after it was
// taken stay for the next one.
function clearSaved(taken) {
  area.value = textLeftAfterSave(area.value, taken);
  if (area.value) saveText(); else clearDraft(DRAFT_KEY);
  errBox.textContent = '';
  setMods({ mode: 'idea', tags: [] });
  closePanel();
  fitWindow();
}

function dismiss() {
  clearSlip();
  hideWindow();
}

// Pictures pasted after the entry was taken, in the slip or still on their way.
function pastedSince() { return imgs.count > 0 || imgs.arriving > 0; }

async function save() {
  if (saving) return;
  saving = true;
  // A paste still on its way belongs to this entry: it is waited for (its placeholder shows it).
  if (imgs.arriving) await imgs.arrived();
  const taken = area.value;
  const text = taken.trim();
  if (!text && !imgs.count) { saving = false; dismiss(); return; }
  const space = foregroundSpace();
  const { mode, tags } = mods;
  const batch = imgs.takeBatch();
  let id;
  try {
    id = mode === 'task'
      ? await invokeForSpace(space, 'create_task', { title: text, dueOn: null, priority: null, topicId: null })
      : await invokeForSpace(space, 'capture_note', { content: text });
  } catch (e) {
    imgs.putBack(batch);
    saving = false;
    showError(String(e));
    return;
  }
  // A note without tags or pictures is whole once committed: the window hides at once, before the
  // slip is cleared behind it (each step of that is a layout and a call ahead of the hide), unless
  // something was typed or pasted since it was taken.
  if (!tags.length && !batch.length && !pastedSince() && area.value === taken) {
    saving = false;
    hideWindow();
    clearSaved(taken);
    return;
  }
  clearSaved(taken);
  let tagErr = null;
  for (const tag of tags) {
    try {
      if (mode === 'task') await invokeForSpace(space, 'add_task_topic_by_title', { id, title: tag });
      else await invokeForSpace(space, 'file_note_to_topic', { id, topicId: null, newTitle: tag });
    } catch (e) { tagErr = String(e); break; }
  }
  const failed = batch.length ? await imgs.attachBatch(id, batch, space) : 0;
  saving = false;
  const kind = t(mode === 'task' ? 'capture.kindTask' : 'capture.kindIdea');
  if (failed) {
    showError(t('capture.savedImagesFailed', {
      kind, failed, hint: t('itemImages.repasteHint'), tagWarn: tagErr ? t('capture.tagWarnSuffix', { err: tagErr }) : '',
    }));
  } else if (tagErr) {
    showError(t('capture.savedTagsFailed', { kind, err: tagErr }));
  } else if (pastedSince() || area.value) {
    showError('');
  } else {
    hideWindow();
  }
}

// ---- picture preview ----

async function monitor() {
  try {
    const m = await windowOp('current_monitor');
    return m && m.work_area ? m.work_area : null;
  } catch (_) { return null; }
}

function preview(url, alt) {
  previewOpen = true;
  openImagePreview(url, alt, {
    grow: async (w, h) => {
      const size = previewSize(w, h, await monitor());
      await windowOp('set_size', size).catch(() => {});
      await windowOp('center').catch(() => {});
      return () => {};
    },
    onClose: () => {
      previewOpen = false;
      windowOp('set_size', { width: WIN_W, height: fitted }).catch(() => {});
      windowOp('center').catch(() => {});
      area.focus();
    },
  });
}

// ---- hotkey conflicts ----

async function checkHotkeys() {
  if (hotkeyDismissed) return;
  let list = [];
  try { list = await invoke('hotkey_conflicts'); } catch (_) { return; }
  const text = $('cap-hotkey-text');
  if (Array.isArray(list) && list.length) {
    text.textContent = t('capture.hotkeyConflict', { keys: list.join(t('capture.listSep')) });
    hotkeyBar.hidden = false;
  } else {
    hotkeyBar.hidden = true;
  }
  fitWindow();
}

// ---- start ----

function onKey(e) {
  if (e.isComposing || e.keyCode === 229) return;
  if (panelKey(e)) return;
  if (e.key === 'Escape' && !pickerBox.hidden) { e.preventDefault(); closePicker(); return; }
  if (imageOverlayOpen() || previewOpen) return;
  if (e.key === 'Escape') { e.preventDefault(); hideWindow(); return; }
  if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); save(); }
}

function onFocus() {
  area.focus();
  loadSpaces();
  checkHotkeys();
  fitWindow();
}

async function checkComposited() {
  try {
    const composited = await invoke('wm_composited');
    if (composited === true) {
      delete document.documentElement.dataset.wm;
      localStorage.removeItem(WM_KEY);
    } else if (composited === false) {
      document.documentElement.dataset.wm = 'flat';
      localStorage.setItem(WM_KEY, 'flat');
    }
  } catch (_) { /* the stored flag stays */ }
}

function start() {
  initThemeMode();
  initLanguage();
  applyStaticI18n(document);
  document.title = t('shell.captureTitle');

  let announced = false;
  listen('space-foreground', ({ payload }) => {
    announced = true;
    adoptForegroundSpace(payload);
    renderPill();
    if (!pickerBox.hidden) renderPicker();
  });
  listen('space-name-changed', () => loadSpaces());
  invoke('get_foreground_space').then((id) => {
    if (!announced) { adoptForegroundSpace(id); renderPill(); }
  }).catch(() => {});

  const draft = loadDraft(DRAFT_KEY);
  if (draft) area.value = draft.text;
  try { mods = parseMods(localStorage.getItem(MODS_KEY)); } catch (_) { /* defaults */ }
  renderMods();
  imgs.wire(area);
  imgs.restore();

  area.addEventListener('input', () => { saveText(); refreshPanel(); fitWindow(); });
  area.addEventListener('keydown', onKey);
  document.addEventListener('keydown', (e) => { if (e.target !== area) onKey(e); });
  pill.addEventListener('click', () => (pickerBox.hidden ? openPicker() : closePicker()));
  $('cap-hotkey-text').addEventListener('click', () => {
    invoke('open_settings').catch(() => {});
    hideWindow();
  });
  $('cap-hotkey-x').addEventListener('click', () => { hotkeyDismissed = true; hotkeyBar.hidden = true; fitWindow(); area.focus(); });
  window.addEventListener('focus', onFocus);

  checkComposited();
  loadSpaces();
  checkHotkeys();
  area.focus();
  fitWindow();
  document.documentElement.dataset.ready = '1';
}

start();
