import { test } from 'node:test';
import assert from 'node:assert/strict';
import { load } from './setup.mjs';

const sync = await load('sync-logic.js');
const backup = await load('backup-logic.js');

test('the recovery code as typed on paper matches the one shown', () => {
  const shown = 'K7Q0-1MXR-9PZ1-A4TT';
  for (const typed of ['k7q0 1mxr 9pz1 a4tt', 'K7QO-IMXR-9PZL-A4TT', ' k7qo1mxr9pzla4tt ', 'K7Q0 - 1MXR - 9PZ1 - A4TT']) {
    assert.ok(sync.codesMatch(typed, shown), typed);
  }
  for (const typed of ['', 'K7Q0-1MXR-9PZ1-A4T', 'K7Q0-1MXR-9PZ1-A4TX', '  ']) assert.ok(!sync.codesMatch(typed, shown), typed);
});

test('short device ids grow past a shared prefix, and never below six characters', () => {
  const ids = ['abcdefg1xyz', 'abcdefg2xyz', 'zz0011', '9f8e7d6c5b', 'abc'];
  const shorts = sync.shortIds(ids);
  assert.equal(shorts.get('abcdefg1xyz'), 'abcdefg1');
  assert.equal(shorts.get('abcdefg2xyz'), 'abcdefg2');
  assert.equal(shorts.get('zz0011'), 'zz0011');
  assert.equal(shorts.get('9f8e7d6c5b'), '9f8e7d');
  assert.equal(shorts.get('abc'), 'abc');
  // One id a prefix of another: the shorter is shown whole.
  assert.deepEqual([...sync.shortIds(['aaaaaaa', 'aaaaaaab']).values()], ['aaaaaaa', 'aaaaaaab']);
});

test('a departed device is announced unless it is this one or was removed here', () => {
  const before = ['me', 'dev-a', 'dev-b', 'dev-c'];
  assert.deepEqual(sync.departedDevices(before, ['me', 'dev-c'], 'me', new Set(['dev-b'])), ['dev-a']);
  assert.deepEqual(sync.departedDevices(before, ['dev-a', 'dev-b', 'dev-c'], 'me', new Set()), []);
  const names = sync.deviceName('dev-a-long-id', new Map([['dev-a-long-id', '书房']]), new Map());
  assert.equal(names, '书房');
  assert.equal(sync.deviceName('0123456789', new Map(), new Map()), '012345');
  assert.deepEqual(sync.rosterOrder([{ device: 'b' }, { device: 'me' }, { device: 'a' }], 'me').map((d) => d.device), ['me', 'a', 'b']);
});

test('interval, size and file-name formats', () => {
  const cases = [[1440, '每 1 天'], [2880, '每 2 天'], [120, '每 2 小时'], [60, '每 1 小时'], [90, '每 90 分钟'], [1500, '每 25 小时']];
  for (const [m, text] of cases) assert.equal(backup.everyText(m), text, String(m));
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1535, '1 KB'], [1536, '2 KB'], [1048575, '1024 KB'],
    [1048576, '1.0 MB'], [5767168, '5.5 MB']];
  for (const [b, text] of sizes) assert.equal(backup.formatSize(b), text, String(b));
  assert.equal(backup.fileNameOf('/home/u/备份/main-2026.qvbak'), 'main-2026.qvbak');
  assert.equal(backup.fileNameOf('D:\\b\\x.qvbak'), 'x.qvbak');
  assert.match(backup.formatFileTime(new Date(2026, 0, 5, 7, 3).getTime()), /^2026-01-05 07:03$/);
});

test('a run report with one made and one failed space', () => {
  const lines = backup.reportLines({
    made: [{ path: '/b/main-1.qvbak', bytes: 2048 }],
    failed: [{ space_id: 'work', message: '磁盘满了', leftover_kind: 'invalid' }],
    fatal: null, skipped: 0, blocked: null,
  });
  assert.deepEqual(lines.map((l) => l.text), [
    '备好 1 个空间', 'main-1.qvbak · 2 KB', '失败 1 个', 'work —— 磁盘满了',
    '⛔ 这个文件校验不过、又删不掉,它不是一份备份。请手动删掉它。',
  ]);
  const stopped = backup.reportLines({ made: [], failed: [], fatal: '钥匙读不出', skipped: 2 });
  assert.deepEqual(stopped.map((l) => l.text), ['这一趟一个空间都没备成', '⚠ 整批停下:钥匙读不出', '⚠ 还有 2 个空间根本没跑(整批停下了)']);
});
