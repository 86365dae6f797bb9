// The notes view: the foreground space's notes as a day timeline with a compose box and filters,
// and the trash tab. Every change goes through a native command of the foreground space.
import {
  invokeInSpace, invokeForSpace, foregroundSpace, translate as t, linkifyText, itemImageStrip, getMovePartial,
} from './theme-mode.js';
import {
  composeController, cardHotkeys, closeOnOutside, viewHotkeys, removeCard, tagChip, filterBar, tagPicker,
  closeComments, refreshComments, applyFilters, pruneFilter, soleTag, identitySignature, passesTime, dayLabel,
  absoluteTime,
} from './cards.js';
import {
  cardTop, editOnDoubleClick, commentsOpener, authorAndComments, copyActions, movePartialNotice, openMoveForm,
  inlineEditor, editorKeys,
} from './card-parts.js';
import {
  el, button, timeOfDay, weekStart, localDay, otherAliveSpaces, itemLink, emptyState, loadFailed, clearLocatedOnPress,
  markBorn, idleSlices,
} from './view-common.js';

// Page-life state of the view.
// Cards drawn at once when the list is drawn (more than a screenful), then per idle slice.
const FIRST_CARDS = 30;
const CARDS_PER_SLICE = 40;

const state = {
  tab: 'ideas',
  filter: { kind: 'all', topics: [], text: '', time: 'all' },
  scroll: 0,
  fingerprint: null,
};
const compose = composeController('quorvel.inbox-draft', 'quorvel.inbox-images');

const createdOf = (n) => n.created_at;
const tagsOf = (n) => n.topics || [];

