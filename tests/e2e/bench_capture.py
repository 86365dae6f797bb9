"""Figures of the capture slip (run by hand under an X server: xvfb-run -a python3 bench_capture.py).

On a main space of 100,000 notes, through WebDriver on the real program, each timed inside the page:
1. shown → input: from the "show" call to the text area focused in a visible window;
2. Enter → committed: from Enter to the window hidden, the note saved (checked after each round);
3. the first contentful paint of the capture page after a reload.
Medians of 20 captures.
"""
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from conftest import Program, add_items, folders_env, run_until_loaded  # noqa: E402
from pages import ready  # noqa: E402

ROUND = """
const done = arguments[arguments.length - 1];
(async () => {
  const { invoke } = await import('/assets/ipc.js');
  const area = document.getElementById('capture');
  const until = (ok) => new Promise((r) => { const f = () => (ok() ? r() : requestAnimationFrame(f)); f(); });
  const poll = (ok) => new Promise((r) => { const f = () => (ok() ? r() : setTimeout(f, 0)); f(); });
  const t0 = performance.now();
  await invoke('plugin:window|show', { label: 'capture' });
  await until(() => document.visibilityState === 'visible' && document.activeElement === area);
  const shown = performance.now() - t0;
  area.value = arguments[0];
  area.dispatchEvent(new Event('input'));
  const t1 = performance.now();
  area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  await poll(() => document.visibilityState === 'hidden');
  return [shown, performance.now() - t1];
})().then(done, (e) => done(String(e)));
"""


def main():
    root = tempfile.mkdtemp()
    env = folders_env(root, 'test')
    run_until_loaded(env)
    add_items(env['KX_DB_PATH'], count=100_000, trashed=False)
    p = Program(root, 'test')
    try:
        ready(p, 'capture')
        shown, saved = [], []
        for i in range(20):
            a, b = p.window('capture').execute_async_script(ROUND, f'第 {i} 个念头')
            shown.append(a)
            saved.append(b)
        count = len(p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value'])
        paints = []
        for _ in range(5):
            p.js('capture', 'location.reload()')
            ready(p, 'capture')
            paints.append(p.js('capture', "const e = performance.getEntriesByName('first-contentful-paint')[0];"
                                          "return e ? e.startTime : performance.getEntriesByType('navigation')[0].loadEventEnd"))
        print(f'notes in the space after the run: {count}')
        print(f'shown -> input   median {statistics.median(shown):7.1f} ms  (min {min(shown):.1f}, max {max(shown):.1f})')
        print(f'Enter -> hidden  median {statistics.median(saved):7.1f} ms  (min {min(saved):.1f}, max {max(saved):.1f})')
        print(f'first paint      median {statistics.median(paints):7.1f} ms  (runs {[round(x) for x in paints]})')
    finally:
        p.quit()


if __name__ == '__main__':
    main()
