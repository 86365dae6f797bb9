import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load } from './setup.mjs';

const cap = await load('capture-logic.js');
const cards = await load('cards-logic.js');

test('slash command lines and their matches', () => {
  const cases = [['/ta', 'ta'], ['/TAG 家庭', 'tag'], ['/task\t明天', 'task'], ['/tag家', null], ['x /tag', null], ['/', null],
    ['/ta\n第二行', 'ta']];
  for (const [text, want] of cases) assert.equal(cap.commandWord(text), want, text);
  assert.deepEqual(cap.matchingCommands('ta').map((c) => c.id), ['task', 'tag']);
  assert.deepEqual(cap.matchingCommands('').map((c) => c.id), ['task', 'tag']);
  assert.deepEqual(cap.matchingCommands('', { spaces: 2 }).map((c) => c.id), ['space', 'task', 'tag']);
  assert.deepEqual(cap.matchingCommands('x'), []);
});

test('running a command rewrites the first line', () => {
  const tag = cap.COMMANDS.find((c) => c.id === 'tag');
  const task = cap.COMMANDS.find((c) => c.id === 'task');
  assert.deepEqual(cap.applyCommand('/tag  家庭 ', tag), { text: '', arg: '家庭' });
  assert.deepEqual(cap.applyCommand('/tag 家庭\n买菜', tag), { text: '买菜', arg: '家庭' });
  assert.deepEqual(cap.applyCommand('/task \t写周报\n细节', task), { text: '写周报\n细节', arg: null });
  assert.deepEqual(cap.applyCommand('/task', task), { text: '', arg: null });
});

test('the window height follows the slip and clamps at 110 and 460', () => {
  assert.deepEqual(cap.fitHeights(20, 72), { area: 72, scroll: false, win: 134 });
  assert.deepEqual(cap.fitHeights(0, 40), { area: 40, scroll: false, win: 110 });
  assert.deepEqual(cap.fitHeights(100, 900), { area: 318, scroll: true, win: 460 });
  assert.deepEqual(cap.fitHeights(500, 50), { area: 0, scroll: true, win: 460 });
  assert.deepEqual(cap.previewSize(2000, 100, { width: 1000, height: 800 }), { width: 920, height: 320 });
  assert.deepEqual(cap.previewSize(null, null, null), { width: 600, height: 400 });
  assert.deepEqual(cap.previewSize(5000, 5000, null), { width: 1280, height: 880 });
});

test('stored chips: note mode without tags is not stored, bad JSON reads as a note', () => {
  assert.equal(cap.storedMods({ mode: 'idea', tags: [] }), null);
  assert.equal(cap.storedMods({ mode: 'idea', tags: ['a'] }), '{"mode":"idea","tags":["a"]}');
  assert.deepEqual(cap.parseMods('{"mode":"task","tags":["a","a",3,""]}'), { mode: 'task', tags: ['a'] });
  assert.deepEqual(cap.parseMods('nope'), { mode: 'idea', tags: [] });
  assert.deepEqual(cap.parseMods(null), { mode: 'idea', tags: [] });
});

test('a save clears only the text it took', () => {
  const cases = [['买牛奶', '买牛奶', ''], ['买牛奶和鸡蛋', '买牛奶', '和鸡蛋'], ['改过的牛奶', '买牛奶', '改过的牛奶'], ['', '买牛奶', '']];
  for (const [now, taken, want] of cases) assert.equal(cap.textLeftAfterSave(now, taken), want, now);
});

test('colours from other devices are used only as #RRGGBB', () => {
  for (const bad of ['red', 'red;background:url(x)', '#fff', '#12345g', '#1234567', ' #123456', null, 7]) {
    assert.equal(cards.safeColor(bad), null, String(bad));
  }
  assert.equal(cards.safeColor('#C0563F'), '#c0563f');
  assert.equal(cards.TAG_COLORS.length, 8);
});