export function mountInbox(container, ctx) {
  const space = foregroundSpace();
  const hand = ctx.handOver ? ctx.handOver() : {};
  let target = hand.highlight && hand.highlight.space === space ? { id: hand.highlight.id, tab: hand.notesTab || 'ideas' } : null;
  let seq = 0;
  let unmounted = false;
  let firstLoad = true;
  let data = null;
  let others = [];
  let allSpaces = [];
  let editor = null; // {commit, cancel}
  let redrawPending = false;
  let pulseId = null;
  const hotkeys = cardHotkeys();

  compose.discardForeignDraft(space);
  compose.restoreImagesOnce();

  const root = el('section', 'view inbox-view');
  const head = el('header', 'view-head drag-region');
  const title = el('h1', 'view-title', t('inbox.title'));
  const stats = el('span', 'view-stats');
  head.append(title, stats);
  const tabs = el('div', 'tabs');
  const tabIdeas = button('tab', '', () => switchTab('ideas'));
  const tabTrash = button('tab', '', () => switchTab('archived'));
  tabIdeas.dataset.tab = 'ideas';
  tabTrash.dataset.tab = 'archived';
  tabs.append(tabIdeas, tabTrash);
  const filterSlot = el('div', 'filter-slot');
  const list = el('div', 'list inbox-list');
  root.append(head, tabs, filterSlot, list);
  container.append(root);

  // The compose box lives across redraws so its text, caret and focus stay.
  const box = el('div', 'compose inbox-compose');
  const input = el('textarea', 'compose-input');
  input.id = 'inbox-compose';
  input.rows = 1;
  input.placeholder = t('inbox.composePlaceholder');
  input.value = compose.draftText();
  const addBtn = button('btn primary compose-add', t('inbox.composeAdd'), () => save());
  const composeErr = el('div', 'compose-err');
  const row = el('div', 'compose-row');
  row.append(input, addBtn);
  box.append(row, compose.imgs.root, composeErr);
  const grow = () => { input.style.height = ''; input.style.height = `${input.scrollHeight}px`; };
  input.addEventListener('input', () => { compose.persistText(input.value, space); grow(); });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); save(); }
  });
  compose.imgs.wire(input);

  const save = compose.bindSave({
    space,
    input,
    errorEl: composeErr,
    liveInputSel: '#inbox-compose',
    liveErrorSel: '.inbox-compose .compose-err',
    command: 'capture_note',
    prepare(text) {
      if (!text.trim() && !compose.imgs.count) return null;
      return { payload: { content: text }, soleTag: soleTag(state.filter) };
    },
    showErr(node, msg) { node.textContent = msg; },
    async afterCreate(id, warnings, sole) {
      if (!sole || sole === 'none') return null;
      try {
        await invokeForSpace(space, 'file_note_to_topic', { id, topicId: sole, newTitle: null });
        return sole;
      } catch (_) { warnings.push(t('inbox.savedTagFailed')); return null; }
    },
    onSettled(warnings, failed) {
      if (failed) warnings.push(`${t('inbox.savedImagesFailed', { n: failed })}(可在卡片编辑态重新粘贴)`);
      if (warnings.length) compose.postNotice(warnings.join(';'), space);
    },
    isUnmounted: () => unmounted,
    onSaved(id, tagUsed) {
      state.filter.text = '';
      if (!tagUsed) state.filter.topics = [];
      if (state.filter.time !== 'all' && state.filter.time !== '1d') state.filter.time = 'all';
      pulseId = id;
      load();
    },
  });
  compose.setLiveReload(() => { if (!unmounted) load(); });

  const stopKeys = viewHotkeys([{ key: 'n', run: () => { if (state.tab === 'ideas') input.focus(); } }]);
  const stopLocated = clearLocatedOnPress(list);

  function switchTab(tab) {
    if (state.tab === tab) return;
    closeEditor();
    state.tab = tab;
    load();
  }

  function closeEditor() { if (editor) editor.cancel(); }

  async function load({ quiet = false } = {}) {
    const my = ++seq;
    let answers;
    try {
      answers = await Promise.all([
        invokeInSpace('list_ideas'), invokeInSpace('list_archived'),
        invokeInSpace('idea_stats', { weekStart: weekStart().toISOString() }),
        invokeInSpace('list_topics'), invokeInSpace('device_identity'), invokeInSpace('item_comment_counts'),
      ]);
    } catch (e) {
      if (my !== seq || unmounted) return;
      loadFailed(list, t('inbox.loadFailed'), String(e), t('inbox.retry'), load);
      return;
    }
    if (my !== seq || unmounted) return;
    const [ideas, archived, ideaStats, topics, identity, counts] = answers;
    if (target) {
      state.tab = target.tab;
      if (state.tab === 'ideas') state.filter = { kind: 'all', topics: [], text: '', time: 'all' };
    }
    Object.assign(state.filter, pruneFilter(state.filter, topics));
    const fp = JSON.stringify([state.tab, state.filter, localDay(Date.now()), ideas, archived, ideaStats, topics, counts, identitySignature(identity)]);
    if (quiet && fp === state.fingerprint && !target) return;
    state.fingerprint = fp;
    data = { ideas, archived, stats: ideaStats, topics, identity, counts: counts || {} };
    draw();
  }

  function drawHead() {
    const s = data.stats || {};
    stats.textContent = s.born_inbox > 0
      ? t('inbox.weekStats', { n: s.captured_week, pct: Math.round((s.converted / s.born_inbox) * 100) })
      : t('inbox.weekStatsNoRatio', { n: s.captured_week || 0 });
    const label = (text, n) => (n > 0 ? `${text} ${n}` : text);
    tabIdeas.textContent = label(t('inbox.tabIdeas'), data.ideas.length);
    tabTrash.textContent = label(t('inbox.tabTrash'), data.archived.length);
    tabIdeas.classList.toggle('on', state.tab === 'ideas');
    tabTrash.classList.toggle('on', state.tab === 'archived');
  }

  // keepBar: the filter bar stays (its text box keeps the focus while the user types).
  function draw({ keepBar = false } = {}) {
    // An open editor is never torn down by a redraw; the redraw waits until it closes.
    if (editor) { redrawPending = true; return; }
    redrawPending = false;
    const focused = document.activeElement === input;
    const filterFocused = document.activeElement && document.activeElement.classList.contains('filter-text');
    const caret = [input.selectionStart, input.selectionEnd];
    const scrollBefore = list.scrollTop;
    hotkeys.reset();
    stopSlices();
    drawHead();
    list.replaceChildren();
    if (!keepBar) filterSlot.replaceChildren();
    if (state.tab === 'ideas') drawIdeas(keepBar); else drawTrash();
    if (focused) { input.focus(); input.setSelectionRange(caret[0], caret[1]); }
    const box2 = filterSlot.querySelector('.filter-text');
    if (filterFocused && !keepBar && box2) box2.focus();
    refreshComments(space, [...data.ideas, ...data.archived].map((n) => n.id));
    const hit = target && list.querySelector(`[data-id="${CSS.escape(target.id)}"]`);
    if (hit) {
      hit.classList.add('located');
      hit.scrollIntoView({ block: 'center' });
    } else if (firstLoad) list.scrollTop = state.scroll;
    else list.scrollTop = scrollBefore;
    target = null;
    firstLoad = false;
    markBorn(list, pulseId);
    pulseId = null;
  }

  function drawIdeas(keepBar) {
    const notes = data.ideas;
    if (notes.length && !keepBar) {
      const bar = filterBar({
        items: notes, allTopics: data.topics, tagsOf, createdOf, state: state.filter,
        onChange: () => { state.fingerprint = null; draw({ keepBar: true }); },
      });
      bar.root.textBox.placeholder = t('inbox.filterPlaceholder');
      filterSlot.append(bar.root);
    }
    list.append(box);
    const notice = compose.takeNotice(space);
    composeErr.textContent = notice || '';
    const inTime = notes.filter((n) => passesTime(n, state.filter.time || 'all', createdOf));
    const shown = applyFilters(inTime, state.filter, (n) => n.content, tagsOf);
    if (!shown.length) { list.append(ideasEmpty(notes)); return; }
    let day = null;
    let section = null;
    const put = (n) => {
      const d = localDay(n.created_at);
      if (d !== day) {
        day = d;
        section = el('section', 'day');
        section.append(el('h2', 'day-label', dayLabel(n.created_at)));
        list.append(section);
      }
      section.append(noteCard(n, false));
    };
    // A located note and a restored scroll position need their cards drawn before draw() ends.
    const wanted = target ? shown.findIndex((n) => n.id === target.id) + 1 : 0;
    const upTo = Math.max(FIRST_CARDS, wanted);
    let i = 0;
    for (; i < shown.length && i < upTo; i++) put(shown[i]);
    if (firstLoad && state.scroll > 0) {
      while (i < shown.length && list.scrollHeight < state.scroll + list.clientHeight) {
        for (const end = Math.min(shown.length, i + CARDS_PER_SLICE); i < end; i++) put(shown[i]);
      }
    }
    drawLater(shown, i, put);
  }

  // The cards below the first screenful are drawn in idle slices; a redraw or an unmount drops
  // the slices still to come.
  let slices = null;
  function stopSlices() { if (slices) slices.cancel(); slices = null; }
  function drawLater(items, from, put) {
    let i = from;
    if (i >= items.length) return;
    slices = idleSlices(() => {
      for (const end = Math.min(items.length, i + CARDS_PER_SLICE); i < end; i++) put(items[i]);
      return i < items.length;
    });
  }

  function ideasEmpty(notes) {
    const f = state.filter;
    let titleText;
    let hint;
    if (!notes.length) { titleText = t('inbox.emptyIdeasTitle'); hint = t('inbox.emptyIdeasHint'); }
    else if (f.text && f.text.trim()) { titleText = t('inbox.filterNoMatch', { q: f.text.trim() }); hint = t('inbox.filterNoMatchHint'); }
    else if (f.time && f.time !== 'all' && !f.topics.length && f.kind === 'all') { titleText = t('inbox.filterEmptyTime'); hint = t('inbox.filterEmptyTimeHint'); }
    else {
      const names = f.topics.map((id) => (id === 'none' ? '无标签' : ((data.topics.find((x) => x.id === id) || {}).title || '该标签')));
      titleText = t('inbox.filterEmptyTag', { tag: names.join('、') });
      hint = t('inbox.filterEmptyTagHint');
    }
    return emptyState(titleText, hint);
  }

  function drawTrash() {
    const notes = data.archived;
    if (!notes.length) {
      list.append(emptyState(t('inbox.emptyTrashTitle'), t('inbox.emptyTrashHint')));
      return;
    }
    const bar = el('div', 'trash-bar');
    const msg = el('span', 'trash-note', t('inbox.trashNote'));
    const err = el('span', 'bar-err');
    const empty = button('btn danger trash-empty', t('inbox.emptyTrash'), () => {
      const yes = button('btn danger trash-purge-yes', t('inbox.purgeAll', { n: notes.length }), async () => {
        try { await invokeInSpace('purge_archived'); load(); } catch (e) { err.textContent = String(e); ask.replaceWith(empty); }
      });
      const ask = el('span', 'confirm');
      ask.append(yes, button('btn', t('inbox.cancel'), () => ask.replaceWith(empty)));
      empty.replaceWith(ask);
    });
    bar.append(msg, empty, err);
    list.append(bar);
    for (const n of notes) list.append(noteCard(n, true));
  }

  function afterRemove(card, fromTrash) {
    const from = fromTrash ? data.archived : data.ideas;
    const to = fromTrash ? data.ideas : data.archived;
    const i = from.findIndex((x) => x.id === card.dataset.id);
    if (i >= 0) to.push(...from.splice(i, 1));
    drawHead();
    removeCard(card, () => load());
  }

  function noteCard(n, trash) {
    const card = el('article', 'card note-card');
    card.dataset.id = n.id;
    const body = el('div', 'note-text');
    body.append(linkifyText(n.content, [], { spaceId: space }));
    const meta = el('div', 'card-meta');
    meta.append(el('span', 'card-time', trash ? absoluteTime(n.created_at) : timeOfDay(n.created_at)));
    const comments = commentsOpener(space, n.id, data.identity, load);
    if (!trash) authorAndComments(meta, { identity: data.identity, born: n.born_device, count: data.counts[n.id], openPanel: comments });
    const sole = soleTag(state.filter);
    const chips = el('div', 'card-tags');
    for (const topic of tagsOf(n)) {
      if (topic.id === sole) continue;
      chips.append(tagChip(topic, trash ? {} : {
        removeTitle: t('inbox.removeTagTitle'),
        onRemove: async () => {
          try { await invokeInSpace('remove_note_topic', { id: n.id, topicId: topic.id }); load(); } catch (e) { err.textContent = String(e); }
        },
      }));
    }
    const strip = itemImageStrip(n.id, { spaceId: space });
    const actionsArea = el('div', 'card-actions');
    const err = el('div', 'card-err');
    const partial = trash ? null : getMovePartial(space, n.id);
    if (partial) actionsArea.append(movePartialNotice(partial, t('inbox.movePartialDone'), { space, itemId: n.id, reload: load }));
    const top = cardTop(card, hotkeys, body, trash ? trashActions() : ideaActions(), () => !!card.querySelector('.note-editor'));
    card.append(top, meta, chips, strip, actionsArea, err);
    if (!trash) editOnDoubleClick(card, startEdit);
    return card;

    function copies() {
      return copyActions({
        text: n.content,
        link: () => itemLink(allSpaces, space, n.id),
        labels: {
          copy: t('inbox.actCopy'), copyLink: t('inbox.actCopyLink'), copied: t('inbox.copied'),
          linkCopied: t('inbox.copiedLink'), failed: t('inbox.copyFailed'),
        },
      });
    }

    function ideaActions() {
      const acts = [
        { key: 'e', label: t('inbox.actEdit'), run: startEdit },
        { key: 't', label: t('inbox.actTask'), run: promote },
        { key: 'l', label: t('inbox.actTag'), run: pickTag },
        { key: 'y', label: t('inbox.actComments'), run: comments },
        ...copies(),
      ];
      if (others.length && !partial) acts.push({ key: 'm', label: t('inbox.actMove'), run: startMove });
      acts.push({ key: 'd', label: t('inbox.actDelete'), danger: true, run: archive });
      return acts;
    }

    function trashActions() {
      return [
        { key: 'r', label: t('inbox.actRestore'), run: restore },
        ...copies(),
        { key: 'd', label: t('inbox.deleteForever'), danger: true, run: askPurge },
      ];
    }

    async function run(cmd, args, then) {
      err.textContent = '';
      try { await invokeInSpace(cmd, args); then(); } catch (e) { err.textContent = String(e); }
    }

    function promote() { run('promote_note_to_task', { id: n.id, title: n.content }, () => removeCard(card, () => load())); }
    function archive() { run('archive_note', { id: n.id }, () => afterRemove(card, false)); }
    function restore() { run('restore_note', { id: n.id }, () => afterRemove(card, true)); }

    function askPurge() {
      const ask = el('div', 'confirm');
      ask.append(button('btn', t('inbox.cancel'), () => ask.remove()),
        button('btn danger purge-yes', t('inbox.deleteForever'), () => run('purge_note', { id: n.id }, () => {
          data.archived = data.archived.filter((x) => x.id !== n.id);
          drawHead();
          removeCard(card, () => { if (!data.archived.length) draw(); });
        })));
      actionsArea.replaceChildren(ask);
    }

    async function pickTag() {
      let topics;
      try { topics = await invokeInSpace('list_topics'); } catch (e) { err.textContent = String(e); return; }
      actionsArea.replaceChildren();
      const picker = tagPicker(actionsArea, {
        allTopics: topics,
        have: tagsOf(n).map((x) => x.id),
        onPick: (topic) => run('file_note_to_topic', { id: n.id, topicId: topic.id, newTitle: null }, () => load()),
        onCreate: (name) => run('file_note_to_topic', { id: n.id, topicId: null, newTitle: name }, () => load()),
      });
      const stop = closeOnOutside(picker.root, () => { stop(); picker.root.remove(); });
    }

    function startMove() {
      openMoveForm(actionsArea, {
        label: t('inbox.moveLabel'), cancelText: t('inbox.cancel'), gotItText: t('inbox.moveGotIt'),
        others, itemId: n.id, space,
        onMoved: () => removeCard(card, () => load()),
        onPartial: () => load(),
      });
    }

    async function startEdit() {
      if (editor) await editor.commit();
      if (!card.isConnected) return;
      const { ed, area, begin } = inlineEditor({ className: 'note-editor', space, itemId: n.id, text: n.content, topics: tagsOf(n) });
      const hist = el('div', 'history');
      ed.append(hist);
      top.replaceWith(ed);
      strip.hidden = true;
      begin();
      let saving = false;
      const close = () => {
        stop(); editor = null; ed.replaceWith(top); strip.hidden = false; strip.reload();
        if (redrawPending && !unmounted) draw();
      };
      const commit = async () => {
        const v = area.value;
        if (!v.trim() || v === n.content) { close(); return; }
        if (saving) return;
        saving = true;
        err.textContent = '';
        try {
          await invokeInSpace('edit_note', { id: n.id, content: v });
          close();
          load();
        } catch (e) { err.textContent = String(e); } finally { saving = false; }
      };
      const stop = closeOnOutside(card, () => commit(), {});
      editorKeys(area, commit, close);
      editor = { commit, cancel: close };
      try {
        const versions = await invokeInSpace('list_note_history', { id: n.id });
        if (Array.isArray(versions) && versions.length) {
          const items = el('div', 'history-items');
          items.hidden = true;
          for (const v of versions) {
            const row = el('div', 'history-item');
            row.append(el('div', 'history-at', t('inbox.editedAt', { time: absoluteTime(v.archived_at) })), el('div', 'history-text', v.content));
            items.append(row);
          }
          hist.append(button('btn history-toggle', t('inbox.historyToggle', { n: versions.length }), () => { items.hidden = !items.hidden; }), items);
        }
      } catch (_) { /* the history is optional */ }
    }
  }

  otherAliveSpaces().then(({ others: o, all }) => { others = o; allSpaces = all; if (data && !unmounted) draw(); });
  load();

  return {
    unmount() {
      unmounted = true;
      stopSlices();
      state.scroll = list.scrollTop;
      closeEditor();
      compose.stashDraft(input.value, space);
      seq += 1;
      closeComments();
      hotkeys.destroy();
      stopKeys();
      stopLocated();
    },
    onFocus() { load({ quiet: true }); },
  };
}
