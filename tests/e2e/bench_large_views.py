"""Figures of the views on a large space (run by hand under an X server, with the program on two cores:
taskset -c 0,1 xvfb-run -a -s "-screen 0 1600x1000x24" /usr/bin/python3 bench_large_views.py [100k] [10k]).

On the benchmarks' cached spaces (bench/cached_space.h; build them first with
build/qv_bench --benchmark_filter=list_ideas_per_row), copied as the main space of a program in test mode and driven
through WebDriver; each figure three times, with the load average beside it:
1. the search view: a word in every idea ("想法") and a rare one ("12345"): the last key -> the first hits painted,
   less the debounce pause; the longest main-thread stall meanwhile (a 1 ms timer's longest gap); the web and program
   VmHWM after all searches (a program of its own);
2. "list_ideas" in pages (as the notes view reads it) through the bridge, in the capture page: each page's call;
3. the notes view: reload -> first note card painted; a capture through its compose box (Enter -> the card
   painted); the board: reload -> first task card painted; the program's and the notebook web process's VmHWM
   after all of these (a program of its own).
"""
import os
import shutil
import statistics
import sys

sys.path.insert(0, os.path.dirname(__file__))
from bench_desktop import NOTEBOOK_CAPTURE, cached_space, load_avg, page_process, processes, status_kb  # noqa: E402
from bench_notebook import reload_to_first_card  # noqa: E402
from bench_search import ROUND as SEARCH  # noqa: E402
from conftest import Program  # noqa: E402
from pages import page_module, ready  # noqa: E402
from views3 import MOUNT  # noqa: E402

RUNS = 3

PAGES = """
const done = arguments[arguments.length - 1];
(async () => {
  const ipc = await import('/assets/ipc.js');
  const times = [];
  for (let after = null; ;) {
    const t0 = performance.now();
    const rows = JSON.parse(await ipc.invokeRaw('list_ideas', {spaceId: 'main', limit: arguments[0], after})).value;
    times.push(performance.now() - t0);
    if (rows.length < arguments[0]) return times;
    after = [rows[rows.length - 1].created_at, rows[rows.length - 1].rowid];
  }
})().then(done, (e) => done(String(e)));
"""


def median_ms(values):
    return f'median {statistics.median(values):7.1f} ms (min {min(values):.1f}, max {max(values):.1f})'


def program_on(size):
    _, root, _ = cached_space(size)
    p = Program(root, 'test')
    ready(p, 'capture')
    ready(p, 'notebook')
    p.call('notebook', 'plugin:window|show', {})
    p.window('notebook').set_script_timeout(600)
    p.window('capture').set_script_timeout(600)
    return p, root


def peaks(p):
    procs = processes(p)
    web = page_process(p, 'notebook', procs['web'])
    return f'VmHWM program {status_kb(procs["program"], "VmHWM") / 1024:.0f} MB, notebook web {status_kb(web, "VmHWM") / 1024:.0f} MB'


def search_figures(size):
    p, root = program_on(size)
    try:
        page_module(p, 'notebook', 'search.js', MOUNT + 'window.__pause = m.DEBOUNCE_MS;', 'mountSearch')
        pause = p.js('notebook', 'return window.__pause')
        for query in ('想法', '12345'):
            runs = [p.window('notebook').execute_async_script(SEARCH, query, pause) for _ in range(RUNS)]
            print(f'  search "{query}" ({runs[0][1]} hits): key -> hits painted after the pause {median_ms([r[0] for r in runs])}; '
                  f'longest stall {max(r[2] for r in runs):.0f} ms (load average {load_avg()})')
        print(f'  after the searches: {peaks(p)}')
    finally:
        p.quit()
        shutil.rmtree(root, ignore_errors=True)


def view_figures(size):
    p, root = program_on(size)
    try:
        for _ in range(RUNS):
            times = p.window('capture').execute_async_script(PAGES, 20000)
            assert isinstance(times, list), times
            print(f'  list_ideas in pages of 20,000: first {times[0]:.1f} ms, each ' + ', '.join(f'{t:.0f}' for t in times)
                  + f' ms (load average {load_avg()})')
        paints = [reload_to_first_card(p, 'inbox') for _ in range(RUNS)]
        print(f'  notes view reload -> first note card painted: {median_ms(paints)} (load average {load_avg()})')
        p.wait('notebook', lambda d: d.find_elements('css selector', '#inbox-compose'))
        captures = [p.window('notebook').execute_async_script(NOTEBOOK_CAPTURE, f'本子里记 {i}') for i in range(RUNS)]
        print(f'  capture through the notes view (Enter -> card painted): {median_ms(captures)} (load average {load_avg()})')
        # Once before the figures: a board a user comes back to has been drawn before (its first screen kept).
        reload_to_first_card(p, 'board')
        p.wait('notebook', lambda d: d.find_elements('css selector', '.board-body:not(.first-screen) .task-card'))
        boards = [reload_to_first_card(p, 'board') for _ in range(RUNS)]
        print(f'  board reload -> first task card painted: {median_ms(boards)} (load average {load_avg()})')
        print(f'  after all of these: {peaks(p)}')
    finally:
        p.quit()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == '__main__':
    for what in sys.argv[1:] or ['100k']:
        print(f'== {what} space; load average {load_avg()}')
        search_figures(what)
        view_figures(what)
