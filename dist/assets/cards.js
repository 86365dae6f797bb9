// The widgets the notes view and the task board share: the compose controller, the card menu and
// its shortcuts, the inline-editor closing rule, the filter bar, the tag picker and chips, author
// labels and comment badges, the comment panel and day labels.
import {
  invokeForSpace, foregroundSpace, translate as t, currentLang, saveDraft, loadDraft, clearDraft,
  pendingImages, linkifyText,
} from './theme-mode.js';
import {
  TAG_COLORS, safeColor, dayLabelParts, absoluteTimeText, authorName, tagPills, clickTopic, pickerChoices,
  timeBucket, bucketPasses, passesTime, applyFilters, pruneFilter, soleTag, identitySignature,
} from './cards-logic.js';
import { el } from './view-common.js';

export { TAG_COLORS, safeColor, applyFilters, pruneFilter, soleTag, identitySignature, passesTime };


const inTextField = (target) => target && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName));

// ---- day labels ----
export function dayLabel(ts) {
  const { key, params } = dayLabelParts(ts);
  return t(key, params);
}

export function absoluteTime(ts) { return absoluteTimeText(ts, currentLang()); }

// ---- compose controller ----
export function composeController(draftKey, pictureKey) {
  const stored = loadDraft(draftKey);
  let text = stored ? stored.text : '';
  let space = stored ? stored.space : null;
  let notice = null; // {text, space}
  let liveReload = () => {};
  let restored = false;
  let running = false;
  const imgs = pendingImages({ persistKey: pictureKey });
  const ctl = {
    imgs,
    hasStashedDraft: () => !!text,
    draftText: () => text,
    draftSpace: () => space,
    takeDraftText() { const v = text; text = ''; space = null; return v; },
    stashDraft(v, s) { ctl.persistText(v, s); },
    persistText(v, s) { text = v; space = v ? s : null; saveDraft(draftKey, { text: v, space: s }); },
    // A draft typed in another space is dropped with its pictures.
    discardForeignDraft(s) {
      if (space !== null && space !== s) {
        text = '';
        space = null;
        clearDraft(draftKey);
        imgs.clear();
      }
    },
    restoreImagesOnce() { if (!restored) { restored = true; imgs.restore(); } },
    takeNotice(s) { if (notice && notice.space === s) { const v = notice.text; notice = null; return v; } return null; },
    postNotice(v, s) { notice = { text: v, space: s }; },
    setLiveReload(fn) { liveReload = fn || (() => {}); },
    // d: {space, input, errorEl, liveInputSel, liveErrorSel, command, prepare, showErr, afterCreate,
    //     onSettled, onDeadMount, onSaved, isUnmounted}
    bindSave(d) {
      return async () => {
        if (running) return;
        running = true;
        // A paste still on its way belongs to this entry: it is waited for (its placeholder shows it).
        if (imgs.arriving) await imgs.arrived();
        const sent = d.input.value;
        const prepared = d.prepare(sent);
        if (!prepared) { running = false; return; }
        const batch = imgs.takeBatch();
        const isFg = () => foregroundSpace() === d.space;
        let id;
        try {
          id = await invokeForSpace(d.space, d.command, prepared.payload);
        } catch (e) {
          running = false;
          if (isFg()) imgs.putBack(batch); else imgs.disposeBatch(batch);
          const msg = String(e);
          if (d.errorEl && d.errorEl.isConnected) d.showErr(d.errorEl, msg);
          else if (isFg() && document.querySelector(d.liveErrorSel)) d.showErr(document.querySelector(d.liveErrorSel), msg);
          else { ctl.postNotice(msg, d.space); liveReload(); }
          return;
        }
        const live = isFg() ? document.querySelector(d.liveInputSel) : null;
        if (live && live.value === sent) {
          live.value = '';
          live.style.height = '';
          clearDraft(draftKey);
        }
        if (text === sent && space === d.space) { text = ''; space = null; clearDraft(draftKey); }
        const warnings = [];
        const tagUsed = d.afterCreate ? await d.afterCreate(id, warnings, prepared.soleTag) : null;
        const failed = batch.length ? await imgs.attachBatch(id, batch, d.space) : 0;
        if (d.onSettled) d.onSettled(warnings, failed);
        running = false;
        if (d.isUnmounted && d.isUnmounted()) {
          if (d.onDeadMount) d.onDeadMount(failed);
          if (isFg()) liveReload();
        } else if (d.onSaved) {
          d.onSaved(id, tagUsed, failed);
        }
      };
    },
  };
  return ctl;
}

