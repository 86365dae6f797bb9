// The notes view: the foreground space's notes as a day timeline with a compose box and filters,
// and the trash tab. Every change goes through a native command of the foreground space.
import {
  invokeInSpace, invokeRawInSpace, answerValue, invokeForSpace, foregroundSpace, translate as t, linkifyText, itemImageStrip, getMovePartial,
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
  markBorn, drawInPieces, changeMemo, textDigest, sameDigests,
} from './view-common.js';
import { joinHead, quietReader, planLoad, readKeyedPages, ideaKey } from './cards-logic.js';

// Page-life state of the view.
// Cards drawn at once when the list is drawn (more than a screenful), then per slice (view-common).
const FIRST_CARDS = 30;
const CARDS_PER_SLICE = 40;
// After a save the new card is drawn at once; the lists are read again once saving pauses this long.
const SAVED_RELOAD_MS = 300;
// The first screen of the last drawn notes tab, kept for the life of the window: a reload of the
// page while its space has not changed draws it at once, before the lists arrive.
const FIRST_SCREEN_KEY = 'quorvel.inbox-first-screen';
const LISTS = ['list_ideas', 'list_archived', 'idea_stats', 'list_topics', 'device_identity', 'item_comment_counts'];
// The lists after the two long ones, small whatever the size of the space.
const SMALL_LISTS = LISTS.slice(2);
// The newest notes, read before the whole list ("list_ideas" with a limit): the first screen is
// drawn from them while the long lists are on their way, and after a save they are all that is
// read when they show that the list only grew at its top.
const HEAD_ROWS = 60;
// A view drawn from the head reads the whole lists once it has been left alone this long with its
// window focused, or at once when its list is scrolled within WHOLE_AHEAD_PX of the head's end: the
// whole lists of a large space hold the command thread and the page for a second or more, and a
// save typed meanwhile would wait behind them.
const WHOLE_AFTER_MS = 1000;
// The whole list of notes is read in pages of this many rows.
const IDEA_PAGE_ROWS = 20000;
const WHOLE_AHEAD_PX = 1600;

