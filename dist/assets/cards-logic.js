// The rules of the card widgets that need no page: colours, day labels, author labels, the filter
// bar's buckets, pills and matching, and the tag picker's choices.

export const TAG_COLORS = [
  ['#c0563f', 'tagColor.ochre'], ['#cc8b3c', 'tagColor.loess'], ['#7f8b3a', 'tagColor.moss'],
  ['#3f8272', 'tagColor.turquoise'], ['#3f7a99', 'tagColor.indigo'], ['#6b5b95', 'tagColor.wisteria'],
  ['#a8577e', 'tagColor.crimson'], ['#7a7166', 'tagColor.inkBrown'],
];

// A colour from another device is used only when it is exactly #RRGGBB; anything else is refused.
export function safeColor(value) {
  return typeof value === 'string' && /^#[0-9a-fA-F]{6}$/.test(value) ? value.toLowerCase() : null;
}

function localDay(ts) {
  const d = new Date(ts);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

// Whole local calendar days from `ts` to `now` (0 = today).
export function daysAgo(ts, now = Date.now()) {
  return Math.round((localDay(now) - localDay(ts)) / 86400000);
}

// {key, params} of the day label of a timestamp.
export function dayLabelParts(ts, now = Date.now()) {
  const ago = daysAgo(ts, now);
  if (ago === 0) return { key: 'tasktime.today', params: {} };
  if (ago === 1) return { key: 'tasktime.yesterday', params: {} };
  if (ago === 2) return { key: 'tasktime.dayBeforeYesterday', params: {} };
  const d = new Date(ts);
  const m = d.getMonth() + 1;
  const day = d.getDate();
  if (d.getFullYear() === new Date(now).getFullYear()) return { key: 'tasktime.monthDay', params: { m, d: day } };
  return { key: 'tasktime.yearMonthDay', params: { y: d.getFullYear(), m, d: day } };
}

export function absoluteTimeText(ts, lang, now = Date.now()) {
  const d = new Date(ts);
  const opts = { month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false };
  if (d.getFullYear() !== new Date(now).getFullYear()) opts.year = 'numeric';
  return new Intl.DateTimeFormat(lang === 'en' ? 'en-US' : 'zh-CN', opts).format(d);
}

// ---- author labels ----
// identity: {this_device, devices: [{device_id, alias}]} of "device_identity".
export function authorName(identity, born, { inComments = false } = {}) {
  if (!born) return inComments ? { key: 'identity.authorUnknown' } : null;
  if (identity && born === identity.this_device) return null;
  const dev = identity && (identity.devices || []).find((d) => d.device_id === born);
  if (dev && dev.alias) return { name: dev.alias };
  return inComments ? { name: born.slice(0, 6) } : null;
}

export function identitySignature(identity) {
  if (!identity) return '';
  const aliases = (identity.devices || []).map((d) => `${d.device_id}=${d.alias || ''}`).sort();
  return `${identity.this_device}|${aliases.join(',')}`;
}

// ---- the filter bar ----

// The local midnights that bound the buckets of `now` (today's, and that of six days before), kept
// for the last `now` asked: a filter bar buckets every item against one moment, and a time at or
// after a local midnight is on that day or later.
let bucketBounds = { now: NaN, today: 0, week: 0 };
function boundsOf(now) {
  if (bucketBounds.now !== now) {
    const d = new Date(now);
    const midnight = (back) => new Date(d.getFullYear(), d.getMonth(), d.getDate() - back).getTime();
    bucketBounds = { now, today: midnight(0), week: midnight(6) };
  }
  return bucketBounds;
}

// '1d' (today or later), '7d' (the six days before) or 'old' (before them, or no valid time).
export function timeBucket(ts, now = Date.now()) {
  const { today, week } = boundsOf(now);
  const at = new Date(ts).getTime();
  if (at >= today) return '1d';
  if (at >= week) return '7d';
  return 'old';
}

// Whether an item of a bucket passes the time filter `time` ('all', '1d', '7d', 'old').
export const bucketPasses = (bucket, time) => time === 'all' || (time === '7d' ? bucket === '1d' || bucket === '7d' : bucket === time);

export function passesTime(item, time, createdOf, now = Date.now()) {
  return time === 'all' || bucketPasses(timeBucket(createdOf(item), now), time);
}

// item → its tags ([{id, kind, ...}]); filter {kind, topics, text}; textOf gives the searchable text.
export function applyFilters(items, filter, textOf, tagsOf) {
  const needle = (filter.text || '').trim().toLowerCase();
  const selected = new Set(filter.topics || []);
  return items.filter((item) => {
    const tags = tagsOf(item) || [];
    if (filter.kind && filter.kind !== 'all' && !tags.some((t) => t.kind === filter.kind)) return false;
    if (selected.size) {
      const hit = tags.length ? tags.some((t) => selected.has(t.id)) : selected.has('none');
      if (!hit) return false;
    }
    if (needle && !String(textOf(item) || '').toLowerCase().includes(needle)) return false;
    return true;
  });
}

// Drops selected tags that are gone, a kind no tag carries, and tags not of the chosen kind.
export function pruneFilter(filter, allTopics) {
  const byId = new Map(allTopics.map((t) => [t.id, t]));
  let kind = filter.kind || 'all';
  if (kind !== 'all' && !allTopics.some((t) => t.kind === kind)) kind = 'all';
  const topics = (filter.topics || []).filter((id) => {
    if (id === 'none') return kind === 'all';
    const t = byId.get(id);
    return t && (kind === 'all' || t.kind === kind);
  });
  return { ...filter, kind, topics };
}

// The view's sole tag: a single selected real tag.
export function soleTag(filter) {
  const real = (filter.topics || []).filter((id) => id !== 'none');
  return filter.topics && filter.topics.length === 1 && real.length === 1 ? real[0] : null;
}

// A click on a tag pill: Ctrl toggles it in a multiple selection (never with "none"); a plain
// click selects it alone, or clears when it was the only one.
export function clickTopic(selected, id, ctrl) {
  if (id === 'all') return [];
  if (id === 'none') return selected.length === 1 && selected[0] === 'none' ? [] : ['none'];
  if (ctrl) {
    const rest = selected.filter((x) => x !== 'none');
    return rest.includes(id) ? rest.filter((x) => x !== id) : [...rest, id];
  }
  return selected.length === 1 && selected[0] === id ? [] : [id];
}

// The tag pills in order: [{topic, label, count, parent, kids}] (kids: number of visible-able
// children of a parent). Children show under a parent that exists and has items of its own.
export function tagPills(allTopics, counts, { selected = [], expanded = new Set(), kind = 'all' } = {}) {
  const sel = new Set(selected);
  const visible = (t) => (counts.get(t.id) || 0) > 0 || sel.has(t.id);
  if (kind !== 'all') {
    return allTopics.filter((t) => t.kind === kind && visible(t))
      .map((t) => ({ topic: t, label: t.title, count: counts.get(t.id) || 0, parent: null, kids: 0 }));
  }
  const byTitle = new Map(allTopics.map((t) => [t.title, t]));
  const parentOf = (t) => {
    const cut = t.title.indexOf('/');
    if (cut <= 0) return null;
    const p = byTitle.get(t.title.slice(0, cut));
    return p && p !== t && visible(p) ? p : null;
  };
  // Each parent's visible children in the order of the tags, found in one pass.
  const kidsOf = new Map();
  for (const k of allTopics) {
    const p = parentOf(k);
    if (!p || !visible(k)) continue;
    if (!kidsOf.has(p)) kidsOf.set(p, []);
    kidsOf.get(p).push(k);
  }
  const out = [];
  for (const t of allTopics) {
    if (parentOf(t) || !visible(t)) continue;
    const kids = kidsOf.get(t) || [];
    out.push({ topic: t, label: t.title, count: counts.get(t.id) || 0, parent: null, kids: kids.length });
    for (const k of kids) {
      if (!expanded.has(t.id) && !sel.has(k.id)) continue;
      out.push({ topic: k, label: k.title.slice(t.title.length + 1), count: counts.get(k.id) || 0, parent: t.id, kids: 0 });
    }
  }
  return out;
}

// The tag picker's choices for a typed name: the tags the item lacks (substring match), and
// whether a "create" choice shows.
export function pickerChoices(allTopics, have, typed) {
  const q = typed.trim().toLowerCase();
  const lacking = allTopics.filter((t) => !have.has(t.id));
  const shown = q ? lacking.filter((t) => t.title.toLowerCase().includes(q)) : lacking;
  const exact = q ? allTopics.find((t) => t.title.toLowerCase() === q) : null;
  return { shown, exact: exact || null, create: q && !exact ? typed.trim() : null };
}

// A list read again as its first `limit` rows (`head`) after changes that only add rows at its
// top, joined to the rest of the list as it was (`old`): the head's rows before the old first row,
// then the old list. null when the head does not show that: the old first row missing, a row of
// the overlap that differs in anything, or a head shorter than the limit (the whole list) that
// ends before the old list does. Rows are compared as JSON texts of the answers.
export function joinHead(head, old, limit) {
  const whole = head.length < limit;
  if (!old.length) return whole ? head : null;
  const at = head.findIndex((row) => row.id === old[0].id);
  if (at < 0) return null;
  const overlap = head.length - at;
  if (whole && overlap !== old.length) return null;
  for (let k = 0; k < overlap; k++) {
    if (k >= old.length || JSON.stringify(head[at + k]) !== JSON.stringify(old[k])) return null;
  }
  return head.slice(0, at).concat(old);
}

// The whole of a long list read in pages by key: each page asks for the rows after the last row
// read (`after` is its key, null for the first page), and a page shorter than `pageRows` is the
// last. A row saved or removed between pages thus neither repeats a row nor hides one; a row read
// twice all the same (its key moved between pages) is kept once, at its first place, as last read.
// fetchPage(after) → the page's rows; keyOf(row) → its key; live() false stops the read (null).
// A listed note's key, as "list_ideas" takes it to start the next page after that note.
export const ideaKey = (n) => [n.created_at, n.rowid];

export async function readKeyedPages({ fetchPage, pageRows, keyOf, live = () => true }) {
  const rows = [];
  const at = new Map(); // id → index in rows
  for (let after = null; ;) {
    const page = await fetchPage(after);
    if (!live()) return null;
    for (const row of page) {
      const k = at.get(row.id);
      if (k === undefined) { at.set(row.id, rows.length); rows.push(row); } else rows[k] = row;
    }
    if (page.length < pageRows) return rows;
    after = keyOf(page[page.length - 1]);
  }
}

// When a view drawn from the head of a long list reads the whole of it: once the view has been left
// alone for `quietMs` while its window has the focus, or at once (`now`, the list scrolled near its
// end). `arm` starts the wait (the head drawn, the window focused again); activity in the view
// (`nudge`: typing, a save) starts an armed wait again; a wait that ends without the focus reads
// nothing until the next `arm`. `cancel` disarms it (the whole list is being read, the view went
// away). A save typed just after the head is drawn is thus never queued behind the long lists.
export function quietReader({ quietMs, hasFocus, read, timers = globalThis }) {
  let armed = false;
  let timer = null;
  const stop = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  const fire = () => {
    timer = null;
    if (armed && hasFocus()) { armed = false; read(); }
  };
  const wait = () => { stop(); timer = timers.setTimeout(fire, quietMs); };
  return {
    arm() { armed = true; wait(); },
    nudge() { if (armed) wait(); },
    now() { if (!armed) return; armed = false; stop(); read(); },
    cancel() { armed = false; stop(); },
    get armed() { return armed; },
  };
}

// The notes view's load decision, in two steps. Before the change mark is read (no `mark`):
// 'defer' (a save while the whole lists of this view are still being read: its head is read once
// they are in), 'look' (a quiet load: read the mark and stop when nothing changed; a failed read
// stops too) or 'mark' (read the mark, then the lists). With the mark read ({unchanged, key}, or
// null when it could not be read): 'stop', 'defer' (a quiet load that finds a change while the
// whole lists are still read: as a save), or the lists to read: 'join' (the head of the notes,
// joined to the drawn whole list when only new notes came before it), 'head' (the head first, its
// first screen drawn before the whole lists are read) or 'whole' (the whole lists).
// state: {target (a note to locate), loaded (the whole lists are drawn), ideasTab, plainFilter,
// restoring (the first load coming back to a scrolled position, which the head may not reach),
// wholePending (a load of this view still reads the whole lists), pendingKey (its mark)}.
// how: {quiet (the window was focused), changed (the sync side changed the space), saved (a
// note was saved here), wholeNow (the quiet reader's own load)}.
export function planLoad(state, how, mark) {
  const look = !!how.quiet && !how.changed && !state.target;
  if (mark === undefined) {
    if (how.saved && state.wholePending) return 'defer';
    return look ? 'look' : 'mark';
  }
  if (look && (!mark || mark.unchanged)) return 'stop';
  // A focus while the whole lists are read: under the same mark they hold every change; under a
  // newer one the change is read once they are in, as a save's is (a head read now would end the
  // pending read, and a join to the lists drawn before it would undo what it was reading).
  if (look && state.wholePending) return mark.key === state.pendingKey ? 'stop' : 'defer';
  // Not for a view coming back to a scrolled position: the head may not reach it.
  const joinable = (!!how.saved || look) && state.loaded;
  const headFirst = !how.wholeNow && !state.target && state.ideasTab && state.plainFilter
    && (joinable || (!state.loaded && !state.restoring));
  if (!headFirst) return 'whole';
  return joinable ? 'join' : 'head';
}