// ---- card menu and shortcuts ----
let openMenu = null;

function closeMenu() {
  if (!openMenu) return;
  openMenu.el.remove();
  openMenu.detach();
  openMenu = null;
}

function placeMenu(menu, button) {
  const r = button.getBoundingClientRect();
  const m = menu.getBoundingClientRect();
  let left = Math.min(r.right - m.width, innerWidth - m.width - 6);
  left = Math.max(6, left);
  let top = r.bottom + 4;
  if (top + m.height > innerHeight - 6) top = Math.max(6, r.top - 4 - m.height);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
}

function showMenu(entry) {
  closeMenu();
  const menu = el('div', 'card-menu');
  for (const a of entry.actions) {
    const row = el('button', `menu-row${a.danger ? ' danger' : ''}`);
    row.type = 'button';
    const label = el('span', 'menu-label', a.label);
    row.append(label, el('span', 'menu-key', a.key ? a.key.toUpperCase() : ''));
    row.addEventListener('click', (e) => { e.stopPropagation(); runAction(a, label); });
    menu.append(row);
  }
  document.body.append(menu);
  placeMenu(menu, entry.button);
  const detach = closeOnOutside(menu, closeMenu, { ignore: [entry.button] });
  openMenu = { el: menu, entry, detach };
}

async function runAction(a, labelEl) {
  if (a.feedback) {
    const text = await a.feedback();
    if (labelEl) labelEl.textContent = text;
    setTimeout(closeMenu, 900);
    return text;
  }
  closeMenu();
  a.run();
  return null;
}

export function cardHotkeys() {
  const cards = new Map(); // card element → {actions, suspended, button}
  let active = null;
  const setActive = (card) => {
    if (active === card) return;
    if (active) active.classList.remove('is-active');
    active = card;
    if (card) card.classList.add('is-active');
  };
  const onKey = (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey || inTextField(e.target) || e.isComposing) return;
    const live = [...cards.keys()].filter((c) => c.isConnected);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (!live.length) return;
      e.preventDefault();
      const at = live.indexOf(active);
      const next = at < 0 ? (e.key === 'ArrowDown' ? 0 : live.length - 1)
        : Math.max(0, Math.min(live.length - 1, at + (e.key === 'ArrowDown' ? 1 : -1)));
      setActive(live[next]);
      live[next].scrollIntoView({ block: 'nearest' });
      return;
    }
    const entry = active && active.isConnected ? cards.get(active) : null;
    if (!entry || (entry.suspended && entry.suspended())) return;
    if (e.key === '/') { e.preventDefault(); showMenu(entry); return; }
    const a = entry.actions.find((x) => x.key && x.key.toUpperCase() === e.key.toUpperCase());
    if (a && e.key.length === 1) { e.preventDefault(); runAction(a, null); }
  };
  document.addEventListener('keydown', onKey);
  return {
    register(card, actions, suspended = () => false) {
      const entry = { actions, suspended, button: null };
      cards.set(card, entry);
      card.addEventListener('mouseenter', () => { if (!openMenu || openMenu.entry === entry) setActive(card); });
      return {
        menu() {
          const b = el('button', 'card-menu-btn', '⋯');
          b.type = 'button';
          b.title = t('hotkeyMenu.actionsTitle');
          entry.button = b;
          b.addEventListener('click', (e) => {
            e.stopPropagation();
            if (openMenu && openMenu.entry === entry) closeMenu(); else showMenu(entry);
          });
          return b;
        },
      };
    },
    reset() { cards.clear(); setActive(null); closeMenu(); },
    destroy() { cards.clear(); setActive(null); closeMenu(); document.removeEventListener('keydown', onKey); },
  };
}

// Escape, or a press outside the element that is not in a card menu, a picture overlay or the
// comment panel, closes it.
export function closeOnOutside(element, onClose, { ignore = [] } = {}) {
  const onDown = (e) => {
    if (element.contains(e.target) || ignore.some((x) => x && x.contains(e.target))) return;
    if (e.target.closest && e.target.closest('.card-menu, .qv-lightbox, .qv-comments-backdrop')) return;
    onClose();
  };
  const onKey = (e) => { if (e.key === 'Escape') onClose(); };
  document.addEventListener('mousedown', onDown, true);
  document.addEventListener('keydown', onKey);
  return () => {
    document.removeEventListener('mousedown', onDown, true);
    document.removeEventListener('keydown', onKey);
  };
}

