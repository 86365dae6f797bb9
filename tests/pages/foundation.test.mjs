import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load } from './setup.mjs';

const { dictionary } = await load('locales.js');
const i18n = await load('i18n.js');
const drafts = await load('drafts.js');
const spaces = await load('spaces.js');
const images = await load('item-images.js');

const names = (text) => new Set([...text.matchAll(/\{(\w+)(?:\|[^{}]*)?\}/g)].map((m) => m[1]));

test('every key has a Chinese and an English text with the same placeholders', () => {
  const groups = {};
  for (const [key, [zh, en]] of Object.entries(dictionary)) {
    assert.match(key, /^[a-zA-Z]+\.[a-zA-Z0-9]+$/, key);
    assert.ok(zh && en, key);
    assert.deepEqual(names(en), names(zh), key);
    groups[key.split('.')[0]] = (groups[key.split('.')[0]] || 0) + 1;
    // Both languages must format with their own placeholders filled in.
    const params = Object.fromEntries([...names(zh)].map((n) => [n, 2]));
    i18n.translateIn('zh', key, params);
    i18n.translateIn('en', key, params);
  }
  assert.deepEqual(groups, {
    shell: 16, capture: 17, notebook: 34, zoom: 3, update: 11, common: 3, clipboard: 3, space: 10, identity: 2,
    itemImages: 16, inbox: 45, board: 75, tasktime: 13, cols: 18, topics: 48, search: 14, sync: 49, devices: 40,
    settings: 38, backup: 75, tagColor: 8, filter: 12, comments: 13, tagPicker: 4, hotkeyMenu: 1,
  });
  assert.equal(dictionary['common.appName'][1], 'Quorvel');
});

test('placeholders, plural selectors and their errors', () => {
  const cases = [
    ['zh', 'capture.hotkeyConflict', { keys: 'Ctrl+Alt+N、Ctrl+Alt+M' }, '⚠ 快捷键 Ctrl+Alt+N、Ctrl+Alt+M 被占用,点此改键'],
    ['en', 'cols.count', { n: 1 }, '1 item'],
    ['en', 'cols.count', { n: 0 }, '0 items'],
    ['en', 'capture.savedImagesFailed', { kind: 'Task', failed: 1, hint: '', tagWarn: '' },
      'Task saved, but 1 picture could not be attached'],
    ['zh', 'tasktime.monthDay', { m: 3, d: 9 }, '3月9日'],
  ];
  for (const [lang, key, params, want] of cases) assert.equal(i18n.translateIn(lang, key, params), want, key);
  assert.throws(() => i18n.translateIn('zh', 'capture.nope'), { message: 'i18n:未知键「capture.nope」(字典分片漏收进 locales/index?)' });
  assert.throws(() => i18n.translateIn('en', 'cols.count', {}), { message: 'i18n:「cols.count」的复数选择器 {n|…} 没收到 n' });
  assert.throws(() => i18n.translateIn('zh', 'common.save', { n: 1 }), { message: 'i18n:「common.save」的 zh 文案缺占位符 {n}' });
  // A parameter's value is inserted as it is, never read as another placeholder.
  assert.equal(i18n.translateIn('zh', 'space.moved', { name: '{name}' }), '已移到「{name}」');
});

test('the language follows the stored choice, else the system', () => {
  assert.equal(i18n.resolveLang('en', 'zh-CN'), 'en');
  assert.equal(i18n.resolveLang(null, 'zh-TW'), 'zh');
  assert.equal(i18n.resolveLang('fr', 'en-US'), 'en');
  assert.equal(i18n.currentLang(), 'zh');
});

test('drafts: an empty text removes the key, unreadable JSON reads as none', () => {
  drafts.saveDraft('d1', { text: '草稿', space: 'main' });
  assert.deepEqual(drafts.loadDraft('d1'), { text: '草稿', space: 'main' });
  drafts.saveDraft('d1', { text: '', space: 'main' });
  assert.equal(localStorage.getItem('d1'), null);
  localStorage.setItem('d2', '{"text":');
  assert.equal(drafts.loadDraft('d2'), null);
  localStorage.setItem('d3', '{}');
  assert.deepEqual(drafts.loadDraft('d3'), { text: '', space: null });
  assert.equal(drafts.loadDraft('absent'), null);
});

test('space names: defaults, and duplicates told apart', () => {
  const list = [
    { id: 'main', name: '家' }, { id: '01HZXABCDEF123456', name: '家' }, { id: '01HZXQQQQQQ987654', name: null },
    { id: '01HZY', name: '工作' },
  ];
  assert.deepEqual([...spaces.spaceDisplayNames(list).values()],
    ['家(默认空间)', '家 · 123456', '未命名空间 · 7654', '工作']);
  assert.equal(spaces.spaceDisplayName({ id: 'main', name: null }), '默认空间');
  const twoUnnamedMains = spaces.spaceDisplayNames([{ id: 'a-111111', name: 'N' }, { id: 'b-222222', name: 'N' }]);
  assert.deepEqual([...twoUnnamedMains.values()], ['N · 111111', 'N · 222222']);
});