test('day labels count local calendar days', () => {
  const now = new Date(2026, 11, 15, 0, 30).getTime();
  const at = (y, m, d, h = 12) => new Date(y, m, d, h).getTime();
  const label = (ts) => { const p = cards.dayLabelParts(ts, now); return [p.key.split('.')[1], p.params]; };
  assert.deepEqual(label(at(2026, 11, 15, 0)), ['today', {}]);
  assert.deepEqual(label(at(2026, 11, 14, 23)), ['yesterday', {}]);
  assert.deepEqual(label(at(2026, 11, 13)), ['dayBeforeYesterday', {}]);
  assert.deepEqual(label(at(2026, 0, 2)), ['monthDay', { m: 1, d: 2 }]);
  assert.deepEqual(label(at(2025, 11, 31)), ['yearMonthDay', { y: 2025, m: 12, d: 31 }]);
  assert.equal(cards.timeBucket(at(2026, 11, 9), now), '7d');
  assert.equal(cards.timeBucket(at(2026, 11, 8), now), 'old');
});

test('author labels', () => {
  const id = { this_device: 'me', devices: [{ device_id: 'abcdef123', alias: '书房' }, { device_id: 'zzzzzz999', alias: null }] };
  assert.equal(cards.authorName(id, 'me'), null);
  assert.deepEqual(cards.authorName(id, 'abcdef123'), { name: '书房' });
  assert.equal(cards.authorName(id, 'zzzzzz999'), null);
  assert.deepEqual(cards.authorName(id, 'zzzzzz999', { inComments: true }), { name: 'zzzzzz' });
  assert.deepEqual(cards.authorName(id, null, { inComments: true }), { key: 'identity.authorUnknown' });
  assert.notEqual(cards.identitySignature(id), cards.identitySignature({ ...id, devices: [{ device_id: 'abcdef123', alias: '客厅' }] }));
});

const T = (id, title, kind = null) => ({ id, title, kind });

test('tag pills group children under a parent that has items of its own', () => {
  const topics = [T('w', '工作'), T('r', '工作/周报'), T('h', '家')];
  const pills = (counts, opts) => cards.tagPills(topics, new Map(Object.entries(counts)), opts)
    .map((p) => `${p.parent ? '  ' : ''}${p.label}:${p.count}${p.kids ? `+${p.kids}` : ''}`);
  assert.deepEqual(pills({ w: 2, r: 1, h: 1 }), ['工作:2+1', '家:1']);
  assert.deepEqual(pills({ w: 2, r: 1 }, { expanded: new Set(['w']) }), ['工作:2+1', '  周报:1']);
  assert.deepEqual(pills({ w: 2, r: 1 }, { selected: ['r'] }), ['工作:2+1', '  周报:1']);
  // A parent without items of its own is left out; its child shows with its full title.
  assert.deepEqual(pills({ r: 1 }), ['工作/周报:1']);
  assert.deepEqual(pills({ h: 0 }, { selected: ['h'] }), ['家:0']);
  // Children keep the order of the tags under their parent, wherever they stand among the tags.
  const mixed = [T('a', 'A'), T('ax', 'A/x'), T('b', 'B'), T('ay', 'A/y'), T('bz', 'B/z')];
  assert.deepEqual(cards.tagPills(mixed, new Map(mixed.map((x) => [x.id, 1])), { expanded: new Set(['a', 'b']) })
    .map((p) => `${p.label}${p.kids ? `+${p.kids}` : ''}`), ['A+2', 'x', 'y', 'B+1', 'z']);
});

test('time buckets count local calendar days across daylight-saving changes', () => {
  const zone = process.env.TZ;
  process.env.TZ = 'Europe/Berlin';
  try {
    // The rule in whole local days: today or later, the six days before, or older.
    const byDays = (ts, now) => { const ago = cards.daysAgo(ts, now); return ago <= 0 ? '1d' : ago <= 6 ? '7d' : 'old'; };
    const hour = 3600000;
    for (const [y, m, d] of [[2026, 2, 29], [2026, 9, 25], [2026, 11, 15]]) {
      for (const nowHour of [0, 1, 2, 3, 12, 23]) {
        const now = new Date(y, m, d, nowHour, 30).getTime();
        for (let ts = now - 10 * 24 * hour; ts <= now + 2 * 24 * hour; ts += hour / 2) {
          assert.equal(cards.timeBucket(new Date(ts).toISOString(), now), byDays(ts, now), new Date(ts).toString());
        }
      }
    }
    assert.equal(cards.timeBucket('not a time'), 'old');
    assert.deepEqual(['all', '1d', '7d', 'old'].map((f) => cards.bucketPasses('1d', f)), [true, true, true, false]);
  } finally {
    if (zone === undefined) delete process.env.TZ; else process.env.TZ = zone;
  }
});

