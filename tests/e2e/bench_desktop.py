"""Figures of the desktop program (run by hand under an X server: xvfb-run -a python3 bench_desktop.py).

1. Start-up: process start to both pages loaded, test mode, a main space of 10,000 items.
2. Bridge: the median round trip of 1,000 no-op page calls (timed in batches of 10) (an unknown name, answered by the
   dispatcher's seam on the command thread), measured inside the page.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from conftest import BINARY, Program, add_items, folders_env, run_until_loaded  # noqa: E402


def startup(root):
    env = folders_env(root, 'test')
    run_until_loaded(env)
    add_items(env['KX_DB_PATH'], count=10_000, trashed=False)
    runs = []
    for _ in range(5):
        started = time.monotonic()
        log = run_until_loaded(env)
        wall = (time.monotonic() - started) * 1000
        inside = int(log.split('pages loaded ')[1].split(' ms')[0])
        runs.append((wall, inside))
    return runs


def bridge(root):
    p = Program(root, 'test')
    try:
        times = p.window('capture').execute_async_script("""
            const done = arguments[0];
            (async () => {
              // The page clock is coarse (about 1 ms), so batches of 10 calls are timed.
              const h = window.webkit.messageHandlers.qv, t = [];
              for (let i = 0; i < 100; i++) {
                const s = performance.now();
                for (let j = 0; j < 10; j++) await h.postMessage({cmd: 'noop', args: {}});
                t.push((performance.now() - s) / 10);
              }
              return t;
            })().then(done);""")
        return times
    finally:
        p.quit()


if __name__ == '__main__':
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        runs = startup(a)
        print('start-up, 10,000 items: wall (ms) to "pages loaded" line:', [round(w) for w, _ in runs],
              'median', round(statistics.median(w for w, _ in runs)),
              '| in-process (ms):', [i for _, i in runs])
        t = bridge(b)
        print(f'bridge no-op round trip (1,000 calls in batches of 10): median {statistics.median(t):.3f} ms, '
              f'p90 {sorted(t)[90]:.3f} ms, min {min(t):.3f} ms')
