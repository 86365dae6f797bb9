// The search view: every item of the foreground space, trash, archive and earlier versions
// included, searched as the user types; a hit opens in the view, tab and mode where it lives.
import { invokeInSpace, invokeRawInSpace, answerValue, translate as t } from './theme-mode.js';
import { absoluteTime, tagChip } from './cards.js';
import { el, button, ensureViewStyles, errorText } from './views-common.js';
import { visibleRange, rowAt, heightOf, pagesWanted } from './hit-window.js';

export const DEBOUNCE_MS = 150;
// The hits are read in pages ("search_notes" with a limit and an offset, beside the count of every
// hit): the first page is what the first screen needs, the others are read as the list is scrolled
// to them. Only the cards on screen and a screen above and below are in the page.
const FIRST_PAGE = 60;
const PAGE = 200;
const ESTIMATED_CARD_PX = 92;

const BADGES = { inbox: 'search.statusIdeas', processed: 'search.statusIdeas', archived: 'search.statusTrash', task: 'search.statusTask', sealed: 'search.statusSealed' };

// The last query lives as long as the page.
let lastQuery = '';

// Text nodes and <mark> elements for `text` with every case-insensitive occurrence of `query`
// marked. Built from text nodes only, so a hit's content can never become markup.
export function highlighted(text, query) {
  const out = [];
  const lower = text.toLowerCase();
  const q = query.toLowerCase();
  let at = 0;
  if (q) {
    for (let i = lower.indexOf(q); i !== -1; i = lower.indexOf(q, at)) {
      if (i > at) out.push(document.createTextNode(text.slice(at, i)));
      out.push(el('mark', '', text.slice(i, i + q.length)));
      at = i + q.length;
    }
  }
  if (at < text.length) out.push(document.createTextNode(text.slice(at)));
  return out;
}

// Where a hit opens: {view, handover} for `navigate`. A trashed hit needs "list_archived" to tell
// a note from a task.
export async function hitTarget(hit, listArchived) {
  switch (hit.status) {
    case 'task': return { view: 'board', handover: { itemId: hit.id, mode: 'board' } };
    case 'sealed': return { view: 'board', handover: { itemId: hit.id, mode: 'sealed' } };
    case 'archived': {
      const notes = await listArchived();
      return notes.some((n) => n.id === hit.id)
        ? { view: 'inbox', handover: { itemId: hit.id, tab: 'archived' } }
        : { view: 'board', handover: { itemId: hit.id, mode: 'trash' } };
    }
    default: return { view: 'inbox', handover: { itemId: hit.id, tab: 'ideas' } };
  }
}