test('tag clicks and filters', () => {
  assert.deepEqual(cards.clickTopic([], 'a', false), ['a']);
  assert.deepEqual(cards.clickTopic(['a'], 'a', false), []);
  assert.deepEqual(cards.clickTopic(['a'], 'b', true), ['a', 'b']);
  assert.deepEqual(cards.clickTopic(['none'], 'b', true), ['b']);
  assert.deepEqual(cards.clickTopic(['a', 'b'], 'none', false), ['none']);
  assert.deepEqual(cards.clickTopic(['none'], 'none', false), []);
  const tags = { a: T('a', 'A', 'person'), b: T('b', 'B') };
  const items = [{ text: 'Alpha', tags: [tags.a] }, { text: 'beta', tags: [tags.b] }, { text: 'gamma', tags: [] }];
  const run = (f) => cards.applyFilters(items, { kind: 'all', topics: [], text: '', ...f }, (i) => i.text, (i) => i.tags).map((i) => i.text);
  assert.deepEqual(run({ topics: ['a', 'b'] }), ['Alpha', 'beta']);
  assert.deepEqual(run({ topics: ['none'] }), ['gamma']);
  assert.deepEqual(run({ kind: 'person' }), ['Alpha']);
  assert.deepEqual(run({ text: 'ALP' }), ['Alpha']);
  const pruned = cards.pruneFilter({ kind: 'gone', topics: ['a', 'x', 'none'], text: '' }, Object.values(tags));
  assert.deepEqual(pruned, { kind: 'all', topics: ['a', 'none'], text: '' });
  assert.deepEqual(cards.pruneFilter({ kind: 'person', topics: ['a', 'b'] }, Object.values(tags)).topics, ['a']);
  assert.equal(cards.soleTag({ topics: ['a'] }), 'a');
  assert.equal(cards.soleTag({ topics: ['none'] }), null);
  assert.equal(cards.soleTag({ topics: ['a', 'b'] }), null);
});

test('tag picker choices', () => {
  const all = [T('1', '家庭'), T('2', 'Work'), T('3', 'workshop')];
  const c = cards.pickerChoices(all, new Set(['3']), 'WORK');
  assert.deepEqual([c.shown.map((t) => t.id), c.exact.id, c.create], [['2'], '2', null]);
  const n = cards.pickerChoices(all, new Set(), ' 新 ');
  assert.deepEqual([n.shown, n.exact, n.create], [[], null, '新']);
  assert.equal(cards.pickerChoices(all, new Set(), '').create, null);
});

test('a head read after a save joins the old list only when the list grew at its top', () => {
  const row = (id, content = id) => ({ id, content, topics: [] });
  const old = ['c', 'b', 'a'].map((id) => row(id));
  const ids = (list) => (list ? list.map((n) => n.id) : null);
  const cases = [
    // [head, limit, joined ids or null]
    [['e', 'd', 'c', 'b', 'a'].map((id) => row(id)), 10, ['e', 'd', 'c', 'b', 'a']], // the whole list, two new
    [['d', 'c', 'b'].map((id) => row(id)), 3, ['d', 'c', 'b', 'a']], // a full head: the rest as it was
    [['d', 'c'].map((id) => row(id)), 2, ['d', 'c', 'b', 'a']],
    [[row('c'), row('b'), row('a')], 10, ['c', 'b', 'a']], // nothing new
    [[row('d'), row('c'), row('a')], 10, null], // b went away
    [[row('d'), row('c'), row('b')], 10, null], // a went away at the end of a whole list
    [[row('d'), row('c', 'edited'), row('b')], 3, null], // an old row changed
    [[row('d'), row('b'), row('a')], 3, null], // the old first row is gone
    [[row('e'), row('d')], 2, null], // more new rows than the head holds
  ];
  for (const [head, limit, want] of cases) assert.deepEqual(ids(cards.joinHead(head, old, limit)), want, JSON.stringify(ids(head)));
  assert.deepEqual(ids(cards.joinHead([row('a')], [], 5)), ['a']);
  assert.equal(cards.joinHead([row('a')], [], 1), null); // a full head of an empty old list says nothing of the rest
});