export function viewHotkeys(list) {
  const onKey = (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey || inTextField(e.target) || e.key.length !== 1) return;
    const hit = list.find((h) => h.key.toUpperCase() === e.key.toUpperCase());
    if (hit) { e.preventDefault(); hit.run(e); }
  };
  document.addEventListener('keydown', onKey);
  return () => document.removeEventListener('keydown', onKey);
}

// Takes a card out at the end of its transition, or after 260 ms at the latest.
export function removeCard(card, onGone = () => {}) {
  card.classList.add('removing');
  let done = false;
  const finish = () => { if (!done) { done = true; card.remove(); onGone(); } };
  card.addEventListener('transitionend', finish, { once: true });
  setTimeout(finish, 260);
}

// ---- tags ----
export function tagChip(topic, { onRemove = null, removeTitle = '' } = {}) {
  const chip = el('span', 'chip tag');
  chip.append(el('span', 'chip-label', `#${topic.title}`));
  const color = safeColor(topic.color);
  if (color) {
    chip.classList.add('tinted');
    chip.style.setProperty('--tag-color', color);
  }
  if (onRemove) {
    const x = el('button', 'chip-x hit', '×');
    x.type = 'button';
    x.title = removeTitle;
    x.addEventListener('click', (e) => { e.stopPropagation(); onRemove(topic); });
    chip.append(x);
  }
  return chip;
}

// ---- filter bar ----
// state: {kind, topics, text, time}; callbacks.onChange(state) after every change.
export function filterBar({ items, allTopics, tagsOf, createdOf, state, onChange, expanded = new Set() }) {
  const root = el('div', 'filter-bar');
  const draw = () => {
    root.replaceChildren();
    Object.assign(state, pruneFilter(state, allTopics));
    const now = Date.now();
    // time axis: each item's bucket found once
    const buckets = items.map((i) => timeBucket(createdOf(i), now));
    const times = el('div', 'filter-axis time');
    times.append(el('span', 'filter-axis-label', t('filter.timeAxis')));
    for (const [id, key] of [['all', 'filter.all'], ['1d', 'filter.time1d'], ['7d', 'filter.time7d'], ['old', 'filter.timeOld']]) {
      const n = id === 'all' ? items.length : buckets.filter((b) => bucketPasses(b, id)).length;
      times.append(pill(t(key), n, state.time === id, () => { state.time = id; changed(); }));
    }
    root.append(times);
    const inTime = items.filter((_, k) => bucketPasses(buckets[k], state.time || 'all'));
    // kind axis
    const kinds = [...new Set(allTopics.map((x) => x.kind).filter(Boolean))];
    if (kinds.length) {
      const axis = el('div', 'filter-axis kind');
      axis.append(el('span', 'filter-axis-label', t('filter.kindAxis')));
      axis.append(pill(t('filter.allKinds'), inTime.length, state.kind === 'all', () => { state.kind = 'all'; changed(); }));
      for (const k of kinds) {
        const n = inTime.filter((i) => (tagsOf(i) || []).some((x) => x.kind === k)).length;
        axis.append(pill(k, n, state.kind === k, () => { state.kind = k; state.topics = []; changed(); }));
      }
      root.append(axis);
    }
    // tag axis
    const ofKind = state.kind === 'all' ? inTime : inTime.filter((i) => (tagsOf(i) || []).some((x) => x.kind === state.kind));
    const counts = new Map();
    for (const i of ofKind) for (const x of tagsOf(i) || []) counts.set(x.id, (counts.get(x.id) || 0) + 1);
    const tags = el('div', 'filter-axis tags');
    tags.append(pill(t('filter.all'), ofKind.length, !state.topics.length, () => { state.topics = []; changed(); }));
    if (state.kind === 'all') {
      const untagged = ofKind.filter((i) => !(tagsOf(i) || []).length).length;
      tags.append(pill(t('filter.none'), untagged, state.topics.length === 1 && state.topics[0] === 'none',
        () => { state.topics = clickTopic(state.topics, 'none', false); changed(); }));
    }
    for (const p of tagPills(allTopics, counts, { selected: state.topics, expanded, kind: state.kind })) {
      const b = pill(p.label, p.count, state.topics.includes(p.topic.id),
        (e) => { state.topics = clickTopic(state.topics, p.topic.id, e.ctrlKey || e.metaKey); changed(); });
      b.title = t('filter.pillTitle');
      b.dataset.topic = p.topic.id;
      if (p.parent) b.classList.add('child');
      const color = safeColor(p.topic.color);
      if (color) b.style.setProperty('--tag-color', color);
      b.prepend(el('span', 'dot'));
      if (p.kids) {
        const open = expanded.has(p.topic.id);
        const caret = el('span', 'caret', open ? '▾' : '▸');
        caret.title = open ? t('filter.collapseKids') : t('filter.expandKids', { n: p.kids });
        caret.addEventListener('click', (e) => {
          e.stopPropagation();
          if (open) expanded.delete(p.topic.id); else expanded.add(p.topic.id);
          draw();
        });
        b.append(caret);
      }
      tags.append(b);
    }
    root.append(tags);
    // text box
    const box = el('input', 'filter-text');
    box.value = state.text || '';
    let timer = null;
    box.addEventListener('input', () => { clearTimeout(timer); timer = setTimeout(() => { state.text = box.value; onChange(state); }, 150); });
    box.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      if (box.value) { box.value = ''; state.text = ''; onChange(state); } else box.blur();
    });
    root.append(box);
    root.textBox = box;
  };
  const changed = () => { draw(); onChange(state); };
  draw();
  return { root, redraw: (next = {}) => { if (next.items) items = next.items; if (next.allTopics) allTopics = next.allTopics; draw(); } };
}