const state = {
  tab: 'ideas',
  filter: { kind: 'all', topics: [], text: '', time: 'all' },
  scroll: 0,
  // The last drawn load: its tab, filters, day and identity signature, and digests of its answers.
  fingerprint: null,
  digests: null,
};
const memo = changeMemo();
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
  let sending = '';
  let savedReload = null;
  // Notes saved here and drawn before a list answer holds them; a load whose lists were asked
  // after a save holds that note (the calls run one at a time, in order).
  let unconfirmed = [];
  // The seq of a load still waiting for the whole lists, and whether a save (or a focus that found
  // a newer change mark) came meanwhile: the head is read once they are in.
  let wholePending = 0;
  let pendingKey = null; // the change mark that load asked under
  let savedMeanwhile = false;
  let quietBusy = false;
  let quietAgain = false;
  const hotkeys = cardHotkeys();
  const whole = quietReader({
    quietMs: WHOLE_AFTER_MS,
    hasFocus: () => document.hasFocus(),
    read: () => { if (!unmounted && data && data.partial) load({ wholeNow: true }); },
  });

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
  input.addEventListener('input', () => { compose.persistText(input.value, space); grow(); whole.nudge(); });
  input.addEventListener('keydown', (e) => {
    whole.nudge();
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
      sending = text;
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
      const filterBefore = JSON.stringify(state.filter);
      state.filter.text = '';
      if (!tagUsed) state.filter.topics = [];
      if (state.filter.time !== 'all' && state.filter.time !== '1d') state.filter.time = 'all';
      pulseId = id;
      showSaved(id, sending, tagUsed, JSON.stringify(state.filter) !== filterBefore);
      clearTimeout(savedReload);
      savedReload = setTimeout(() => { if (!unmounted) load({ saved: true }); }, SAVED_RELOAD_MS);
    },
  });

  // The saved note's card before the lists are read again: the note as it was sent, born now on
  // this device, with the sole tag it was filed under. When the filters stayed and the note passes
  // them, its card joins the top of the list as it is; otherwise the list is drawn again. The
  // reload that follows replaces it either way.
  function showSaved(id, content, tagUsed, filterChanged) {
    if (!data || state.tab !== 'ideas') { load(); return; }
    const topic = tagUsed && data.topics.find((x) => x.id === tagUsed);
    const note = {
      id, content, created_at: new Date().toISOString(), stage: topic ? 'filed' : 'inbox',
      born_device: data.identity ? data.identity.this_device : null,
      topics: topic ? [{ id: topic.id, title: topic.title, color: topic.color, kind: null }] : [],
    };
    data.ideas = [note, ...data.ideas];
    unconfirmed.push(note);
    if (data.totals) data.totals.ideas += 1;
    state.fingerprint = null;
    const passes = applyFilters([note].filter((n) => passesTime(n, state.filter.time || 'all', createdOf)), state.filter, (n) => n.content, tagsOf).length > 0;
    const top = box.nextElementSibling;
    if (filterChanged || editor || !passes || !top || !top.classList.contains('day')) { draw(); return; }
    const card = noteCard(note, false);
    if (top.dataset.day === localDay(note.created_at)) top.querySelector('.day-label').after(card);
    else top.before(daySection(note, card));
    drawHead();
    markBorn(list, pulseId);
    pulseId = null;
  }
  compose.setLiveReload(() => { if (!unmounted) load(); });

  const stopKeys = viewHotkeys([{ key: 'n', run: () => { if (state.tab === 'ideas') input.focus(); } }]);
  const stopLocated = clearLocatedOnPress(list);
  list.addEventListener('scroll', () => {
    if (data && data.partial && list.scrollHeight - list.scrollTop - list.clientHeight < WHOLE_AHEAD_PX) whole.now();
  }, { passive: true });

  function switchTab(tab) {
    if (state.tab === tab) return;
    closeEditor();
    state.tab = tab;
    load();
  }

  function closeEditor() { if (editor) editor.cancel(); }

  // A quiet load (window focus) first asks whether the space changed at all since the last drawn
  // load and stops there when it did not; when it did, the answers are compared as texts before
  // anything is parsed or drawn. `changed` (the sync side changed the space) skips the mark: the
  // answers are compared all the same. A quiet load and one after this view's own save (`saved`)
  // read the head of the notes first and stop there when the list only grew at its top: the other
  // writers of a mounted view's notes are the capture window, which adds notes, and the sync side,
  // whose changes come with `changed`. A view without the whole lists yet (drawn from the head)
  // reads the head again and leaves the whole lists to `whole` (the quiet reader); `wholeNow` is
  // that reader's own load.
  async function load(how = {}) {
    if (!how.quiet || how.changed || target) return loadNow(how);
    // The window may report one focus twice: a quiet load asked while another runs is one more
    // look at the change mark once that one is done.
    if (quietBusy) { quietAgain = true; return; }
    quietBusy = true;
    try { await loadNow(how); } finally { quietBusy = false; }
    if (quietAgain && !unmounted) { quietAgain = false; load(how); }
  }

  // What planLoad needs to know of the view.
  const loadFacts = () => ({
    target: !!target, loaded: !!data && !data.partial, ideasTab: state.tab === 'ideas', plainFilter: plainFilter(),
    restoring: firstLoad && state.scroll > 0, wholePending: !!wholePending && wholePending === seq, pendingKey,
  });

  async function loadNow(how = {}) {
    const first = planLoad(loadFacts(), how);
    if (first === 'defer') { savedMeanwhile = true; return; }
    // A quiet load that finds nothing changed leaves alone a load still in flight.
    let seen = first === 'look' ? await checkQuietly() : null;
    const looked = first === 'look' ? planLoad(loadFacts(), how, seen) : null;
    if (looked === 'stop') return;
    if (looked === 'defer') { savedMeanwhile = true; return; }
    const quiet = !!how.quiet && !target;
    const my = ++seq;
    const live = () => my === seq && !unmounted;
    let texts;
    let confirmed = [];
    try {
      if (!seen) seen = await memo.check(space);
      if (!live()) return;
      if (!data && !target) showFirstScreen(seen.key);
      const week = { weekStart: weekStart().toISOString() };
      confirmed = unconfirmed.slice();
      // Sent in this order, answered in this order: the small lists and the head come first.
      const small = Promise.all(SMALL_LISTS.map((c) => invokeRawInSpace(c, c === 'idea_stats' ? week : {})));
      const plan = planLoad(loadFacts(), how, seen);
      const head = plan === 'join' || plan === 'head' ? invokeRawInSpace('list_ideas', { limit: HEAD_ROWS }) : null;
      if (plan === 'join') {
        const [headText, smallTexts] = await Promise.all([head, small]);
        if (!live()) return;
        if (joinTop(answerValue(headText), smallTexts, confirmed)) { seen.keep(); return; }
      }
      let headText = null;
      if (plan === 'head') {
        let smallTexts;
        [headText, smallTexts] = await Promise.all([head, small]);
        if (!live()) return;
        const headRows = answerValue(headText);
        // A head shorter than its limit is the whole list of notes: only the trash is still to read.
        if (headRows.length >= HEAD_ROWS) {
          drawHeadOnly(headRows, smallTexts, confirmed);
          seen.keep();
          whole.arm();
          return;
        }
      }
      whole.cancel();
      wholePending = my;
      pendingKey = seen.key;
      const ideas = headText ? { rows: answerValue(headText), digest: textDigest(headText) } : ideaPages(live);
      let long = Promise.all([ideas, invokeRawInSpace('list_archived')]);
      texts = [...await long, ...await small];
      long = null; // nothing else holds the texts once they are parsed
    } catch (e) {
      if (!live()) return;
      wholePending = 0;
      loadFailed(list, t('inbox.loadFailed'), String(e), t('inbox.retry'), load);
      return;
    }
    if (!live()) return;
    wholePending = 0;
    if (savedMeanwhile) {
      savedMeanwhile = false;
      setTimeout(() => { if (!unmounted) load({ saved: true }); }, 0);
    }
    const topics = answerValue(texts[3]);
    const identity = answerValue(texts[4]);
    if (target) {
      state.tab = target.tab;
      if (state.tab === 'ideas') state.filter = { kind: 'all', topics: [], text: '', time: 'all' };
    }
    Object.assign(state.filter, pruneFilter(state.filter, topics));
    const fp = JSON.stringify([state.tab, state.filter, localDay(Date.now()), identitySignature(identity)]);
    const digests = texts.map((x, i) => (i === 0 ? x.digest : textDigest(x)));
    if (quiet && fp === state.fingerprint && sameDigests(digests, state.digests) && !unconfirmed.length) { seen.keep(); return; }
    state.fingerprint = fp;
    state.digests = digests;
    const [ideas, archived, ideaStats, , , counts] = texts.map((x, i) => {
      if (i === 0) return x.rows;
      return i === 3 || i === 4 ? null : answerValue(x);
    });
    // The texts go before the notes are drawn: the parsed lists are all the view needs of them.
    texts = null;
    data = { ideas: withUnconfirmed(ideas, confirmed), loaded: ideas, archived, stats: ideaStats, topics, identity, counts: counts || {} };
    seen.keep();
    draw();
    keepFirstScreen(seen.key);
  }

  // The whole list of notes read in pages ("list_ideas" with a limit, and after the first the key of
  // the last row read), one after another: each call is short, so a save typed meanwhile waits for
  // one page at most, and no answer is too long for the page to take in at once. A note saved on
  // top meanwhile is not in the pages; the save's own load shows it. The rows and a digest of the
  // pages' texts (the texts themselves are not kept).
  async function ideaPages(live) {
    const digests = [];
    const rows = await readKeyedPages({
      pageRows: IDEA_PAGE_ROWS,
      keyOf: ideaKey,
      live,
      async fetchPage(after) {
        const text = await invokeRawInSpace('list_ideas', after ? { limit: IDEA_PAGE_ROWS, after } : { limit: IDEA_PAGE_ROWS });
        digests.push(textDigest(text));
        return answerValue(text);
      },
    });
    return { rows: rows || [], digest: digests.join('+') };
  }

  function plainFilter() {
    const f = state.filter;
    return f.kind === 'all' && !f.topics.length && !f.text && f.time === 'all';
  }

  // The notes of a list answer after the saved ones it cannot hold yet; those it holds are done.
  function withUnconfirmed(ideas, confirmed) {
    unconfirmed = unconfirmed.filter((n) => !confirmed.includes(n));
    if (!unconfirmed.length) return ideas;
    const listed = new Set(ideas.map((n) => n.id));
    return [...unconfirmed.filter((n) => !listed.has(n.id)), ...ideas];
  }

  // The small lists' answers as the view keeps them: [stats, topics, identity, counts].
  const smallValues = (texts) => texts.map((x) => answerValue(x));

  // The first screen from the head of the notes, before the whole lists: no filter bar, and the
  // counts of the tabs only when a kept first screen knew them. Drawn again only when its cards
  // would differ from the drawn head's (a saved card shown before the answer is already there).
  function drawHeadOnly(head, smallTexts, confirmed) {
    const [stats, topics, identity, counts] = smallValues(smallTexts);
    const before = data && data.partial ? data : null;
    const ideas = withUnconfirmed(head, confirmed);
    data = { ideas, archived: [], stats, topics, identity, counts: counts || {}, partial: true, totals: before ? before.totals : null };
    const same = before && ideas.length === before.ideas.length
      && identitySignature(identity) === identitySignature(before.identity)
      && ideas.every((n, i) => sameCard(n, before.ideas[i]) && data.counts[n.id] === before.counts[n.id]);
    if (same) drawHead(); else draw();
  }

  // Whether two notes draw the same card, the time of day aside (a saved note's card shows the
  // page's clock until the list answers).
  const sameCard = (a, b) => a.id === b.id && a.content === b.content && a.born_device === b.born_device
    && JSON.stringify(tagsOf(a)) === JSON.stringify(tagsOf(b));

  // The head joined to the notes of the last whole load when only new notes came before them and
  // no tag those notes show changed; false when the whole lists must be read. A redraw only when
  // the notes differ from the drawn ones (a saved card shown before the answer is already there).
  function joinTop(head, smallTexts, confirmed) {
    const [stats, topics, identity, counts] = smallValues(smallTexts);
    const tagTexts = new Set(topics.map((x) => JSON.stringify(x)));
    if (!data.topics.every((x) => tagTexts.has(JSON.stringify(x)))) return false;
    const joined = joinHead(head, data.loaded, HEAD_ROWS);
    if (!joined) return false;
    const ideas = withUnconfirmed(joined, confirmed);
    const drawnIds = data.ideas.slice(0, ideas.length - data.loaded.length + 1);
    const same = ideas.length === data.ideas.length
      && drawnIds.every((n, i) => n.id === ideas[i].id && n.content === ideas[i].content);
    Object.assign(state.filter, pruneFilter(state.filter, topics));
    state.fingerprint = null;
    state.digests = null;
    const before = data;
    data = { ...before, ideas, loaded: joined, stats, topics, identity, counts: counts || {}, totals: null };
    if (same && identitySignature(identity) === identitySignature(before.identity)) drawHead();
    else draw();
    return true;
  }

  // The mark now, or nothing when the view went away or the call failed (a quiet load then stops).
  async function checkQuietly() {
    try {
      const seen = await memo.check(space);
      return unmounted ? null : seen;
    } catch (_) { return null; }
  }

  function keepFirstScreen(key) {
    const ideas = data.ideas.slice(0, FIRST_CARDS);
    const counts = {};
    for (const n of ideas) if (data.counts[n.id]) counts[n.id] = data.counts[n.id];
    const kept = {
      key, ideas, counts, stats: data.stats, identity: data.identity,
      totals: { ideas: data.ideas.length, archived: data.archived.length },
    };
    try { sessionStorage.setItem(FIRST_SCREEN_KEY, JSON.stringify(kept)); } catch (_) { /* best effort */ }
  }

  // Only the view as a fresh page shows it: the notes tab, no filter, at the top.
  function showFirstScreen(key) {
    const f = state.filter;
    if (state.tab !== 'ideas' || state.scroll > 0 || f.kind !== 'all' || f.topics.length || f.text || f.time !== 'all') return;
    let kept = null;
    try { kept = JSON.parse(sessionStorage.getItem(FIRST_SCREEN_KEY)); } catch (_) { /* none */ }
    if (!kept || kept.key !== key) return;
    data = {
      ideas: kept.ideas, archived: [], stats: kept.stats, topics: [], identity: kept.identity, counts: kept.counts,
      totals: kept.totals, partial: true,
    };
    draw();
  }

  function drawHead() {
    const s = data.stats || {};
    stats.textContent = s.born_inbox > 0
      ? t('inbox.weekStats', { n: s.captured_week, pct: Math.round((s.converted / s.born_inbox) * 100) })
      : t('inbox.weekStatsNoRatio', { n: s.captured_week || 0 });
    const label = (text, n) => (n > 0 ? `${text} ${n}` : text);
    // A first screen without kept counts shows the tabs without them until the whole lists come.
    const totals = data.totals || (data.partial ? {} : { ideas: data.ideas.length, archived: data.archived.length });
    tabIdeas.textContent = label(t('inbox.tabIdeas'), totals.ideas);
    tabTrash.textContent = label(t('inbox.tabTrash'), totals.archived);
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
    const scrollBefore = firstLoad ? state.scroll : list.scrollTop;
    hotkeys.reset();
    stopPieces();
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
    } else if (scrollBefore > 0) {
      // The cards down to the kept position are drawn before it is restored.
      if (pieces) pieces.fill(() => list.scrollHeight >= scrollBefore + list.clientHeight);
      list.scrollTop = scrollBefore;
    }
    target = null;
    firstLoad = false;
    markBorn(list, pulseId);
    pulseId = null;
  }

  function drawIdeas(keepBar) {
    const notes = data.ideas;
    // A first screen (kept or read as the head) has no filter bar: its counts need every note.
    if (notes.length && !keepBar && !data.partial) {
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
    const now = Date.now();
    const inTime = notes.filter((n) => passesTime(n, state.filter.time || 'all', createdOf, now));
    const shown = applyFilters(inTime, state.filter, (n) => n.content, tagsOf);
    if (!shown.length) { list.append(ideasEmpty(notes)); return; }
    let day = null;
    let section = null;
    const put = (n) => {
      const d = localDay(n.created_at);
      const card = noteCard(n, false);
      if (d !== day) {
        day = d;
        section = daySection(n, card);
        list.append(section);
      } else section.append(card);
    };
    // A located note needs its card drawn before draw() ends.
    const wanted = target ? shown.findIndex((n) => n.id === target.id) + 1 : 0;
    drawFirstThenPieces(shown, Math.max(FIRST_CARDS, wanted), put);
  }

  // The first screenful of cards is drawn at once, the rest in pieces (a few while idle, then as
  // the list is scrolled); a redraw or an unmount drops the pieces still to come.
  let pieces = null;
  function stopPieces() { if (pieces) pieces.cancel(); pieces = null; }
  function drawFirstThenPieces(items, first, put) {
    let i = 0;
    for (; i < items.length && i < first; i++) put(items[i]);
    if (i >= items.length) return;
    const step = () => {
      for (const end = Math.min(items.length, i + CARDS_PER_SLICE); i < end; i++) put(items[i]);
      return i < items.length;
    };
    pieces = drawInPieces(step, { watch: [{ scroller: list, step }] });
  }

  // A day of the timeline with its label and its first card.
  function daySection(n, card) {
    const section = el('section', 'day');
    section.dataset.day = localDay(n.created_at);
    section.append(el('h2', 'day-label', dayLabel(n.created_at)), card);
    return section;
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
    const wanted = target ? notes.findIndex((n) => n.id === target.id) + 1 : 0;
    drawFirstThenPieces(notes, Math.max(FIRST_CARDS, wanted), (n) => list.append(noteCard(n, true)));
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
      whole.cancel();
      stopPieces();
      clearTimeout(savedReload);
      state.scroll = list.scrollTop;
      closeEditor();
      compose.stashDraft(input.value, space);
      seq += 1;
      closeComments();
      hotkeys.destroy();
      stopKeys();
      stopLocated();
    },
    onFocus({ changed = false } = {}) {
      if (data && data.partial) whole.arm();
      load({ quiet: true, changed });
    },
  };
}
