// The search view: every item of the foreground space, trash, archive and earlier versions
// included, searched as the user types; a hit opens in the view, tab and mode where it lives.
import { invokeInSpace, invokeRawInSpace, answerValue, translate as t } from './theme-mode.js';
import { absoluteTime, tagChip } from './cards.js';
import { el, button, ensureViewStyles, errorText } from './views-common.js';
import { visibleRange, rowAt, heightOf } from './hit-window.js';
import { hitPages, pageStart, pageRows } from './hit-pages.js';

export const DEBOUNCE_MS = 150;
// The hits are read in pages ("search_notes" with a limit and an offset, beside the count of every
// hit and the list's mark): the first page is what the first screen needs, the others are read as
// the list is scrolled to them. Only the cards on screen and a screen above and below are in the page.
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
  let drawn = null;   // the drawn search: its query and its virtual list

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

  async function run() {
    clearTimeout(timer);
    const q = field.value.trim();
    lastQuery = field.value;
    const mine = ++asked;
    if (!q) { idle(); return; }
    const first = await firstPage(q, () => mine === asked);
    if (!first) return;
    dropDrawn();
    if (first.total) drawn = { query: q, list: hitList(q, first) }; else noMatch(q);
    results.dataset.painted = String(performance.now());
  }

  // The drawn query searched again because a page of it showed that its list had changed: the new
  // list takes the drawn one's place. Neither a search typed meanwhile nor an opening is disturbed.
  async function rerun(list) {
    const mine = asked;
    const q = drawn.query;
    const current = () => mine === asked && drawn && drawn.list === list;
    const first = await firstPage(q, current);
    if (!first) return;
    if (first.total) list.replace(first); else { dropDrawn(); noMatch(q); }
    results.dataset.painted = String(performance.now());
  }

  // The first page's answer, or nothing once `current()` no longer holds (a failure is shown).
  async function firstPage(q, current) {
    let text;
    try {
      text = await invokeRawInSpace('search_notes', { query: q, limit: FIRST_PAGE, offset: 0 });
    } catch (e) {
      if (current() && alive) failed(e);
      return null;
    }
    return current() && alive ? answerValue(text) : null;
  }

  function noMatch(q) {
    const box = el('div', 'state none');
    box.append(el('h3', '', t('search.noMatch')), el('p', '', t('search.noMatchDetail', { q })));
    results.replaceChildren(box);
  }

  function dropDrawn() {
    if (drawn) drawn.list.stop();
    drawn = null;
  }

  // The virtual list of one query's hits, drawn from its first page; the other pages are read
  // (hit-pages.js) as their rows come near the screen. A card's height is measured once it is
  // drawn; the rows not yet drawn count an estimate, and the row at the top of the screen keeps
  // its place when the measured heights above it differ from the estimate. A new list of the same
  // query (replace) is drawn once its rows near the screen are in, with the hit that was at the top
  // of the screen in the same place; a focused card is kept (out of sight) while its row is not
  // drawn, so the focus is never lost to a redraw.
  function hitList(q, first) {
    const count = el('div', 'match-count');
    const above = el('div', 'hit-space');
    const rows = el('div', 'hit-rows');
    const below = el('div', 'hit-space');
    results.replaceChildren(count, above, rows, below);
    const cards = new Map(); // row -> its card (or the stand-in of a row still being read)
    let kept = null;         // the focused card whose row is not drawn
    let model = null;        // the drawn list: {total, mark, hits, heights, pages}
    let incoming = null;     // a new list waiting for its rows near the screen
    let range = { from: 0, to: 0 };
    let gap = null;
    let frame = 0;
    let stopped = false;

    function listOf(answer, onRows) {
      const total = answer.total;
      const list = { total, mark: answer.mark, hits: new Array(total), heights: new Float64Array(total).fill(ESTIMATED_CARD_PX) };
      answer.hits.forEach((hit, i) => { list.hits[i] = hit; });
      list.pages = hitPages({
        total, mark: answer.mark, firstSize: FIRST_PAGE, size: PAGE,
        read: (offset, limit) => invokeRawInSpace('search_notes', { query: q, limit, offset }).then(answerValue),
        onPage: (at, hits) => { hits.forEach((hit, i) => { if (at + i < total) list.hits[at + i] = hit; }); onRows(); },
        onDrop: (at, n) => { for (let i = at; i < Math.min(at + n, total); i++) list.hits[i] = undefined; },
        onStale: () => { if (!stopped) rerun(handle); },
      });
      return list;
    }

    function adopt(list) {
      if (model) model.pages.stop();
      model = list;
      count.textContent = t('search.matchCount', { n: list.total });
    }

    // Where the list is scrolled to, in px from its first row.
    const scrolled = () => Math.max(0, results.getBoundingClientRect().top - above.getBoundingClientRect().top);

    function draw() {
      frame = 0;
      if (stopped) return;
      const { hits, heights, total } = model;
      const top = scrolled();
      const view = results.clientHeight || window.innerHeight;
      const anchor = rowAt(heights, top);
      const anchorAt = heightOf(heights, 0, anchor);
      const { first: from, end: to, before } = visibleRange(heights, top, view, view);
      range = { from, to };
      model.pages.want(from, to);
      if (incoming) wantNear(incoming);
      for (const [i, node] of cards) {
        if (i >= from && i < to && (hits[i] ? node.hit : !node.hit)) continue;
        cards.delete(i);
        if (node.hit && node.contains(document.activeElement)) keep(node); else node.remove();
      }
      const focused = document.activeElement;
      let prev = null;
      for (let i = from; i < to; i++) {
        let node = cards.get(i);
        if (!node) {
          node = hits[i] ? cardFor(hits[i]) : el('div', 'hit-pending');
          if (!hits[i]) node.style.height = `${heights[i] - gapPx()}px`;
          cards.set(i, node);
          if (prev) prev.after(node); else rows.prepend(node);
        } else if (node.hit !== hits[i]) {
          fill(node, hits[i], q); // read again: the same card, its text brought up to date
        }
        prev = node;
      }
      // The kept card back in its place was moved there.
      if (focused !== document.activeElement && focused && focused.isConnected) focused.focus({ preventScroll: true });
      for (let i = from; i < to; i++) if (hits[i]) heights[i] = cards.get(i).offsetHeight + gapPx();
      above.style.height = `${before}px`;
      below.style.height = `${heightOf(heights, to, total)}px`;
      const moved = heightOf(heights, 0, anchor) - anchorAt;
      if (moved && results.scrollTop > 0) results.scrollTop += moved;
    }

    // The card of a hit: the kept one when it is that hit's.
    function cardFor(hit) {
      if (!kept || kept.dataset.id !== hit.id) return card(hit, q);
      const node = kept;
      kept = null;
      node.style.cssText = '';
      fill(node, hit, q);
      return node;
    }

    // Out of the flow and out of sight where it is (a node moved in the page loses the focus): it
    // keeps the focus and the keys.
    function keep(node) {
      if (kept && kept !== node) kept.remove();
      kept = node;
      node.style.cssText = 'position: absolute; top: 0; left: -99999px;';
    }

    // The new list takes the place of the drawn one once the rows near the screen are in: the hit
    // at the top of the screen is looked for a page around its row and kept at the same height.
    function commit() {
      const top = scrolled();
      const row = rowAt(model.heights, top);
      // A list read from its top stays at its top, where new hits come in.
      const id = top > 0 && model.hits[row] && model.hits[row].id;
      const dy = top > 0 ? top - heightOf(model.heights, 0, row) : 0;
      const list = incoming;
      incoming = null;
      let at = top > 0 ? Math.min(row, list.total - 1) : 0;
      for (let i = Math.max(0, row - PAGE); id && i < Math.min(list.total, row + PAGE); i++) {
        if (list.hits[i] && list.hits[i].id === id) { at = i; break; }
      }
      adopt(list);
      for (const node of cards.values()) {
        if (node.hit && node.contains(document.activeElement)) keep(node); else node.remove();
      }
      cards.clear();
      above.style.height = `${heightOf(list.heights, 0, at)}px`;
      below.style.height = `${heightOf(list.heights, at, list.total)}px`;
      results.scrollTop += heightOf(list.heights, 0, at) + dy - scrolled();
      draw();
      results.dataset.painted = String(performance.now());
    }

    // The rows near the screen, in a list that may be shorter than the drawn one.
    const within = (list) => {
      const to = Math.min(range.to, list.total);
      return { from: Math.max(0, Math.min(range.from, to - Math.max(1, range.to - range.from))), to };
    };
    const wantNear = (list) => { const { from, to } = within(list); list.pages.want(from, to); };
    const ready = (list) => {
      const { from, to } = within(list);
      for (let at = pageStart(from, FIRST_PAGE, PAGE); at < to; at += pageRows(at, FIRST_PAGE, PAGE)) {
        if (!list.pages.has(at)) return false;
      }
      return true;
    };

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
    adopt(listOf(first, schedule));
    draw();
    const handle = {
      // An answer of the first page again: the same list takes its rows, another one replaces it.
      replace(answer) {
        if (answer.total === model.total && answer.mark === model.mark) {
          answer.hits.forEach((hit, i) => { model.hits[i] = hit; });
          schedule();
          return;
        }
        if (incoming) incoming.pages.stop();
        model.pages.stop();
        const list = listOf(answer, () => { if (incoming === list && ready(list)) commit(); else if (model === list) schedule(); });
        incoming = list;
        if (ready(list)) commit(); else wantNear(list);
      },
      // The space changed: the rows near the screen are read again.
      refresh() { (incoming || model).pages.refresh(); },
      stop() {
        stopped = true;
        model.pages.stop();
        if (incoming) incoming.pages.stop();
        if (frame) cancelAnimationFrame(frame);
        results.removeEventListener('scroll', schedule);
        window.removeEventListener('resize', schedule);
      },
    };
    return handle;
  }

  function card(hit, q) {
    const c = el('article', 'card hit');
    c.tabIndex = 0;
    fill(c, hit, q);
    const open = () => openHit(c.hit);
    c.addEventListener('click', open);
    c.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); open(); }
    });
    return c;
  }

  // A card's content, drawn again in place when its hit was read again and differs.
  function fill(c, hit, q) {
    const same = c.hit && JSON.stringify(c.hit) === JSON.stringify(hit);
    c.hit = hit;
    if (same) return;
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
    c.replaceChildren(text, meta);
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
    // A change synced in reads the drawn rows again and leaves the keyboard focus where it is; the
    // window focused again also focuses the field.
    onFocus({ changed = false } = {}) {
      if (!changed) field.focus();
      if (drawn && drawn.query === field.value.trim()) drawn.list.refresh(); else run();
    },
  };
}