test('the notes view plans each load: defer, look or mark first, then stop, defer, join, head or whole', () => {
  // A fresh view on the notes tab with no filter; each case changes what it names.
  const base = { target: false, loaded: false, ideasTab: true, plainFilter: true, restoring: false, wholePending: false, pendingKey: 'k1' };
  const drawn = { ...base, loaded: true };
  const changedMark = { unchanged: false, key: 'k2' };
  const cases = [
    // state, how, mark (undefined: before it is read), plan
    [base, {}, undefined, 'mark'],
    [base, { quiet: true }, undefined, 'look'],
    [base, { quiet: true, changed: true }, undefined, 'mark'], // the sync side changed it: no look
    [{ ...base, target: true }, { quiet: true }, undefined, 'mark'], // a note to locate is never a quiet load
    [{ ...base, wholePending: true }, { saved: true }, undefined, 'defer'],
    [{ ...base, wholePending: true }, {}, undefined, 'mark'],
    [drawn, { quiet: true }, { unchanged: true, key: 'k1' }, 'stop'],
    [drawn, { quiet: true }, null, 'stop'], // the mark could not be read
    [{ ...base, wholePending: true }, { quiet: true }, { unchanged: false, key: 'k1' }, 'stop'],
    [{ ...base, wholePending: true }, { quiet: true }, changedMark, 'defer'], // read once the whole lists are in
    [{ ...drawn, wholePending: true }, { quiet: true }, changedMark, 'defer'], // a join now would undo an edit
    [{ ...drawn, wholePending: true }, { quiet: true }, { unchanged: false, key: 'k1' }, 'stop'],
    [base, {}, changedMark, 'head'],
    [base, {}, { unchanged: true, key: 'k1' }, 'head'], // only a quiet load stops at an unchanged mark
    [drawn, { quiet: true }, changedMark, 'join'],
    [drawn, { saved: true }, changedMark, 'join'],
    [drawn, {}, changedMark, 'whole'], // a plain reload of a drawn view reads the whole lists
    [drawn, { quiet: true, changed: true }, changedMark, 'whole'],
    [base, { wholeNow: true }, changedMark, 'whole'],
    [{ ...base, restoring: true }, {}, changedMark, 'whole'],
    [{ ...drawn, restoring: true }, { saved: true }, changedMark, 'join'],
    [{ ...base, ideasTab: false }, {}, changedMark, 'whole'],
    [{ ...drawn, plainFilter: false }, { saved: true }, changedMark, 'whole'],
    [{ ...base, target: true }, { quiet: true }, changedMark, 'whole'],
  ];
  for (const [state, how, mark, want] of cases) {
    assert.equal(cards.planLoad(state, how, mark), want, JSON.stringify([state, how, mark]));
  }
});

test('the whole list is read after a quiet spell with the window focused, or at once on demand', () => {
  // A clock of our own: timers fire only when the test moves time on.
  let now = 0;
  let pending = [];
  const timers = {
    setTimeout(fn, ms) { const t = { fn, at: now + ms }; pending.push(t); return t; },
    clearTimeout(t) { pending = pending.filter((x) => x !== t); },
  };
  const pass = (ms) => {
    now += ms;
    for (const t of pending.filter((x) => x.at <= now)) { pending = pending.filter((x) => x !== t); t.fn(); }
  };
  let focused = true;
  let reads = 0;
  const r = cards.quietReader({ quietMs: 100, hasFocus: () => focused, read: () => { reads += 1; }, timers });

  r.nudge(); pass(500);
  assert.equal(reads, 0, 'nothing is read before the head armed it');
  r.arm(); pass(60); r.nudge(); pass(60);
  assert.equal(reads, 0, 'typing starts the quiet spell again');
  pass(40);
  assert.equal(reads, 1);
  pass(500); r.now();
  assert.equal(reads, 1, 'one read per arming');

  // Without the focus the spell ends reading nothing, until the window is focused (armed) again.
  focused = false;
  r.arm(); pass(500);
  assert.equal(reads, 1);
  focused = true;
  pass(500);
  assert.equal(reads, 1);
  r.arm(); pass(100);
  assert.equal(reads, 2);

  // A scroll near the end reads at once; a cancelled reader never reads.
  r.arm(); r.now();
  assert.equal(reads, 3);
  assert.equal(pending.length, 0);
  r.arm(); r.cancel(); pass(500); r.now();
  assert.equal(reads, 3);
  assert.equal(r.armed, false);
});