test('sync dot classes', () => {
  const cases = [
    [null, 'off'], [{ configured: false, state: 'online' }, 'off'],
    [{ configured: true, state: 'online' }, 'on'], [{ configured: true, state: 'booting' }, 'busy'],
    [{ configured: true, state: 'connecting' }, 'busy'], [{ configured: true, state: 'offline' }, 'err'],
    [{ configured: true, state: 'online', frozen: ['d'] }, 'err'], [{ configured: true, state: 'online', frozen: [] }, 'on'],
    [{ configured: true, state: 'online', skew: true }, 'err'], [{ configured: true, state: 'online', error: 'x' }, 'err'],
  ];
  for (const [status, want] of cases) assert.equal(spaces.syncDotClass(status), want, JSON.stringify(status));
});

test('move outcome texts', () => {
  assert.equal(spaces.moveOutcomeText({ outcome: 'moved' }, '家庭'), '已移到「家庭」');
  assert.equal(spaces.moveOutcomeText({ outcome: 'dangling_refs', seqs: [1, 3] }), '正文引用了已删除的配图(图1、图3),暂不支持移动');
  assert.equal(spaces.moveOutcomeText({ outcome: 'images_pending', count: 2 }), '有 2 张配图的字节还没同步到齐,稍后再移');
});

test('partial-move notes are kept per space and item', () => {
  spaces.setMovePartial('s1', 'i1', '半路');
  spaces.setMovePartial('s2', 'i1', '另一个');
  assert.equal(spaces.getMovePartial('s1', 'i1'), '半路');
  spaces.clearMovePartial('s1', 'i1');
  assert.equal(spaces.getMovePartial('s1', 'i1'), null);
  spaces.clearMovePartial('s2', 'i1');
  assert.equal(localStorage.getItem('quorvel.move-partial'), null);
});

test('shrinking and thumbnail geometry', () => {
  assert.deepEqual(images.shrinkPlan(4000, 3000, 'image/jpeg', 900000), { width: 2560, height: 1920 });
  assert.equal(images.shrinkPlan(100, 50, 'image/png', 2000), null);
  assert.equal(images.shrinkPlan(2560, 100, 'image/png', 9e6), null);
  assert.deepEqual(images.shrinkPlan(1000, 800, 'image/jpeg', 1600000), { width: 1000, height: 800 });
  assert.deepEqual(images.thumbPlan(100, 80), { sx: 10, sy: 0, side: 80, out: 80 });
  assert.deepEqual(images.thumbPlan(300, 1000), { sx: 0, sy: 350, side: 300, out: 144 });
  assert.throws(() => images.rgbaCheck(2, 2, 15), { message: '剪贴板图尺寸对不上:2×2 却有 15 字节' });
  const bytes = new Uint8Array(100000).map((_, i) => i * 7);
  assert.equal(images.bytesToBase64(bytes), Buffer.from(bytes).toString('base64'));
});

test('text the browser read as Latin-1 is mended only when its bytes are UTF-8', () => {
  const asLatin1 = (t) => String.fromCharCode(...Buffer.from(t, 'utf8'));
  const cases = [
    [asLatin1('只说 text/plain 的程序 ✓'), '只说 text/plain 的程序 ✓'],
    [asLatin1('naïve café'), 'naïve café'],
    ['from an old program: café', null], // real Latin-1: its bytes are no UTF-8
    ['plain ASCII', null],
    ['终端里复制的一行', null], // already decoded
    ['', null],
    [asLatin1('✓') + '✓', null], // mixed: not one misread
  ];
  for (const [text, mended] of cases) assert.equal(images.utf8ReadAsLatin1(text), mended, JSON.stringify(text));
});

test('linkified text: addresses lose trailing punctuation, picture references stay marked', () => {
  const seg = (text) => images.linkifySegments(text).map((s) => (s.type === 'text' ? s.text : `[${s.type}:${s.url || s.n}]`));
  assert.deepEqual(seg('看 https://a.cn/x)。然后'), ['看 ', '[url:https://a.cn/x]', ')。然后']);
  assert.deepEqual(seg('(见 http://a.b/c?q=1)'), ['(见 ', '[url:http://a.b/c?q=1]', ')']);
  assert.deepEqual(seg('https://a.cn，下一句'), ['[url:https://a.cn]', '，下一句']);
  assert.deepEqual(seg('图3和图12'), ['[img:3]', '和', '[img:12]']);
  assert.deepEqual(seg('https://'), ['https://']);
  assert.deepEqual(seg('纯文字'), ['纯文字']);
});
