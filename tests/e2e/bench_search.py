"""Figure of the search view (run by hand under an X server: xvfb-run -a python3 bench_search.py).

A main space of 10,000 notes with 5 earlier versions each; one word sits in 1 % of them. Through
WebDriver on the real program the search view is mounted and a query typed; timed inside the page
from the last keystroke to the hits painted, less the 150 ms pause. Median of 20 queries.
"""
import os
import sqlite3
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from conftest import Program, folders_env, run_until_loaded  # noqa: E402
from pages import page_module, ready  # noqa: E402
from views3 import MOUNT  # noqa: E402

ITEMS = 10_000
REVISIONS = 5

# The last key of a query -> the first hits painted (less the pause); the number of hits the view
# counts; the longest gap of a 1 ms timer from the key until a second after the paint (the longest
# main-thread task meanwhile, roughly).
ROUND = """
const done = arguments[arguments.length - 1];
const [query, pause] = arguments;
const field = document.querySelector('.search-field');
const results = document.querySelector('.search-results');
field.value = '';
field.dispatchEvent(new Event('input'));
setTimeout(() => {
  const before = results.dataset.painted || '';
  let last = performance.now();
  let stall = 0;
  const probe = setInterval(() => { const now = performance.now(); stall = Math.max(stall, now - last); last = now; }, 1);
  field.value = query;
  const t0 = performance.now();
  field.dispatchEvent(new Event('input'));
  const poll = () => {
    if ((results.dataset.painted || '') !== before) {
      requestAnimationFrame(() => {
        const ms = performance.now() - t0 - pause;
        const count = Number(document.querySelector('.match-count').textContent.replace(/[^0-9]/g, ''));
        setTimeout(() => { clearInterval(probe); done([ms, count, stall]); }, 1000);
      });
    } else setTimeout(poll, 1);
  };
  poll();
}, 400);
"""


def fill(db_path):
    con = sqlite3.connect(db_path)
    device = con.execute("SELECT value FROM sync_meta WHERE key = 'device_id'").fetchone()[0]
    now = '2026-12-01T10:00:00.000Z'
    rows = []
    for i in range(ITEMS):
        word = '珊瑚礁' if i % 100 == 0 else '海岸线'
        rows.append((f'01J{i:023d}', f'第 {i} 条 {word} 的记录', now, now, device))
    con.executemany(
        "INSERT INTO items (id, content, stage, born_stage, created_at, updated_at, born_device) "
        "VALUES (?, ?, 'inbox', 'inbox', ?, ?, ?)", rows)
    con.executemany(
        "INSERT INTO item_revisions (item_id, content, archived_at) VALUES (?, ?, ?)",
        ((f'01J{i:023d}', f'第 {i} 条 第 {r} 版 旧稿', now) for i in range(ITEMS) for r in range(REVISIONS)))
    con.commit()
    con.close()


def main():
    root = tempfile.mkdtemp()
    env = folders_env(root, 'test')
    run_until_loaded(env)
    fill(env['KX_DB_PATH'])
    p = Program(root, 'test')
    try:
        ready(p, 'notebook')
        p.driver.set_script_timeout(120)
        # A hidden window paints no frames: show it, so that "painted" means a frame after the hits.
        p.call('notebook', 'plugin:window|show', {'label': 'notebook'})
        p.wait('notebook', lambda d: p.visibility('notebook') == 'visible')
        page_module(p, 'notebook', 'search.js', MOUNT + 'window.__pause = m.DEBOUNCE_MS;', 'mountSearch')
        pause = p.js('notebook', 'return window.__pause')
        times = []
        for _ in range(20):
            ms, count, _ = p.window('notebook').execute_async_script(ROUND, '珊瑚礁', pause)
            assert count == ITEMS // 100, count
            times.append(ms)
        print(f'{ITEMS} notes x {REVISIONS} versions, {ITEMS // 100} hits')
        print(f'keystroke -> hits painted (after the {pause} ms pause)  median {statistics.median(times):7.1f} ms'
              f'  (min {min(times):.1f}, max {max(times):.1f})')
    finally:
        p.quit()


if __name__ == '__main__':
    main()