function pill(label, count, on, onClick) {
  const b = el('button', `pill${on ? ' on' : ''}`);
  b.type = 'button';
  b.append(el('span', 'label', label), el('span', 'count', String(count)));
  b.addEventListener('click', onClick);
  return b;
}

export { timeBucket };

// ---- tag picker ----
export function tagPicker(container, { allTopics, have, onPick, onCreate, keepOpen = false }) {
  const root = el('div', 'tag-picker');
  const input = el('input');
  input.placeholder = t('tagPicker.searchPlaceholder');
  const list = el('div', 'choices');
  root.append(input, list);
  let owned = new Set(have);
  const draw = () => {
    list.replaceChildren();
    const { shown, create } = pickerChoices(allTopics, owned, input.value);
    for (const topic of shown) {
      const c = el('button', 'choice');
      c.type = 'button';
      c.append(tagChip(topic));
      c.addEventListener('click', () => pick(topic));
      list.append(c);
    }
    if (create) {
      const c = el('button', 'choice create', t('tagPicker.create', { name: create }));
      c.type = 'button';
      c.addEventListener('click', () => make(create));
      list.append(c);
    }
    if (!list.children.length) list.append(el('div', 'empty', allTopics.length ? t('tagPicker.allAdded') : t('tagPicker.first')));
  };
  const after = () => {
    if (keepOpen) { input.value = ''; draw(); input.focus(); } else root.remove();
  };
  const pick = async (topic) => { owned.add(topic.id); await onPick(topic); after(); };
  const make = async (name) => { await onCreate(name); after(); };
  input.addEventListener('input', draw);
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    const { exact, create } = pickerChoices(allTopics, owned, input.value);
    if (exact && !owned.has(exact.id)) pick(exact);
    else if (create) make(create);
  });
  draw();
  container.append(root);
  input.focus();
  return {
    root,
    refresh(next) { if (next.allTopics) allTopics = next.allTopics; if (next.have) owned = new Set(next.have); draw(); },
  };
}

// ---- author labels and comment badges ----
// Loaded once per space by the view: {this_device, devices} of "device_identity".
export function authorChip(identity, born) {
  const a = authorName(identity, born);
  if (!a) return null;
  const c = el('span', 'author-chip', t('identity.notedOn', { name: a.name }));
  return c;
}

export function commentAuthor(identity, born) {
  const a = authorName(identity, born, { inComments: true });
  return a ? (a.key ? t(a.key) : a.name) : '';
}

export function commentBadge(count, onOpen) {
  if (!(count > 0)) return null;
  const b = el('button', 'comment-badge', t('comments.badge', { n: count }));
  b.type = 'button';
  b.title = t('comments.badgeTitle');
  b.addEventListener('click', (e) => { e.stopPropagation(); onOpen(); });
  return b;
}

// ---- comment panel ----
let panel = null;

export function closeComments() {
  if (!panel) return;
  panel.close();
}

