// The search view: every item of the foreground space, trash, archive and earlier versions
// included, searched as the user types; a hit opens in the view, tab and mode where it lives.
import { invokeInSpace, translate as t } from './theme-mode.js';
import { absoluteTime, tagChip } from './cards.js';
import { el, button, ensureViewStyles, errorText } from './views-common.js';

export const DEBOUNCE_MS = 150;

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

  function idle() {
    const box = el('div', 'state idle');
    box.append(el('h3', '', t('search.idleTitle')), el('p', '', t('search.idleHint')));
    results.replaceChildren(box);
  }

  function failed(e) {
    const box = el('div', 'state failed');
    box.append(el('h3', '', t('search.failed')), el('p', 'error', errorText(e)));
    results.replaceChildren(box);
  }

  function reset() {
    clearTimeout(timer);
    asked += 1;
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
    let hits;
    try {
      hits = await invokeInSpace('search_notes', { query: q });
    } catch (e) {
      if (mine === asked && alive) failed(e);
      return;
    }
    if (mine !== asked || !alive) return;
    if (!hits.length) {
      const box = el('div', 'state none');
      box.append(el('h3', '', t('search.noMatch')), el('p', '', t('search.noMatchDetail', { q })));
      results.replaceChildren(box);
      return;
    }
    results.replaceChildren(el('div', 'match-count', t('search.matchCount', { n: hits.length })),
      ...hits.map((hit) => card(hit, q)));
    results.dataset.painted = String(performance.now());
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
      clearTimeout(timer);
      root.remove();
    },
    onFocus() { field.focus(); run(); },
  };
}
