// Pieces the notes view and the task board share beyond the card widgets: the element helper,
// time of day, the week's Monday, the deep link of an item and the move-to-space form.
import {
  translate as t, listSpaces, spaceDisplayNames, foregroundSpace, invokeForSpace, invokeInSpace, moveOutcomeText,
  setMovePartial, bottomToast, copyText,
} from './theme-mode.js';
import { deepLinkFor } from './notebook-logic.js';

export const el = (tag, className, text) => {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text != null) e.textContent = text;
  return e;
};

export function button(className, text, onClick) {
  const b = el('button', className, text);
  b.type = 'button';
  if (onClick) b.addEventListener('click', (e) => { e.stopPropagation(); onClick(e); });
  return b;
}

const pad = (n) => String(n).padStart(2, '0');

export function timeOfDay(ts) {
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? '' : `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// Monday 00:00 local time of the week holding `now`.
export function weekStart(now = new Date()) {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d;
}

export function localDay(ts) {
  const d = new Date(ts);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function todayText(now = new Date()) { return localDay(now); }

// The spaces other than the foreground one that are alive, with display names; [] on failure.
export async function otherAliveSpaces() {
  let list;
  try { list = await listSpaces(); } catch (_) { return { others: [], all: [] }; }
  const names = spaceDisplayNames(list);
  return {
    all: list,
    others: list.filter((s) => s.alive && s.id !== foregroundSpace()).map((s) => ({ ...s, label: names.get(s.id) })),
  };
}

// The deep link of an item: an `acc` link in a space bound to an account, else a `space` link.
export function itemLink(allSpaces, space, itemId) {
  const s = (allSpaces || []).find((x) => x.id === space);
  const acc = s && s.status && s.status.account_id;
  return deepLinkFor(acc ? { acc, item: itemId } : { space, item: itemId });
}

export async function copyWithToast(text, okText, failText, anchor) {
  let shown;
  try { await copyText(text); shown = okText; } catch (_) { shown = failText; }
  bottomToast(shown, 1400);
  return shown;
}

// The inline move form. onMoved runs after "moved"; onPartial(text) after a copy that left the
// source in place (the caller offers "got it").
export function moveForm({ label, cancelText, gotItText, others, itemId, space, onCancel, onMoved, onPartial }) {
  const form = el('div', 'move-form');
  form.append(el('div', 'move-label', label));
  const chips = el('div', 'move-chips');
  const msg = el('div', 'move-msg');
  let busy = false;
  for (const s of others) {
    const chip = button('chip move-chip', s.label, async () => {
      if (busy) return;
      busy = true;
      for (const c of chips.children) c.disabled = true;
      msg.textContent = '';
      let res;
      try {
        res = await invokeForSpace(space, 'move_item_to_space', { targetSpaceId: s.id, itemId });
      } catch (e) {
        msg.textContent = String(e);
        busy = false;
        for (const c of chips.children) c.disabled = false;
        return;
      }
      const text = moveOutcomeText(res, s.label);
      if (res && res.outcome === 'moved') { bottomToast(text); onMoved(); return; }
      msg.textContent = text;
      if (res && (res.outcome === 'copied_but_source_kept' || res.outcome === 'copied_but_source_unconfirmed')) {
        setMovePartial(space, itemId, text);
        chips.replaceChildren();
        cancel.replaceWith(button('btn move-gotit', gotItText, onPartial));
        return;
      }
      busy = false;
      for (const c of chips.children) c.disabled = false;
    });
    chip.dataset.space = s.id;
    chips.append(chip);
  }
  const cancel = button('btn move-cancel', cancelText, onCancel);
  form.append(chips, cancel, msg);
  return form;
}

// Without requestIdleCallback (WebKitGTK has none) the next turn is the next task: the run loop
// paints and handles input between tasks.
const whenIdle = (fn) => (window.requestIdleCallback ? requestIdleCallback(fn, { timeout: 200 }) : setTimeout(fn, 0));
// How long one turn of slices may hold the page before it lets the browser paint and take input.
const TURN_MS = 12;
// Slices drawn while the page is idle after the first screenful; what is left waits for the scroll.
const IDLE_SLICES = 15;
// How far below the visible end of a scroller its drawn cards reach while the user scrolls.
const AHEAD_PX = 1600;
// At most this many slices per frame while catching up with a scroll (a jump to the very end).
const SLICES_PER_FRAME = 25;

// Drawing that goes on after the first screenful, so that a long list costs what is on screen, not
// what is below it. `step()` draws one slice and answers whether more is left. While the page is
// idle, up to `idleSlices` slices run in turns of about TURN_MS; after that, a slice is drawn only
// when the end of a watched scroller comes within AHEAD_PX of its visible bottom (a scroll, a
// resize): `watch` pairs each scroller with the step that grows it (the list itself, or one column).
// cancel() drops what is left (a redraw, an unmount); finish() draws it all now (a drag or a move
// needs every card of its column); fill(enough) draws until enough() holds.
export function drawInPieces(step, { watch = [], idleSlices = IDLE_SLICES } = {}) {
  let live = true;
  let idleLeft = idleSlices;
  let framed = false;
  const idle = () => {
    const start = performance.now();
    while (live && idleLeft > 0 && performance.now() - start < TURN_MS) {
      idleLeft -= 1;
      if (!step()) live = false;
    }
    if (live && idleLeft > 0) whenIdle(idle);
  };
  const nearEnd = (e) => e.isConnected && e.clientHeight > 0 && e.scrollHeight - e.scrollTop - e.clientHeight < AHEAD_PX;
  const catchUp = () => {
    framed = false;
    for (const w of watch) {
      for (let n = 0; live && n < SLICES_PER_FRAME && nearEnd(w.scroller); n++) if (!w.step()) break;
    }
  };
  const onScroll = () => {
    if (framed || !live) return;
    framed = true;
    requestAnimationFrame(catchUp);
  };
  for (const w of watch) w.scroller.addEventListener('scroll', onScroll, { passive: true });
  window.addEventListener('resize', onScroll);
  const stop = () => {
    live = false;
    for (const w of watch) w.scroller.removeEventListener('scroll', onScroll);
    window.removeEventListener('resize', onScroll);
  };
  whenIdle(idle);
  return {
    cancel: stop,
    finish() { while (live && step()); stop(); },
    fill(enough) { while (live && !enough() && step()); },
  };
}

// ---- quiet reloads ----
// What a view remembers of its last drawn load: the space's change mark (it moves with every write
// to the space's database) and the local day. A quiet reload (window focus) asks for the mark first
// and fetches nothing when neither moved.
export function changeMemo() {
  let drawn = null;
  return {
    // The mark of the foreground space now (asked before the lists, so a change made while they are
    // read moves it for the next check) and whether it equals the last drawn one.
    // `key` names the data of that moment (space, mark and day) for as long as the process lives.
    async check(space) {
      const key = `${space}\n${await invokeInSpace('space_change_mark')}\n${localDay(Date.now())}`;
      return { key, unchanged: key === drawn, keep() { drawn = key; } };
    },
    forget() { drawn = null; },
  };
}

// A view keeps digests of its last answer texts (invokeRaw), not the texts.
export { textDigest, sameDigests } from './text-digest.js';

// ---- view shells ----
// The empty state of a list: a title over a hint.
export function emptyState(title, hint) {
  const e = el('div', 'empty-state');
  e.append(el('div', 'empty-title', title), el('div', 'empty-hint', hint));
  return e;
}

// What a view shows when its first answers failed: the failure, the error and a retry button.
export function loadFailed(root, failedText, error, retryText, retry) {
  root.replaceChildren(el('div', 'load-failed', failedText), el('div', 'load-error', error),
    button('btn', retryText, () => retry()));
}

// The next press anywhere takes the "located" mark off the cards in `root`; the stop function.
export function clearLocatedOnPress(root) {
  const onPress = () => { for (const c of root.querySelectorAll('.located')) c.classList.remove('located'); };
  document.addEventListener('mousedown', onPress, true);
  document.addEventListener('keydown', onPress, true);
  return () => {
    document.removeEventListener('mousedown', onPress, true);
    document.removeEventListener('keydown', onPress, true);
  };
}

// Marks a just-created item's card so that it plays its arrival.
export function markBorn(root, id) {
  const c = id && root.querySelector(`[data-id="${CSS.escape(id)}"]`);
  if (c) c.classList.add('born');
}