export function openComments(space, itemId, onChange = () => {}, { identity = null } = {}) {
  closeComments();
  const backdrop = el('div', 'qv-comments-backdrop');
  const box = el('section', 'qv-comments');
  const head = el('header');
  const x = el('button', '', '✕');
  x.type = 'button';
  x.title = t('comments.closeTitle');
  head.append(el('span', 'title', t('comments.title')), x);
  const list = el('div', 'list');
  const more = el('button', 'btn more', t('comments.loadMore'));
  more.type = 'button';
  more.hidden = true;
  const err = el('div', 'err');
  const compose = el('div', 'compose');
  const input = el('textarea');
  input.rows = 2;
  input.placeholder = t('comments.inputPlaceholder');
  const send = el('button', 'btn primary', t('comments.send'));
  send.type = 'button';
  compose.append(input, send);
  box.append(head, list, more, err, compose);
  backdrop.append(box);
  document.body.append(backdrop);
  input.focus();

  const me = { space, itemId, pages: 0, cursor: null, closed: false };
  let sending = false;

  const row = (c) => {
    const r = el('div', 'comment');
    r.dataset.id = c.id;
    r.append(el('div', 'text', ''));
    r.firstChild.append(linkifyText(c.content || ''));
    const foot = el('footer');
    const normal = () => {
      foot.replaceChildren(el('span', 'when', absoluteTime(Date.parse(c.created_at))),
        el('span', 'who', commentAuthor(identity, c.born_device)), el('span', 'grow'));
      const del = el('button', '', t('comments.delete'));
      del.type = 'button';
      del.title = t('comments.deleteTitle');
      del.addEventListener('click', confirm);
      foot.append(del);
    };
    const confirm = () => {
      foot.replaceChildren(el('span', 'grow', t('comments.confirmDestroy')));
      const yes = el('button', 'danger', t('comments.destroy'));
      const no = el('button', '', t('comments.cancel'));
      yes.type = no.type = 'button';
      yes.addEventListener('click', async () => {
        try {
          await invokeForSpace(space, 'delete_item_comment', { id: c.id });
          if (me.closed) return;
          r.remove();
          if (!list.querySelector('.comment')) list.replaceChildren(el('div', 'empty', t('comments.empty')));
          onChange();
        } catch (e) { if (!me.closed) err.textContent = String(e); }
      });
      no.addEventListener('click', normal);
      foot.append(yes, no);
    };
    normal();
    r.append(foot);
    return r;
  };

  const load = async (append) => {
    let page;
    try {
      page = await invokeForSpace(space, 'list_item_comments', { itemId, cursor: append ? me.cursor : null });
    } catch (e) { if (!me.closed) err.textContent = String(e); return; }
    if (me.closed) return;
    err.textContent = '';
    // A comment never changes once written, so a reload keeps the rows it already shows: a
    // delete the user is confirming survives a reload that the view asked for meanwhile.
    const shown = new Map([...list.querySelectorAll('.comment')].map((r) => [r.dataset.id, r]));
    if (!append) { list.replaceChildren(); me.pages = 0; }
    me.pages += 1;
    for (const c of page.rows || []) list.append(shown.get(c.id) || row(c));
    if (!list.querySelector('.comment')) list.replaceChildren(el('div', 'empty', t('comments.empty')));
    me.cursor = page.next_cursor;
    more.hidden = !page.has_more;
  };

  const doSend = async () => {
    const content = input.value.trim();
    if (!content || sending) return;
    sending = true;
    try {
      await invokeForSpace(space, 'add_item_comment', { itemId, content });
      if (me.closed) return;
      input.value = '';
      await load(false);
      onChange();
    } catch (e) { if (!me.closed) err.textContent = String(e); } finally { sending = false; }
  };

  const onKey = (e) => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopImmediatePropagation(); me.close(); }
  };
  me.close = () => {
    if (me.closed) return;
    me.closed = true;
    document.removeEventListener('keydown', onKey, true);
    backdrop.remove();
    if (panel === me) panel = null;
  };
  me.reload = () => load(false);
  document.addEventListener('keydown', onKey, true);
  backdrop.addEventListener('mousedown', (e) => { if (e.target === backdrop) me.close(); });
  x.addEventListener('click', () => me.close());
  more.addEventListener('click', () => load(true));
  send.addEventListener('click', doSend);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); doSend(); }
  });
  panel = me;
  load(false);
  return me;
}

// After the view reloaded its items: the open panel of that space closes when its item is gone,
// else its first page reloads unless the user paged further (the promise of that reload).
export function refreshComments(space, listedIds) {
  if (!panel || panel.space !== space) return;
  if (!listedIds.includes(panel.itemId)) { panel.close(); return; }
  return panel.pages <= 1 ? panel.reload() : undefined;
}

export { TAG_COLORS as palette };
