// The task board: the foreground space's tasks in columns, with drag and drop, editors for due
// day, priority, tags and title, the trash and archive modes and the column manager.
import {
  invokeInSpace, invokeRawInSpace, answerValue, foregroundSpace, translate as t, linkifyText, itemImageStrip, getMovePartial,
} from './theme-mode.js';
import {
  composeController, cardHotkeys, closeOnOutside, viewHotkeys, removeCard, tagChip, filterBar, tagPicker,
  closeComments, refreshComments, applyFilters, pruneFilter, soleTag, identitySignature, passesTime, dayLabel,
} from './cards.js';
import {
  cardTop, editOnDoubleClick, commentsOpener, authorAndComments, copyActions, movePartialNotice, openMoveForm,
  inlineEditor, editorKeys,
} from './card-parts.js';
import {
  el, button, weekStart, localDay, todayText, otherAliveSpaces, itemLink, emptyState, loadFailed, clearLocatedOnPress,
  markBorn, copyWithToast, drawInPieces, changeMemo, textDigest, sameDigests,
} from './view-common.js';
import {
  columnName, shownColumns, dropPlan, dueChip, priorityText, boardMarkdown, columnMarkdown, sealedTime,
  sealedWeekCount,
} from './board-logic.js';

const CONFIRM_KEY = 'kxNotebook.taskArchiveConfirmDismissed';
// The first screen of the last drawn board, kept for the life of the window: a reload of the page
// while its space has not changed draws it at once, before the lists arrive. Until they do it is
// only a picture of the board (no drag, no button on it, no filter bar).
const FIRST_SCREEN_KEY = 'quorvel.board-first-screen';
// Only the first board of a page draws it (the page was just loaded); a board mounted again within
// the page waits for its lists, as its cards are live at once then.
let freshPage = true;
// Cards drawn per column at once (more than a screenful), then per slice across the board (a few
// while idle, then as a column is scrolled).
const FIRST_CARDS = 30;
const CARDS_PER_SLICE = 40;
const FLUSH_CARDS = 1000;
const LISTS = ['list_tasks', 'list_archived_tasks', 'list_sealed_tasks', 'list_topics', 'list_board_columns',
  'device_identity', 'item_comment_counts'];
// fingerprint and digests: the mode, filters, day and identity signature of the last drawn load, and
// digests of its answers.
const state = { filter: { kind: 'all', topics: [], text: '', time: 'all' }, fingerprint: null, digests: null };
const memo = changeMemo();
const compose = composeController('quorvel.board-draft', 'quorvel.board-images');

const createdOf = (x) => x.created_at;
const tagsOf = (x) => x.topics || [];
const confirmDismissed = () => { try { return localStorage.getItem(CONFIRM_KEY) === '1'; } catch (_) { return false; } };