test('the notes read in pages by key hold each note once, whatever changes between two pages', async () => {
  // The list as "list_ideas" answers it: newest first by created_at, equal times by rowid.
  const T = (d) => `2026-09-0${d}T08:00:00.000Z`;
  const newer = (a, b) => (a.created_at !== b.created_at ? a.created_at > b.created_at : a.rowid > b.rowid);
  const fresh = (timeOf) => {
    const notes = [];
    for (let k = 1; k <= 14; k++) notes.push({ id: `n${k}`, created_at: timeOf(k), rowid: k });
    return notes;
  };
  const threeTimes = (k) => T(1 + (k % 3));
  const oneTime = () => T(2);
  const cases = [
    // [change, made before the third page is read (given the notes and the rows read), times of the notes]
    ['nothing', () => {}],
    ['a note saved on top', (notes) => notes.push({ id: 'saved', created_at: T(9), rowid: 100 })],
    ['a note saved at the last read time', (notes, read) => notes.push({ id: 'tie', created_at: read.at(-1).created_at, rowid: 100 })],
    ['a read note trashed', (notes, read) => notes.splice(notes.findIndex((n) => n.id === read[0].id), 1)],
    ['an unread note trashed', (notes, read) => {
      const unread = notes.filter((n) => !read.some((r) => r.id === n.id));
      notes.splice(notes.indexOf(unread[2]), 1);
    }],
    ['older notes synced in', (notes) => notes.push({ id: 'old1', created_at: T(0), rowid: 101 }, { id: 'old2', created_at: T(1), rowid: 102 })],
    ['a read note moved down the list', (notes, read) => { notes.find((n) => n.id === read[1].id).created_at = T(0); }],
    ['every note of one time, a note saved at that time', (notes) => notes.push({ id: 'tie', created_at: T(2), rowid: 100 }), oneTime],
    ['every note of one time, one trashed', (notes) => notes.splice(3, 1), oneTime],
  ];
  for (const [change, apply, timeOf = threeTimes] of cases) {
    for (const pageRows of [3, 5]) {
      const notes = fresh(timeOf);
      const before = new Set(notes.map((n) => n.id));
      const read = [];
      let asked = 0;
      const fetchPage = async (after) => {
        if (asked++ === 2) apply(notes, read);
        const rest = notes.filter((n) => !after || newer({ created_at: after[0], rowid: after[1] }, n));
        const page = rest.sort((a, b) => (newer(a, b) ? -1 : 1)).slice(0, pageRows).map((n) => ({ ...n }));
        read.push(...page);
        return page;
      };
      const rows = await cards.readKeyedPages({ fetchPage, pageRows, keyOf: cards.ideaKey });
      const ids = rows.map((n) => n.id);
      const label = `${change}, pages of ${pageRows}`;
      assert.equal(new Set(ids).size, ids.length, `${label}: a note twice in ${ids}`);
      const now = new Set(notes.map((n) => n.id));
      for (const id of before) if (now.has(id)) assert.ok(ids.includes(id), `${label}: ${id} lost`);
      for (const id of ids) assert.ok(now.has(id) || read.slice(0, 2 * pageRows).some((n) => n.id === id), `${label}: ${id} shown though gone`);
      const synced = notes.filter((n) => !before.has(n.id) && n.created_at < T(1));
      for (const n of synced) assert.ok(ids.includes(n.id), `${label}: the older ${n.id} synced in is not shown`);
    }
  }
  // A read whose view went away answers nothing.
  assert.equal(await cards.readKeyedPages({ fetchPage: async () => [{ id: 'a' }], pageRows: 1, keyOf: cards.ideaKey, live: () => false }), null);
});