// ctx.navigate(view, handover) switches views; without a host page it is announced as the
// "qv-navigate" window event, so a page that mounts the view alone can follow it.
export function mountSearch(container, ctx = {}) {
  ensureViewStyles();
  const navigate = ctx.navigate || ((view, handover) => window.dispatchEvent(new CustomEvent('qv-navigate', { detail: { view, handover } })));
  const root = el('section', 'qv-view search-view');
  root.dataset.view = 'search';
  const head = el('header', 'view-head drag-region');
  head.append(el('h2', '', t('search.title')));
  const barBox = el('div', 'search-bar');
  const field = el('input', 'search-field');
  field.name = 'q';
  field.type = 'text';
  field.placeholder = t('search.inputPlaceholder');
  const clear = button('search-clear', '✕', () => { reset(); field.focus(); }, t('search.clear'));
  clear.setAttribute('aria-label', t('search.clear'));
  barBox.append(el('span', 'magnifier', '⌕'), field, clear);
  const results = el('div', 'search-results');
  root.append(head, barBox, results);
  container.append(root);

  let timer = null;
  let asked = 0;      // bumps with every search, opening and unmount: older answers are dropped
  let alive = true;
  let drawn = null;   // the drawn search: its query, the first page's answer text and its virtual list

  function idle() {
    dropDrawn();
    const box = el('div', 'state idle');
    box.append(el('h3', '', t('search.idleTitle')), el('p', '', t('search.idleHint')));
    results.replaceChildren(box);
  }

  function failed(e) {
    dropDrawn();
    const box = el('div', 'state failed');
    box.append(el('h3', '', t('search.failed')), el('p', 'error', errorText(e)));
    results.replaceChildren(box);
  }

  function reset() {
    clearTimeout(timer);
    asked += 1;
    dropDrawn();
    field.value = '';
    lastQuery = '';
    clear.hidden = true;
    idle();
  }

  // A quiet run (the view focused again) keeps the drawn cards when the first page's answer is
  // the one they were drawn from.
  async function run({ quiet = false } = {}) {
    clearTimeout(timer);
    const q = field.value.trim();
    lastQuery = field.value;
    const mine = ++asked;
    if (!q) { idle(); return; }
    let text;
    try {
      text = await invokeRawInSpace('search_notes', { query: q, limit: FIRST_PAGE, offset: 0 });
    } catch (e) {
      if (mine === asked && alive) failed(e);
      return;
    }
    if (mine !== asked || !alive) return;
    if (quiet && drawn && drawn.query === q && drawn.text === text) return;
    dropDrawn();
    const first = answerValue(text);
    if (!first.total) {
      const box = el('div', 'state none');
      box.append(el('h3', '', t('search.noMatch')), el('p', '', t('search.noMatchDetail', { q })));
      results.replaceChildren(box);
    } else {
      drawn = { query: q, text, list: hitList(q, first) };
    }
    results.dataset.painted = String(performance.now());
  }

  function dropDrawn() {
    if (drawn) drawn.list.stop();
    drawn = null;
  }

  // The virtual list of one search's hits, drawn from its first page; the other pages are read as
  // their rows come near the screen. A card's height is measured once it is drawn; the rows not
  // yet drawn count an estimate, and the row at the top of the screen keeps its place when the
  // measured heights above it differ from the estimate.
  function hitList(q, first) {
    const total = first.total;
    const hits = new Array(total);
    first.hits.forEach((hit, i) => { hits[i] = hit; });
    const asking = new Set(); // offsets of the pages after the first that were asked for
    const heights = new Float64Array(total).fill(ESTIMATED_CARD_PX);
    const count = el('div', 'match-count', t('search.matchCount', { n: total }));
    const above = el('div', 'hit-space');
    const rows = el('div', 'hit-rows');
    const below = el('div', 'hit-space');
    results.replaceChildren(count, above, rows, below);
    const cards = new Map(); // row -> its card (or the stand-in of a row still being read)
    let gap = null;
    let frame = 0;
    let stopped = false;

    // The pages after the first one hold PAGE rows each from its end on.
    function readPages(from, to) {
      if (to <= FIRST_PAGE) return;
      for (const page of pagesWanted(Math.max(0, from - FIRST_PAGE), to - FIRST_PAGE, PAGE, (at) => asking.has(at))) {
        asking.add(page);
        const at = FIRST_PAGE + page;
        invokeRawInSpace('search_notes', { query: q, limit: PAGE, offset: at }).then((text) => {
          if (stopped || !alive) return;
          answerValue(text).hits.forEach((hit, i) => { if (at + i < total) hits[at + i] = hit; });
          schedule();
        }, () => { asking.delete(page); });
      }
    }

    function draw() {
      frame = 0;
      if (stopped) return;
      const top = Math.max(0, results.getBoundingClientRect().top - above.getBoundingClientRect().top);
      const view = results.clientHeight || window.innerHeight;
      const anchor = rowAt(heights, top);
      const anchorAt = heightOf(heights, 0, anchor);
      const { first: from, end: to, before } = visibleRange(heights, top, view, view);
      readPages(from, to);
      for (const [i, node] of cards) {
        if (i < from || i >= to || (node.classList.contains('hit-pending') && hits[i])) { node.remove(); cards.delete(i); }
      }
      let prev = null;
      for (let i = from; i < to; i++) {
        let node = cards.get(i);
        if (!node) {
          node = hits[i] ? card(hits[i], q) : el('div', 'hit-pending');
          if (!hits[i]) node.style.height = `${heights[i] - gapPx()}px`;
          cards.set(i, node);
          if (prev) prev.after(node); else rows.prepend(node);
        }
        prev = node;
      }
      for (let i = from; i < to; i++) if (hits[i]) heights[i] = cards.get(i).offsetHeight + gapPx();
      above.style.height = `${before}px`;
      below.style.height = `${heightOf(heights, to, total)}px`;
      const moved = heightOf(heights, 0, anchor) - anchorAt;
      if (moved && results.scrollTop > 0) results.scrollTop += moved;
    }

    // The space below each card, read from the first card drawn.
    function gapPx() {
      if (gap !== null) return gap;
      const sample = rows.querySelector('.card.hit');
      if (!sample) return 0;
      gap = parseFloat(getComputedStyle(sample).marginBottom) || 0;
      return gap;
    }

    function schedule() { if (!frame && !stopped) frame = requestAnimationFrame(draw); }
    results.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    draw();
    return {
      stop() {
        stopped = true;
        if (frame) cancelAnimationFrame(frame);
        results.removeEventListener('scroll', schedule);
        window.removeEventListener('resize', schedule);
      },
    };
  }

  function card(hit, q) {
    const c = el('article', 'card hit');
    c.tabIndex = 0;
    c.dataset.id = hit.id;
    c.dataset.status = hit.status;
    const text = el('div', 'hit-text');
    const marked = highlighted(hit.content, q);
    text.append(...marked);
    const meta = el('div', 'hit-meta');
    // The native side answers the current text; without the query in it, an earlier version matched.
    if (!marked.some((n) => n.nodeName === 'MARK')) meta.append(el('span', 'badge in-revision', t('search.inRevision')));
    meta.append(el('span', `badge status-${hit.status}`, t(BADGES[hit.status] || 'search.statusIdeas')));
    for (const title of hit.topics || []) meta.append(tagChip({ title, color: null }));
    meta.append(el('time', '', absoluteTime(hit.created_at)));
    c.append(text, meta);
    const open = () => openHit(hit);
    c.addEventListener('click', open);
    c.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); open(); }
    });
    return c;
  }

  async function openHit(hit) {
    const mine = ++asked;
    let target;
    try {
      target = await hitTarget(hit, () => invokeInSpace('list_archived'));
    } catch (e) {
      if (mine === asked && alive) failed(e);
      return;
    }
    if (mine !== asked || !alive) return;
    navigate(target.view, target.handover);
  }

  field.addEventListener('input', () => {
    clear.hidden = field.value === '';
    clearTimeout(timer);
    timer = setTimeout(run, DEBOUNCE_MS);
  });
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); run(); }
    if (e.key === 'Escape' && field.value !== '') { e.preventDefault(); e.stopPropagation(); reset(); }
  });

  field.value = lastQuery;
  clear.hidden = field.value === '';
  run();
  field.focus();

  return {
    unmount() {
      alive = false;
      asked += 1;
      dropDrawn();
      clearTimeout(timer);
      root.remove();
    },
    onFocus() { field.focus(); run({ quiet: true }); },
  };
}