export function mountBoard(container, ctx) {
  const space = foregroundSpace();
  const hand = ctx.handOver ? ctx.handOver() : {};
  let mode = hand.boardMode || 'board';
  let target = hand.highlight && hand.highlight.space === space ? hand.highlight.id : null;
  let seq = 0;
  let unmounted = false;
  let data = null;
  let others = [];
  let allSpaces = [];
  let editing = null; // {id, commit, changed()}
  let reordering = false;
  let dragged = null; // {id, from}
  let pulseId = null;
  const hotkeys = cardHotkeys();

  compose.discardForeignDraft(space);
  compose.restoreImagesOnce();

  const root = el('section', 'view board-view');
  const head = el('header', 'view-head drag-region');
  const newBtn = button('btn head-btn board-new', '', () => toggleCompose());
  newBtn.append(`+ ${t('board.newTask')}`, el('kbd', '', 'N'));
  const copySlot = button('btn head-btn board-copy', t('board.copyBoard'), async () => {
    const cols = drawnColumns().map((c) => ({ id: c.col.id, name: c.name, tasks: c.tasks }));
    await copyWithToast(boardMarkdown(cols), t('board.copied'), t('board.copyFailed'));
  });
  const colsBtn = button('btn head-btn board-cols', '≡ ', () => openColumnManager());
  colsBtn.append(t('board.manageCols'));
  colsBtn.title = t('board.manageColsTitle');
  const sealBtn = button('btn head-btn board-sealed', '', () => setMode(mode === 'sealed' ? 'board' : 'sealed'));
  const trashBtn = button('btn head-btn board-trash', '', () => setMode(mode === 'trash' ? 'board' : 'trash'));
  sealBtn.title = t('board.sealTitle');
  trashBtn.title = t('board.trashTitle');
  const headBtns = el('div', 'head-actions');
  headBtns.append(newBtn, copySlot, colsBtn, sealBtn, trashBtn);
  head.append(el('h1', 'view-title', t('board.title')), headBtns);

  const box = el('div', 'compose board-compose');
  box.hidden = true;
  const input = el('textarea', 'compose-input');
  input.id = 'board-compose';
  input.rows = 1;
  input.placeholder = t('board.composePlaceholder');
  const composeErr = el('div', 'compose-err');
  const crow = el('div', 'compose-row');
  crow.append(input, button('btn primary compose-add', t('board.composeAdd'), () => save()),
    button('btn compose-done', t('board.composeDone'), () => closeCompose()));
  box.append(crow, compose.imgs.root, composeErr);
  const filterSlot = el('div', 'filter-slot');
  const opBar = el('div', 'op-error');
  opBar.hidden = true;
  const opText = el('span', 'op-text');
  opBar.append(opText, button('btn', t('board.gotIt'), () => { opBar.hidden = true; }));
  const body = el('div', 'board-body');
  root.append(head, box, filterSlot, opBar, body);
  container.append(root);

  const showOpError = (msg) => { opText.textContent = msg; opBar.hidden = false; };
  const grow = () => { input.style.height = ''; input.style.height = `${input.scrollHeight}px`; };
  input.addEventListener('input', () => { compose.persistText(input.value, space); grow(); });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); save(); }
    else if (e.key === 'Escape') { e.preventDefault(); closeCompose(); }
  });
  compose.imgs.wire(input);

  function toggleCompose() { if (box.hidden) openCompose(); else closeCompose(); }
  function openCompose() { box.hidden = false; input.focus(); }
  function closeCompose() { box.hidden = true; composeErr.textContent = ''; }

  const save = compose.bindSave({
    space,
    input,
    errorEl: composeErr,
    liveInputSel: '#board-compose',
    liveErrorSel: '.board-view .op-error .op-text',
    command: 'create_task',
    prepare(text) {
      if (!text.trim()) {
        if (compose.imgs.count) composeErr.textContent = t('board.titleBeforeImages');
        return null;
      }
      const sole = soleTag(state.filter);
      return { payload: { title: text, topicId: sole }, soleTag: sole };
    },
    showErr(node, msg) { node.textContent = msg; if (node.closest('.op-error')) node.closest('.op-error').hidden = false; },
    afterCreate: async (id, warnings, sole) => sole,
    onDeadMount(failed) {
      if (!failed) return;
      const msg = `${t('board.partialImg', { n: failed })}(可在卡片编辑态重新粘贴)`;
      const live = document.querySelector('.board-view .op-error');
      if (live) { live.querySelector('.op-text').textContent = msg; live.hidden = false; } else compose.postNotice(msg, space);
    },
    isUnmounted: () => unmounted,
    onSaved(id, tagUsed, failed) {
      state.filter.text = '';
      if (!tagUsed) state.filter.topics = [];
      if (state.filter.time !== 'all' && state.filter.time !== '1d') state.filter.time = 'all';
      composeErr.textContent = failed ? `${t('board.partialImg', { n: failed })}(可在卡片编辑态重新粘贴)` : '';
      pulseId = id;
      input.focus();
      load();
    },
  });
  compose.setLiveReload(() => { if (!unmounted) load(); });
  {
    const draft = compose.draftText();
    const notice = compose.takeNotice(space);
    if (draft || compose.imgs.count || notice) {
      input.value = draft;
      box.hidden = false;
      if (notice) composeErr.textContent = notice;
    }
  }

  const stopKeys = viewHotkeys([
    { key: 'n', run: () => { if (mode === 'board') openCompose(); } },
    { key: 'r', run: () => setMode(mode === 'trash' ? 'board' : 'trash') },
    { key: 'g', run: () => setMode(mode === 'sealed' ? 'board' : 'sealed') },
  ]);
  const stopLocated = clearLocatedOnPress(body);

  function setMode(m) { mode = m; state.fingerprint = null; load(); }

  // A quiet load (window focus) first asks whether the space changed since the last drawn load and
  // stops there when it did not; otherwise the answers are compared by their digests before they are parsed.
  async function load({ quiet = false } = {}) {
    // A quiet load that finds nothing changed leaves alone a load still in flight.
    let seen = null;
    if (quiet && !editing) {
      try { seen = await memo.check(space); } catch (_) { return; }
      if (unmounted || seen.unchanged) return;
    }
    const my = ++seq;
    let texts;
    try {
      if (!seen) seen = await memo.check(space);
      if (my !== seq || unmounted) return;
      if (!data && !target && freshPage) showFirstScreen(seen.key);
      freshPage = false;
      texts = await Promise.all(LISTS.map((c) => invokeRawInSpace(c)));
    } catch (e) {
      if (my !== seq || unmounted) return;
      loadFailed(body, t('board.loadFailed'), String(e), t('board.retry'), load);
      return;
    }
    if (my !== seq || unmounted) return;
    const topics = answerValue(texts[3]);
    const identity = answerValue(texts[5]);
    const today = todayText();
    Object.assign(state.filter, pruneFilter(state.filter, topics));
    const fp = JSON.stringify([mode, state.filter, today, identitySignature(identity)]);
    const digests = texts.map(textDigest);
    if (quiet && fp === state.fingerprint && sameDigests(digests, state.digests) && !editing) { seen.keep(); return; }
    if (editing && editing.changed()) {
      const ok = await editing.commit({ reload: false });
      if (ok) { load({ quiet }); return; }
    }
    state.fingerprint = fp;
    state.digests = digests;
    const [tasks, trash, sealed, , columns, , counts] = texts.map((x, i) => (i === 3 || i === 5 ? null : answerValue(x)));
    texts = null;
    seen.keep();
    data = { tasks, trash, sealed, topics, columns, identity, counts: counts || {}, today };
    try { draw(); } catch (e) {
      loadFailed(body, t('board.loadFailed'), String(e.message || e), t('board.retry'), load);
      return;
    }
    keepFirstScreen(seen.key);
  }

  // The board as a fresh page shows it: the board mode with no filter. Each shown column keeps its
  // first cards and its size; the trash and the sealed list their sizes.
  const plainBoard = () => mode === 'board' && !isFiltered();
  function keepFirstScreen(key) {
    if (!plainBoard()) return;
    const shown = new Set(shownColumns(data.columns).map((c) => c.id));
    const sizes = {};
    const tasks = [];
    const counts = {};
    for (const x of data.tasks) {
      if (!shown.has(x.status)) continue;
      sizes[x.status] = (sizes[x.status] || 0) + 1;
      if (sizes[x.status] > FIRST_CARDS) continue;
      tasks.push(x);
      if (data.counts[x.id]) counts[x.id] = data.counts[x.id];
    }
    const kept = {
      key, tasks, sizes, counts, columns: data.columns, identity: data.identity,
      totals: { trash: data.trash.length, sealed: data.sealed.length },
    };
    try { sessionStorage.setItem(FIRST_SCREEN_KEY, JSON.stringify(kept)); } catch (_) { /* best effort */ }
  }

  function showFirstScreen(key) {
    if (!plainBoard()) return;
    let kept = null;
    try { kept = JSON.parse(sessionStorage.getItem(FIRST_SCREEN_KEY)); } catch (_) { /* none */ }
    if (!kept || kept.key !== key) return;
    data = {
      tasks: kept.tasks, trash: [], sealed: [], topics: [], columns: kept.columns, identity: kept.identity,
      counts: kept.counts, today: todayText(), partial: { sizes: kept.sizes, totals: kept.totals },
    };
    try { draw(); } catch (_) { data = null; body.replaceChildren(); }
  }

  function drawHead() {
    const totals = data.partial ? data.partial.totals : { trash: data.trash.length, sealed: data.sealed.length };
    sealBtn.textContent = mode === 'sealed' ? t('board.backToBoard') : `${t('board.sealLbl')}${totals.sealed}`;
    sealBtn.append(el('kbd', '', 'G'));
    trashBtn.textContent = mode === 'trash' ? t('board.backToBoard') : `${t('board.trashLbl')}${totals.trash}`;
    trashBtn.append(el('kbd', '', 'R'));
    newBtn.hidden = mode !== 'board';
    colsBtn.hidden = mode !== 'board';
    copySlot.hidden = mode !== 'board';
    if (mode !== 'board') closeCompose();
  }

  const isFiltered = () => {
    const f = state.filter;
    return (f.time && f.time !== 'all') || f.kind !== 'all' || f.topics.length > 0 || !!(f.text && f.text.trim());
  };

  let columnsDrawn = [];
  const drawnColumns = () => columnsDrawn;

  // Each column draws its first screenful of cards at once and the rest in pieces: some while the
  // page is idle, then as the column is scrolled; a redraw or an unmount drops the pieces still to
  // come, a drag or a move first draws them all.
  let columnFills = [];
  let slices = null;
  function stopSlices() { if (slices) slices.cancel(); slices = null; }
  function finishDrawing() { if (slices) slices.finish(); slices = null; }
  function drawLater(fills) {
    if (!fills.some((f) => f.left())) return;
    const step = () => {
      let budget = CARDS_PER_SLICE;
      for (const f of fills) budget -= f.more(budget, true);
      return fills.some((f) => f.left());
    };
    const ofColumn = (f) => () => { f.more(CARDS_PER_SLICE); return f.left() > 0; };
    slices = drawInPieces(step, { watch: fills.map((f) => ({ scroller: f.cb, step: ofColumn(f) })) });
  }

  // keepBar: the filter bar stays (its text box keeps the focus while the user types).
  function draw({ keepBar = false } = {}) {
    const filterFocused = document.activeElement && document.activeElement.classList.contains('filter-text');
    const scrolls = new Map([...body.querySelectorAll('.col-body')].map((b) => [b.dataset.status, b.scrollTop]));
    hotkeys.reset();
    editing = null;
    stopSlices();
    columnFills = [];
    drawHead();
    body.replaceChildren();
    body.classList.toggle('first-screen', !!data.partial);
    if (!keepBar) filterSlot.replaceChildren();
    if (mode === 'trash') drawTrash();
    else if (mode === 'sealed') drawSealed();
    else drawBoard(keepBar);
    const fbox = filterSlot.querySelector('.filter-text');
    if (filterFocused && !keepBar && fbox) fbox.focus();
    for (const f of columnFills) {
      const top = scrolls.get(f.cb.dataset.status);
      if (!top) continue;
      f.fillTo(() => f.cb.scrollHeight >= top + f.cb.clientHeight);
      f.cb.scrollTop = top;
    }
    refreshComments(space, data.tasks.map((x) => x.id));
    if (target) {
      const hit = body.querySelector(`[data-id="${CSS.escape(target)}"]`);
      if (hit) { hit.classList.add('located'); hit.scrollIntoView({ block: 'center', behavior: mode === 'board' ? 'smooth' : 'auto' }); }
      target = null;
    }
    markBorn(body, pulseId);
    pulseId = null;
  }

  function drawBoard(keepBar) {
    const cols = shownColumns(data.columns);
    const ids = new Set(cols.map((c) => c.id));
    const tasks = data.tasks.filter((x) => ids.has(x.status));
    if (target && tasks.some((x) => x.id === target)) state.filter = { kind: 'all', topics: [], text: '', time: 'all' };
    if (!tasks.length || data.partial) filterSlot.replaceChildren();
    else if (!keepBar) {
      const bar = filterBar({
        items: tasks, allTopics: data.topics, tagsOf, createdOf, state: state.filter,
        onChange: () => { state.fingerprint = null; draw({ keepBar: true }); },
      });
      bar.root.textBox.placeholder = t('board.filterPlaceholder');
      for (const pill of bar.root.querySelectorAll('.pill[data-topic]')) tagPillDrop(pill);
      filterSlot.append(bar.root);
    }
    const now = Date.now();
    const shown = applyFilters(tasks.filter((x) => passesTime(x, state.filter.time || 'all', createdOf, now)), state.filter, (x) => x.title, tagsOf);
    if (!shown.length) {
      columnsDrawn = [];
      columnFills = [];
      body.append(boardEmpty(tasks));
      return;
    }
    const grid = el('div', 'columns');
    const live = cols.filter((c) => !c.deleted);
    columnsDrawn = cols.map((col) => ({ col, name: columnName(col, t), tasks: shown.filter((x) => x.status === col.id) }));
    columnFills = columnsDrawn.map((c) => column(c, live));
    for (const f of columnFills) grid.append(f.colEl);
    body.append(grid);
    // A located task needs its card drawn before draw() ends.
    for (const f of columnFills) f.more(Math.max(FIRST_CARDS, f.indexOf(target) + 1));
    drawLater(columnFills);
    const zone = el('div', 'archive-zone', t('board.archiveZoneHint'));
    zone.addEventListener('dragover', (e) => { if (dragged && dragged.from === 'done') { e.preventDefault(); zone.classList.add('over'); } });
    zone.addEventListener('dragleave', () => zone.classList.remove('over'));
    zone.addEventListener('drop', async (e) => {
      zone.classList.remove('over');
      if (!dragged || dragged.from !== 'done') return;
      e.preventDefault();
      const id = dragged.id;
      const card = body.querySelector(`[data-id="${CSS.escape(id)}"]`);
      if (card) card.remove();
      const count = body.querySelector('.column[data-status="done"] .col-count');
      if (count) count.textContent = String(Math.max(0, Number(count.textContent) - 1));
      try { await invokeInSpace('seal_task', { id }); } catch (x) { showOpError(String(x)); }
      load();
    });
    body.append(zone);
  }

  function boardEmpty(tasks) {
    const f = state.filter;
    let a; let b;
    if (!tasks.length) { a = t('board.empty'); b = t('board.emptyHint'); }
    else if (f.text && f.text.trim()) { a = t('board.noMatch', { q: f.text.trim() }); b = t('board.noMatchHint'); }
    else if (f.time && f.time !== 'all' && !f.topics.length && f.kind === 'all') { a = t('board.noTasksInTime'); b = t('board.noTasksInTimeHint'); }
    else {
      const names = f.topics.map((id) => (id === 'none' ? '无标签' : ((data.topics.find((x) => x.id === id) || {}).title || '该标签')));
      a = t('board.noTasksUnder', { label: names.join(t('board.listSeparator')) });
      b = t('board.noTasksUnderHint');
    }
    return emptyState(a, b);
  }

  function column(c, live) {
    const colEl = el('section', `column col-${c.col.id}${c.col.deleted ? ' deleted' : ''}`);
    colEl.dataset.status = c.col.id;
    const h = el('header', 'col-head');
    const size = data.partial ? data.partial.sizes[c.col.id] || 0 : c.tasks.length;
    h.append(el('span', 'col-name', c.name), el('span', 'col-count', String(size)));
    if (c.col.deleted) h.append(el('span', 'badge deleted-badge', t('board.colDeleted')));
    if (c.tasks.length && !data.partial) {
      h.append(button('btn col-copy', t('board.copy'), () => copyWithToast(columnMarkdown(c), t('board.copied'), t('board.copyFailed'))));
      if (c.col.id === 'done') {
        const all = button('btn col-seal-all', t('board.sealAll'), () => {
          const ask = el('span', 'confirm');
          ask.append(el('span', '', t('board.sealAllQ', { n: c.tasks.length })),
            button('btn', t('board.cancel'), () => ask.replaceWith(all)),
            button('btn primary seal-all-yes', t('board.seal'), async () => {
              try { await invokeInSpace('seal_done_tasks'); } catch (x) { showOpError(String(x)); }
              load();
            }));
          all.replaceWith(ask);
        });
        h.append(all);
      }
    }
    const cb = el('div', 'col-body');
    cb.dataset.status = c.col.id;
    const at = live.findIndex((x) => x.id === c.col.id);
    const prev = at > 0 ? live[at - 1] : null;
    const next = at >= 0 && at < live.length - 1 ? live[at + 1] : null;
    if (!c.col.deleted) columnDrop(cb, c.col.id);
    colEl.append(h, cb);
    const where = { col: c.col, prev, next };
    let drawn = 0;
    // Cards drawn in slices wait in a fragment and join the column in batches: each join lays the
    // whole column out again.
    const waiting = document.createDocumentFragment();
    // more(n, batch): draws up to n further cards, joining them now unless `batch` (then when
    // FLUSH_CARDS wait or the column is complete); the number drawn.
    const more = (n, batch = false) => {
      const from = drawn;
      for (const end = Math.min(c.tasks.length, drawn + n); drawn < end; drawn++) waiting.append(taskCard(c.tasks[drawn], where));
      if (!batch || waiting.childNodes.length >= FLUSH_CARDS || drawn === c.tasks.length) cb.append(waiting);
      return drawn - from;
    };
    return {
      colEl,
      cb,
      more,
      left: () => c.tasks.length - drawn,
      indexOf: (id) => c.tasks.findIndex((x) => x.id === id),
      fillTo(enough) { while (drawn < c.tasks.length && !enough()) more(CARDS_PER_SLICE); },
    };
  }

  // ---- drag and drop ----
  const line = el('div', 'drop-line');
  const cardsIn = (cb) => [...cb.querySelectorAll(':scope > .task-card')];

  function beforeCardAt(cb, y) {
    for (const card of cardsIn(cb)) {
      const r = card.getBoundingClientRect();
      if (r.top + r.height / 2 > y) return card;
    }
    return null;
  }

  function columnDrop(cb, status) {
    cb.addEventListener('dragover', (e) => {
      if (!dragged || dragged.kind !== 'card') return;
      e.preventDefault();
      const before = beforeCardAt(cb, e.clientY);
      if (before) cb.insertBefore(line, before); else cb.append(line);
    });
    cb.addEventListener('dragleave', (e) => { if (!cb.contains(e.relatedTarget)) line.remove(); });
    cb.addEventListener('drop', (e) => {
      if (!dragged || dragged.kind !== 'card') return;
      e.preventDefault();
      const before = beforeCardAt(cb, e.clientY);
      line.remove();
      const beforeId = before ? before.dataset.id : null;
      moveCard(dragged.id, dragged.from, status, beforeId);
    });
  }

  async function moveCard(id, from, to, beforeId) {
    if (reordering) return;
    finishDrawing();
    const cb = body.querySelector(`.col-body[data-status="${CSS.escape(to)}"]`);
    if (!cb) return;
    const targetIds = cardsIn(cb).map((c) => c.dataset.id);
    const plan = dropPlan({ id, fromStatus: from, toStatus: to, targetIds, beforeId: beforeId === id ? nextIdAfter(cb, id) : beforeId });
    if (!plan) return;
    // The card moves on screen at once; the reload confirms the stored order.
    const card = body.querySelector(`.task-card[data-id="${CSS.escape(id)}"]`);
    const before = beforeId && beforeId !== id ? cb.querySelector(`[data-id="${CSS.escape(beforeId)}"]`) : null;
    if (card) { if (before) cb.insertBefore(card, before); else cb.append(card); }
    bumpCount(from, -1);
    bumpCount(to, 1);
    reordering = true;
    const filtered = isFiltered();
    try {
      if (filtered) {
        await invokeInSpace('reorder_task_visible', { id, fromStatus: from, toStatus: to, baseVisibleIds: plan.base, visibleAfter: plan.after });
      } else {
        await invokeInSpace('reorder_task', { id, fromStatus: from, toStatus: to, baseTargetIds: plan.base, orderedIds: plan.after });
      }
    } catch (x) { showOpError(String(x)); }
    reordering = false;
    window.dispatchEvent(new CustomEvent('qv-board-reordered', { detail: { id, to } }));
    load();
  }

  // A drop onto the dragged card itself means "where it already is".
  function nextIdAfter(cb, id) {
    const ids = cardsIn(cb).map((c) => c.dataset.id);
    const i = ids.indexOf(id);
    return i >= 0 && i + 1 < ids.length ? ids[i + 1] : null;
  }

  function bumpCount(status, d) {
    const n = body.querySelector(`.column[data-status="${CSS.escape(status)}"] .col-count`);
    if (n) n.textContent = String(Math.max(0, Number(n.textContent) + d));
  }

  function tagPillDrop(pill) {
    pill.draggable = true;
    const topicId = pill.dataset.topic;
    pill.addEventListener('dragstart', (e) => { dragged = { kind: 'tag', id: topicId }; e.dataTransfer.setData('text/plain', topicId); });
    pill.addEventListener('dragend', () => { dragged = null; });
    pill.addEventListener('dragover', (e) => { if (dragged && dragged.kind === 'card') e.preventDefault(); });
    pill.addEventListener('drop', (e) => {
      if (!dragged || dragged.kind !== 'card') return;
      e.preventDefault();
      const task = data.tasks.find((x) => x.id === dragged.id);
      if (task && !tagsOf(task).some((x) => x.id === topicId)) addTag(task.id, topicId);
    });
  }

  async function addTag(id, topicId) {
    try { await invokeInSpace('add_task_topic', { id, topicId }); } catch (x) { showOpError(String(x)); }
    load();
  }

  // ---- cards ----
  function taskCard(task, where) {
    const card = el('article', `card task-card status-${task.status}`);
    card.dataset.id = task.id;
    if (task.due_on && task.due_on < data.today) card.classList.add('due-overdue');
    else if (task.due_on && task.due_on === data.today) card.classList.add('due-today');
    const readOnly = where.col.deleted;
    card.draggable = !readOnly;
    card.addEventListener('dragstart', (e) => {
      if (editing || reordering || readOnly) { e.preventDefault(); return; }
      finishDrawing();
      dragged = { kind: 'card', id: task.id, from: task.status };
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', task.id);
      if (task.status === 'done') body.classList.add('dragging-done');
    });
    card.addEventListener('dragend', () => { dragged = null; line.remove(); body.classList.remove('dragging-done'); });
    card.addEventListener('dragover', (e) => { if (dragged && dragged.kind === 'tag') e.preventDefault(); });
    card.addEventListener('drop', (e) => {
      if (!dragged || dragged.kind !== 'tag') return;
      e.preventDefault();
      e.stopPropagation();
      if (!tagsOf(task).some((x) => x.id === dragged.id)) addTag(task.id, dragged.id);
    });
    const titleEl = el('div', 'task-title');
    titleEl.append(linkifyText(task.title, [], { spaceId: space }));
    const err = el('div', 'card-err');
    const actionsArea = el('div', 'card-actions');
    const partial = getMovePartial(space, task.id);
    const comments = commentsOpener(space, task.id, data.identity, load);
    const top = cardTop(card, hotkeys, titleEl, readOnly ? [] : cardActions(), () => !!card.querySelector('.task-editor'));
    card.append(top);
    if (task.status === 'done' && task.done_at) card.append(el('div', 'done-at', t('board.doneAt', { day: dayLabel(task.done_at) })));
    const meta = el('div', 'card-meta');
    if (task.due_on) {
      const d = dueChip(task.due_on, data.today, t);
      const chip = el('span', `chip due ${d.cls}`, d.text);
      chip.title = task.due_on;
      meta.append(chip);
    }
    const p = priorityText(task.priority, t);
    if (p) meta.append(el('span', `chip priority p${task.priority}`, p));
    authorAndComments(meta, { identity: data.identity, born: task.born_device, count: data.counts[task.id], openPanel: comments });
    if (meta.children.length) card.append(meta);
    const sole = soleTag(state.filter);
    const chips = el('div', 'card-tags');
    for (const topic of tagsOf(task)) {
      const chip = tagChip(topic, readOnly ? {} : {
        removeTitle: t('board.removeTag'),
        onRemove: async () => {
          try { await invokeInSpace('remove_task_topic', { id: task.id, topicId: topic.id }); } catch (x) { err.textContent = String(x); return; }
          load();
        },
      });
      if (topic.id === sole) chip.classList.add('redundant');
      chips.append(chip);
    }
    if (chips.children.length) card.append(chips);
    const strip = itemImageStrip(task.id, { spaceId: space });
    if (partial) actionsArea.append(movePartialNotice(partial, t('board.partialHandled'), { space, itemId: task.id, reload: load }));
    card.append(strip, actionsArea, err);
    if (!readOnly) editOnDoubleClick(card, editTitle, '.chip');
    return card;

    function cardActions() {
      const acts = [
        { key: 'e', label: t('board.edit'), run: editTitle },
        ...copyActions({
          text: task.title,
          link: () => itemLink(allSpaces, space, task.id),
          labels: {
            copy: t('board.copy'), copyLink: t('board.copyLink'), copied: t('board.copied'),
            linkCopied: t('board.linkCopied'), failed: t('board.copyFailed'),
          },
        }),
        { key: 'l', label: t('board.tags'), run: editTags },
        { key: 's', label: t('board.due'), run: editDue },
        { key: 'p', label: t('board.priority'), run: editPriority },
        { key: 'y', label: t('board.comments'), run: comments },
      ];
      const appendTo = (col) => () => {
        moveCard(task.id, task.status, col.id, null);
      };
      if (where.next) acts.push({ key: ']', label: t('board.moveToCol', { col: columnName(where.next, t) }), run: appendTo(where.next) });
      if (where.prev) acts.push({ key: '[', label: t('board.moveToCol', { col: columnName(where.prev, t) }), run: appendTo(where.prev) });
      if (task.status === 'done') acts.push({ key: 'a', label: t('board.seal'), run: () => run('seal_task', { id: task.id }) });
      if (task.status === 'todo') acts.push({ key: 'b', label: t('board.revertToIdea'), run: askRevert });
      if (others.length && !partial) acts.push({ key: 'm', label: t('board.move'), run: startMove });
      acts.push({ key: 'd', label: t('board.delete'), danger: true, run: askDelete });
      return acts;
    }

    async function run(cmd, args, { reload = true } = {}) {
      err.textContent = '';
      try { await invokeInSpace(cmd, args); } catch (x) { err.textContent = String(x); return false; }
      if (reload) load();
      return true;
    }

    function askRevert() {
      const ask = el('div', 'confirm');
      ask.append(el('span', '', t('board.revertQ')), button('btn', t('board.cancel'), () => ask.remove()),
        button('btn primary revert-yes', t('board.revertYes'), () => run('revert_task_to_inbox', { id: task.id })));
      actionsArea.replaceChildren(ask);
    }

    function askDelete() {
      if (confirmDismissed()) { archive(); return; }
      const ask = el('div', 'confirm');
      const lbl = el('label', 'dont-ask');
      const tick = el('input');
      tick.type = 'checkbox';
      lbl.append(tick, t('board.dontAskAgain'));
      ask.append(el('span', '', t('board.archiveQ')), lbl, button('btn', t('board.cancel'), () => ask.remove()),
        button('btn danger delete-yes', t('board.delete'), () => {
          if (tick.checked) { try { localStorage.setItem(CONFIRM_KEY, '1'); } catch (_) { /* best effort */ } }
          archive();
        }));
      actionsArea.replaceChildren(ask);
    }

    async function archive() {
      if (await run('archive_task', { id: task.id }, { reload: false })) removeCard(card, () => load());
    }

    function startMove() {
      openMoveForm(actionsArea, {
        label: t('board.moveTo'), cancelText: t('board.cancel'), gotItText: t('board.gotItRefresh'),
        others, itemId: task.id, space,
        onMoved: () => load(),
        onPartial: () => load(),
      });
    }

    function popup(className, fill) {
      const pop = el('div', `task-pop ${className}`);
      actionsArea.replaceChildren(pop);
      const stop = closeOnOutside(pop, () => { stop(); pop.remove(); });
      fill(pop, () => { stop(); pop.remove(); });
    }

    function editDue() {
      popup('due-editor', (pop, close) => {
        const f = el('input', 'due-input');
        f.type = 'date';
        f.value = task.due_on || '';
        f.addEventListener('change', () => { close(); run('set_task_due', { id: task.id, dueOn: f.value || null }); });
        pop.append(f);
        if (task.due_on) pop.append(button('btn due-clear', t('tasktime.clear'), () => { close(); run('set_task_due', { id: task.id, dueOn: null }); }));
        f.focus();
      });
    }

    function editPriority() {
      popup('priority-editor', (pop, close) => {
        for (const [p, key] of [[3, 'tasktime.priHigh'], [2, 'tasktime.priMid'], [1, 'tasktime.priLow'], [null, 'tasktime.clear']]) {
          const b = button(`btn pri-choice${task.priority === p ? ' on' : ''}`, t(key), () => { close(); run('set_task_priority', { id: task.id, priority: p }); });
          b.dataset.priority = String(p);
          pop.append(b);
        }
      });
    }

    async function editTags() {
      let changed = false;
      actionsArea.replaceChildren();
      const picker = tagPicker(actionsArea, {
        allTopics: data.topics,
        have: tagsOf(task).map((x) => x.id),
        keepOpen: true,
        onPick: async (topic) => {
          if (await run('add_task_topic', { id: task.id, topicId: topic.id }, { reload: false })) {
            changed = true;
            chips.append(tagChip(topic));
          }
        },
        onCreate: async (name) => {
          try {
            const id = await invokeInSpace('add_task_topic_by_title', { id: task.id, title: name });
            changed = true;
            chips.append(tagChip({ id, title: name, color: null }));
          } catch (x) { err.textContent = String(x); }
        },
      });
      const stop = closeOnOutside(picker.root, () => { stop(); picker.root.remove(); if (changed) load(); });
    }

    function editTitle() {
      if (editing) return;
      const { ed, area, begin } = inlineEditor({
        className: 'task-editor', space, itemId: task.id, text: task.title, topics: tagsOf(task), selectAll: true,
      });
      top.replaceWith(ed);
      card.draggable = false;
      begin();
      let saving = false;
      const close = () => { stop(); editing = null; if (ed.isConnected) ed.replaceWith(top); card.draggable = true; };
      const commit = async ({ reload = true } = {}) => {
        const v = area.value;
        if (!v.trim() || v === task.title) { close(); if (reload) load(); return true; }
        if (saving) return false;
        saving = true;
        try {
          await invokeInSpace('rename_task', { id: task.id, title: v });
        } catch (x) {
          saving = false;
          if (card.isConnected) err.textContent = String(x);
          else showOpError(t('board.renameFailed', { title: task.title, err: String(x), draft: v }));
          return false;
        }
        saving = false;
        close();
        if (reload) load();
        return true;
      };
      const stop = closeOnOutside(card, () => commit());
      editorKeys(area, commit, close);
      editing = { id: task.id, commit, changed: () => area.value !== task.title && !!area.value.trim() };
    }
  }

  // ---- trash and archive ----
  function drawTrash() {
    const list = data.trash;
    if (!list.length) {
      body.append(emptyState(t('board.trashEmpty'), t('board.trashEmptyHint')));
      return;
    }
    const bar = el('div', 'trash-bar');
    const err = el('span', 'bar-err');
    const empty = button('btn danger trash-empty', t('board.emptyTrash'), () => {
      const ask = el('span', 'confirm');
      ask.append(el('span', '', t('board.purgeAllQ', { n: list.length })), button('btn', t('board.cancel'), () => ask.replaceWith(empty)),
        button('btn danger purge-all-yes', t('board.purgeAllYes'), async () => {
          try { await invokeInSpace('purge_archived_tasks'); load(); } catch (x) { err.textContent = String(x); ask.replaceWith(empty); }
        }));
      empty.replaceWith(ask);
    });
    bar.append(el('span', 'trash-count', t('board.trashCount', { n: list.length })), empty, err);
    const wrap = el('div', 'flat-list');
    for (const task of list) wrap.append(flatCard(task, 'archived'));
    body.append(bar, wrap);
  }

  function drawSealed() {
    const list = data.sealed;
    if (!list.length) {
      body.append(emptyState(t('board.sealedEmpty'), t('board.sealedEmptyHint')));
      return;
    }
    for (const x of list) if (!x.sealed_at) throw new Error(`归档条目缺 sealed_at:${x.id}`);
    const bar = el('div', 'trash-bar');
    bar.append(el('span', 'sealed-stats', t('board.sealedStats', { week: sealedWeekCount(list, weekStart()), total: list.length })));
    body.append(bar);
    const wrap = el('div', 'flat-list');
    let day = null;
    for (const task of list) {
      const d = localDay(sealedTime(task));
      if (d !== day) { day = d; wrap.append(el('h2', 'day-label', dayLabel(sealedTime(task)))); }
      wrap.append(flatCard(task, 'sealed'));
    }
    body.append(wrap);
  }

  function flatCard(task, kind) {
    const card = el('article', `card task-card ${kind}`);
    card.dataset.id = task.id;
    const title = el('div', 'task-title');
    title.append(linkifyText(task.title, [], { spaceId: space }));
    const err = el('div', 'card-err');
    const acts = el('div', 'card-actions');
    const act = async (cmd) => {
      try { await invokeInSpace(cmd, { id: task.id }); } catch (x) { err.textContent = String(x); return; }
      removeCard(card, () => load());
    };
    if (kind === 'archived') {
      acts.append(button('btn restore', t('board.restore'), () => act('restore_task')),
        button('btn danger purge', t('board.deleteForever'), () => {
          const ask = el('span', 'confirm');
          ask.append(el('span', '', t('board.deleteForeverQ')), button('btn', t('board.cancel'), () => ask.remove()),
            button('btn danger purge-yes', t('board.deleteForever'), () => act('purge_task')));
          acts.append(ask);
        }));
    } else {
      acts.append(button('btn unseal', t('board.unseal'), () => act('unseal_task')));
    }
    card.append(title, itemImageStrip(task.id, { spaceId: space }), acts, err);
    return card;
  }

  // ---- column manager ----
  let manager = null;

  async function openColumnManager() {
    if (manager) return;
    const backdrop = el('div', 'cols-backdrop');
    const panel = el('section', 'cols-manager');
    backdrop.append(panel);
    document.body.append(backdrop);
    const close = () => { document.removeEventListener('keydown', onKey); backdrop.remove(); manager = null; };
    const onKey = (e) => { if (e.key === 'Escape') close(); };
    document.addEventListener('keydown', onKey);
    backdrop.addEventListener('mousedown', (e) => { if (e.target === backdrop) close(); });
    const errLine = el('div', 'cols-err');
    manager = { close };
    const change = async (cmd, args) => {
      try { await invokeInSpace(cmd, args); } catch (x) { errLine.textContent = String(x); return; }
      errLine.textContent = '';
      load();
      reloadManager();
    };
    async function reloadManager() {
      let cols; let gate;
      try { [cols, gate] = await Promise.all([invokeInSpace('list_board_columns'), invokeInSpace('board_column_gate')]); } catch (x) {
        panel.replaceChildren(el('div', 'cols-err', t('cols.loadFailed', { msg: String(x) })));
        return;
      }
      panel.replaceChildren(el('h2', 'cols-title', t('cols.title')), el('p', 'cols-hint', t('cols.hint')));
      const can = !!(gate && gate.can_manage);
      if (!can) {
        const shut = el('div', 'cols-shut', (gate && gate.reason) || t('cols.shutUnknown'));
        if (gate && gate.blocked_by === 'peers') shut.append(el('div', 'cols-tip', t('cols.peersTip')));
        panel.append(shut);
      }
      const rows = el('div', 'cols-rows');
      const shown = shownColumns(cols);
      let draggedRow = null;
      for (const col of shown) {
        const row = el('div', `cols-row${col.deleted ? ' deleted' : ''}`);
        row.dataset.id = col.id;
        const name = el('span', 'cols-name', columnName(col, t));
        row.append(name, el('span', 'cols-count', t('cols.count', { n: col.live_items })));
        if (col.deleted) { row.append(el('span', 'badge', t('cols.deleted'))); rows.append(row); continue; }
        if (can) {
          const handle = el('span', 'cols-handle', '⠿');
          handle.title = t('cols.dragHint');
          row.prepend(handle);
          row.draggable = true;
          row.addEventListener('dragstart', (e) => { draggedRow = col.id; e.dataTransfer.setData('text/plain', col.id); });
          row.addEventListener('dragover', (e) => { if (draggedRow) e.preventDefault(); });
          row.addEventListener('drop', (e) => {
            if (!draggedRow || draggedRow === col.id) return;
            e.preventDefault();
            const r = row.getBoundingClientRect();
            const below = e.clientY > r.top + r.height / 2;
            const ids = shown.filter((c) => !c.deleted).map((c) => c.id);
            const moved = draggedRow;
            draggedRow = null;
            const at = ids.indexOf(moved);
            const oldPrev = at > 0 ? ids[at - 1] : null;
            const oldNext = at < ids.length - 1 ? ids[at + 1] : null;
            const rest = ids.filter((x) => x !== moved);
            const pos = rest.indexOf(col.id) + (below ? 1 : 0);
            const prevId = pos > 0 ? rest[pos - 1] : null;
            const nextId = pos < rest.length ? rest[pos] : null;
            if (prevId === oldPrev && nextId === oldNext) return;
            change('reorder_board_column', { id: moved, prevId, nextId });
          });
          row.append(button('btn cols-rename', t('cols.rename'), () => {
            const f = el('input', 'cols-rename-input');
            f.value = columnName(col, t);
            const rowErr = el('span', 'cols-row-err');
            const saveName = () => {
              const v = f.value.trim();
              if (!v) { rowErr.textContent = t('cols.emptyName'); return; }
              if (v === columnName(col, t)) { reloadManager(); return; }
              change('rename_board_column', { id: col.id, title: v });
            };
            f.addEventListener('keydown', (e) => {
              if (e.key === 'Enter') { e.preventDefault(); saveName(); } else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); reloadManager(); }
            });
            row.replaceChildren(f, button('btn primary', t('cols.save'), saveName), button('btn', t('cols.cancel'), () => reloadManager()), rowErr);
            f.focus();
            f.select();
          }));
          if (col.deletable) {
            const del = button('btn danger cols-delete', t('cols.delete'), () => {
              const ask = el('span', 'confirm');
              ask.append(el('span', '', t('cols.deleteQ')), button('btn danger cols-delete-yes', t('cols.deleteYes'), () => change('delete_board_column', { id: col.id })),
                button('btn', t('cols.cancel'), () => ask.replaceWith(del)));
              del.replaceWith(ask);
            });
            if (col.live_items > 0) { del.disabled = true; del.title = t('cols.deleteBlocked', { n: col.live_items }); }
            row.append(del);
          }
        }
        rows.append(row);
      }
      panel.append(rows);
      if (can) {
        const add = el('div', 'cols-add');
        const f = el('input', 'cols-new');
        f.placeholder = t('cols.newPlaceholder');
        const go = async () => {
          const v = f.value.trim();
          if (!v) { errLine.textContent = t('cols.emptyName'); return; }
          f.value = '';
          await change('create_board_column', { title: v });
        };
        f.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); go(); } });
        add.append(f, button('btn primary cols-add-btn', t('cols.add'), go));
        panel.append(add);
      }
      panel.append(errLine);
    }
    await reloadManager();
  }

  otherAliveSpaces().then(({ others: o, all }) => { others = o; allSpaces = all; if (data && !unmounted) draw(); });
  load();

  return {
    unmount() {
      unmounted = true;
      stopSlices();
      if (editing) { const e = editing; editing = null; e.commit({ reload: false }); }
      compose.stashDraft(input.value, space);
      seq += 1;
      if (manager) manager.close();
      closeComments();
      hotkeys.destroy();
      stopKeys();
      stopLocated();
    },
    onFocus() { load({ quiet: true }); },
  };
}
