"""Figures of the desktop program: every row of the large-notebook table (run by hand under an X server:
xvfb-run -a -s "-screen 0 1600x1000x24" /usr/bin/python3 bench_desktop.py [100k] [10k] [empty] [paste] [bridge]).

The bench runs itself on two cores (it starts again under `taskset -c 0,1` unless QV_BENCH_ANY_CORES=1), so the
program, its web processes and the driver share two cores, as on a modest laptop; each figure is printed with the
load average beside it, which says how quiet the machine was, and a fixed reference task is timed before and after
the figures (the machine's speed then: figures of runs far apart in time are compared through it). Figures are of
several runs (three at least).

On the benchmarks' cached spaces (bench/cached_space.h; 100k: 90,000 filed ideas, 10,000 tasks, 1,000 topics,
100,000 tag links, 5,000 comments, 1,000 pictures; 10k: a tenth of each), copied as the main space of a program in
test mode, driven through WebDriver. `qv_bench --benchmark_filter=list_ideas_per_row` builds both caches (and
prints the repository's per-row figure). Each space, in one program unless said otherwise:
1. start-up: process start (the kernel's record) to both pages loaded, the program's own "pages loaded" line, 5 runs
   without the driver;
2. "list_ideas" through the bridge (the pages' own invokeRaw), timed in the capture page: after a change (a note
   captured just before) and unchanged, three calls each, to the answer text and to the parsed value, with the
   answer's size; then read in pages of 20,000 as the notes view reads it (each page timed), three times;
3. the notebook page reloaded -> its first note card painted (median of 5);
4. a capture through the notebook page: Enter in the compose box -> the new card painted (median of 10);
5. a capture through the capture window: Enter -> window hidden, the note saved (median of 10); then the same
   with the notebook page reading the whole list of notes as the notes view reads it, over and over, meanwhile
   (each Enter comes while one of its pages is read or waits), with how long a whole read took;
6. the task board reloaded -> its first task card painted (median of 5);
7. the search view, opened from the navigation as a user opens it: a word in every idea ("想法") and one in a
   single idea ("77777", in the 10k space "7777"), last key -> first hits painted, less the debounce (3 runs
   each), with the longest gap of a 10 ms page timer meanwhile (the longest main-thread task, near enough) and
   the notebook web process's VmHWM after them; then a drag of the scroll bar from the top of the common word's
   hits to their end, the drag's end -> the hits where it stopped painted, and the same drag with the rare word
   entered at its end -> its first hits painted (3 runs each);
8. idle CPU of the program and of each web process over 30 s, from 5 s after the notebook was last shown, with no
   call at all;
9. peak RSS (VmHWM) of the program and of each web process after all of the above, and the phase in which each
   process reached its peak (its VmRSS sampled every 50 ms through the run, each new high by 2 MB or more noted).
`empty`: start-up on an empty space. `paste`: Ctrl+V of 1600 x 1000 and 2880 x 1800 screenshots (PNG files owned by
xclip) in the capture window -> the thumbnail in the strip drawn, and when the placeholder showed (3 runs each).
`bridge` alone: the median round trip of 1,000 no-op page calls (timed in batches of 10) on an empty space.
"""
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(__file__))
from bench_capture import ROUND as CAPTURE_ROUND  # noqa: E402
from bench_notebook import reload_to_first_card  # noqa: E402
from clipboard_owner import Xclip, png_bytes, screenshot_pixels  # noqa: E402
from conftest import BINARY, Program, children, folders_env, name_of, run_until_loaded  # noqa: E402
from pages import page_module, ready, show_capture, slip  # noqa: E402
from test_search_view import DRAG  # noqa: E402

CACHE = os.path.join(tempfile.gettempdir(), 'qv-bench-cache')
SPACES = {'100k': 'space-100k-v1.sqlite3', '10k': 'space-10k-v1.sqlite3'}
# A word in one idea of each space (the ideas are numbered).
RARE_WORDS = {'100k': '77777', '10k': '7777'}
TICK = os.sysconf('SC_CLK_TCK')

LIST_IDEAS = """
const done = arguments[arguments.length - 1];
(async () => {
  const ipc = await import('/assets/ipc.js');
  if (arguments[0]) await ipc.invoke('capture_note', {spaceId: 'main', content: '改动一下'});
  const t0 = performance.now();
  const text = await ipc.invokeRaw('list_ideas', {spaceId: 'main'});
  const t1 = performance.now();
  const answer = JSON.parse(text);
  return [t1 - t0, performance.now() - t0, text.length, answer.value.length];
})().then(done, (e) => done(String(e)));
"""

# The whole list read as the notes view reads it: pages of IDEA_PAGE_ROWS, each call timed to its parsed value.
LIST_IDEAS_PAGED = """
const done = arguments[arguments.length - 1];
(async () => {
  const ipc = await import('/assets/ipc.js');
  const pages = [];
  const t0 = performance.now();
  for (let after = null; ;) {
    const t = performance.now();
    const rows = ipc.answerValue(await ipc.invokeRaw('list_ideas', {spaceId: 'main', limit: arguments[0], after}));
    pages.push(Math.round(performance.now() - t));
    if (rows.length < arguments[0]) break;
    after = [rows[rows.length - 1].created_at, rows[rows.length - 1].rowid];
  }
  return [performance.now() - t0, pages];
})().then(done, (e) => done(String(e)));
"""
IDEA_PAGE_ROWS = 20000

# Enter in the notes view's compose box -> the new note's card (the newest, drawn first) painted.
NOTEBOOK_CAPTURE = """
const done = arguments[arguments.length - 1];
const text = arguments[0];
const input = document.getElementById('inbox-compose');
input.value = text;
input.dispatchEvent(new Event('input'));
const t0 = performance.now();
input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
const f = () => {
  const first = document.querySelector('#view .note-card .note-text');
  if (first && first.textContent === text) requestAnimationFrame(() => done(performance.now() - t0));
  else setTimeout(f, 1);
};
f();
"""

# The notebook page reads the whole list of notes as the notes view reads it (pages of IDEA_PAGE_ROWS, one after
# another), again and again until told to stop; window.__whole holds how long each whole read took.
WHOLE_READS = """
const whole = window.__whole = { stop: false, reads: [], running: true, error: null };
(async () => {
  const ipc = await import('/assets/ipc.js');
  const { readKeyedPages, ideaKey } = await import('/assets/cards-logic.js');
  const pageRows = arguments[0];
  const fetchPage = async (after) => ipc.answerValue(await ipc.invokeRaw('list_ideas',
    after ? { spaceId: 'main', limit: pageRows, after } : { spaceId: 'main', limit: pageRows }));
  while (!whole.stop) {
    const t0 = performance.now();
    await readKeyedPages({ fetchPage, pageRows, keyOf: ideaKey });
    whole.reads.push(performance.now() - t0);
  }
})().catch((e) => { whole.error = String(e); }).finally(() => { whole.running = false; });
"""

# The search view: the last key of a query -> its first hits painted, less the debounce; with the longest gap
# between the ticks of a 10 ms timer meanwhile (a main-thread task at least that long ran).
SEARCH = """
const done = arguments[arguments.length - 1];
const [query, pause] = arguments;
const field = document.querySelector('.search-field');
const results = document.querySelector('.search-results');
field.value = '';
field.dispatchEvent(new Event('input'));
setTimeout(() => {
  const before = results.dataset.painted || '';
  const firstBefore = results.querySelector('.card.hit');
  let last = performance.now(), gap = 0;
  const tick = setInterval(() => { const now = performance.now(); gap = Math.max(gap, now - last); last = now; }, 10);
  field.value = query;
  const t0 = performance.now();
  field.dispatchEvent(new Event('input'));
  const poll = () => {
    const first = results.querySelector('.card.hit');
    if ((results.dataset.painted || '') !== before || (first && first !== firstBefore)) {
      requestAnimationFrame(() => {
        const ms = performance.now() - t0 - pause;
        setTimeout(() => { clearInterval(tick); done([ms, gap, results.querySelectorAll('.card.hit').length]); }, 500);
      });
    } else setTimeout(poll, 1);
  };
  poll();
}, 400);
"""

# A drag of the search view's scroll bar: one step a frame, over this many frames.
DRAG_FRAMES = 60

# A view opened by its button in the notebook's navigation.
NAVIGATE = "document.querySelector(`.nav .nav-btn[data-view=\"${arguments[0]}\"]`).click()"

# The capture window's strip watched from Ctrl+V: when a placeholder first showed and when the thumbnail of the
# pasted picture was drawn.
PASTE_WATCH = """
window.__paste = { key: null, placeholder: null, thumb: null };
const area = document.getElementById('capture');
area.addEventListener('keydown', (e) => { if (e.ctrlKey && e.key === 'v' && window.__paste.key === null) window.__paste.key = performance.now(); }, { capture: true });
const f = () => {
  const w = window.__paste;
  if (w.key !== null && w.placeholder === null && document.querySelector('#cap-images .coming')) w.placeholder = performance.now();
  const img = document.querySelector('#cap-images img');
  if (img && img.complete && img.naturalWidth) { w.thumb = performance.now(); return; }
  requestAnimationFrame(f);
};
requestAnimationFrame(f);
"""

BUSY = "const end = performance.now() + arguments[0]; while (performance.now() < end) {}"


# ---- processes ----

def cpu_ticks(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return int(fields[11]) + int(fields[12])


def status_kb(pid, key):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1])
    return 0


def processes(p):
    """{'program': pid, 'web': [pids], 'network': [pids]} of the driven program."""
    # Found by its file, not its name: a binary copied elsewhere to be compared has another name.
    binary = os.path.realpath(BINARY)
    program = next(c for c in children(p.driver.service.process.pid) if os.path.realpath(f'/proc/{c}/exe') == binary)
    kids = children(program)
    return {'program': program,
            'web': [k for k in kids if name_of(k).startswith('WebKitWebProces')],
            'network': [k for k in kids if name_of(k).startswith('WebKitNetworkPr')]}


def page_process(p, label, web):
    """The web process that runs the window's page: the one whose CPU time grows while the page spins."""
    before = {w: cpu_ticks(w) for w in web}
    p.js(label, BUSY, 400)
    grown = {w: cpu_ticks(w) - before[w] for w in web}
    return max(grown, key=grown.get)


class RssWatch:
    """VmRSS of each child process of the program, sampled every 50 ms; the phase at each new high."""

    STEP_KB = 2048

    def __init__(self, program):
        self.program = program
        self.phase = 'start'
        self.highs = {}  # pid -> [(kB, phase)]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pids, n = [], 0
        while not self.stop.wait(0.05):
            if n % 20 == 0:  # the processes once a second: scanning /proc costs more than reading the figures
                pids = [self.program] + children(self.program)
            n += 1
            for pid in pids:
                try:
                    kb = status_kb(pid, 'VmRSS')
                except OSError:
                    continue
                seen = self.highs.setdefault(pid, [])
                if not seen or kb >= seen[-1][0] + self.STEP_KB:
                    seen.append((kb, self.phase))

    def report(self, names):
        self.stop.set()
        self.thread.join()
        for label, pid in names.items():
            steps = self.highs.get(pid, [])
            print(f'  RSS highs of {label}: ' + ', '.join(f'{kb / 1024:.0f} MB in {ph}' for kb, ph in steps))


def idle_cpu(pids, seconds=30):
    before = {k: cpu_ticks(v) for k, v in pids.items()}
    time.sleep(seconds)
    return {k: 100 * (cpu_ticks(v) - before[k]) / TICK / seconds for k, v in pids.items()}


# ---- figures ----

def median_ms(values):
    return f'median {statistics.median(values):7.1f} ms (min {min(values):.1f}, max {max(values):.1f})'


def startup(env):
    inside = []
    for _ in range(5):
        log = run_until_loaded(env, timeout=60)
        if 'pages loaded ' not in log:
            print('start-up: no "pages loaded" line; the program said:\n' + log[-2000:])
            continue
        inside.append(int(log.split('pages loaded ')[1].split(' ms')[0]))
    return inside


def load_avg():
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


def figure(text):
    print(f'{text}  [load average {load_avg()}]', flush=True)


def cached_space(size):
    """A fresh test-mode folder holding a copy of the benchmarks' cached space: (source, root, env)."""
    source = os.path.join(CACHE, SPACES[size])
    if not os.path.exists(source):
        sys.exit(f'{source} is missing: run build/qv_bench --benchmark_filter=list_ideas_per_row first')
    root = tempfile.mkdtemp()
    env = folders_env(root, 'test')
    shutil.copy(source, env['KX_DB_PATH'])
    # As a user's space is: in WAL mode already, and on the disk, so that the first start does not
    # flush the copy's 190 MB (0.3 s) and a later one does not meet the kernel writing it back.
    con = sqlite3.connect(env['KX_DB_PATH'])
    con.execute('PRAGMA journal_mode = WAL')
    con.close()
    os.sync()
    return source, root, env


def space_figures(size):
    source, root, env = cached_space(size)
    figure(f'== {size} space ({source})')
    figure(f'start-up to both pages loaded (from the process start, ms): {startup(env)}')
    p = Program(root, 'test')
    watch = None
    try:
        ready(p, 'capture')
        ready(p, 'notebook')
        watch = RssWatch(processes(p)['program'])
        watch.phase = 'pages ready'
        p.call('notebook', 'plugin:window|show', {})
        p.window('notebook').set_script_timeout(600)
        p.window('capture').set_script_timeout(600)
        for changed in (True, False):
            for run in range(3):
                watch.phase = f'list_ideas in the capture page ({"after a change" if changed else "unchanged"})'
                got = p.window('capture').execute_async_script(LIST_IDEAS, changed)
                assert isinstance(got, list), got
                text_ms, value_ms, chars, rows = got
                figure(f'list_ideas through the bridge, {"after a change" if changed else "unchanged     "}, call {run + 1}: '
                       f'answer {text_ms:7.1f} ms, parsed {value_ms:7.1f} ms ({rows} ideas, {chars / 1e6:.1f} M chars)')
        for run in range(3):
            watch.phase = 'list_ideas in pages in the capture page'
            got = p.window('capture').execute_async_script(LIST_IDEAS_PAGED, IDEA_PAGE_ROWS)
            assert isinstance(got, list), got
            total_ms, pages = got
            figure(f'list_ideas in pages of {IDEA_PAGE_ROWS:,} (as the notes view reads it), run {run + 1}: '
                   f'{total_ms:7.1f} ms in all, each page to its parsed value {pages} ms')
        paints = []
        for i in range(5):
            watch.phase = f'notebook reload {i + 1}'
            paints.append(reload_to_first_card(p, 'inbox'))
        figure(f'notebook reload -> first note card painted: {median_ms(paints)}')
        p.wait('notebook', lambda d: d.find_elements('css selector', '#inbox-compose'))
        notebook_captures = []
        for i in range(10):
            watch.phase = f'notebook capture {i + 1}'
            notebook_captures.append(p.window('notebook').execute_async_script(NOTEBOOK_CAPTURE, f'本子里记 {i}'))
        figure(f'capture through the notebook page (Enter -> card painted): {median_ms(notebook_captures)}')
        window_captures = []
        for i in range(10):
            watch.phase = f'window capture {i + 1}'
            shown, saved = p.window('capture').execute_async_script(CAPTURE_ROUND, f'小窗里记 {i}')
            window_captures.append(saved)
        figure(f'capture through the capture window (Enter -> hidden): {median_ms(window_captures)}')
        figure(f'capture through the capture window (Enter -> hidden) while the notes view\'s whole read runs: '
               f'{capture_beside_whole_reads(p, watch)}')
        board = []
        for i in range(5):
            watch.phase = f'board reload {i + 1}'
            board.append(reload_to_first_card(p, 'board'))
        figure(f'task board reload -> first task card painted: {median_ms(board)}')
        watch.phase = 'search view'
        search_figures(p, RARE_WORDS[size])
        watch.phase = 'finding the pages\' processes'
        procs = processes(p)
        notebook_web = page_process(p, 'notebook', procs['web'])
        # Not the notebook's process again when there are two: a load still running there can outgrow the spin.
        capture_web = page_process(p, 'capture', [w for w in procs['web'] if w != notebook_web] or procs['web'])
        watch.phase = 'notebook shown and focused, idle'
        p.call('notebook', 'plugin:window|show', {})
        p.call('notebook', 'plugin:window|set_focus', {})
        time.sleep(5)
        watched = {'program': procs['program'], 'notebook web': notebook_web}
        if capture_web != notebook_web:
            watched['capture web'] = capture_web
        for i, pid in enumerate(procs['network']):
            watched[f'network {i}'] = pid
        cpu = idle_cpu(watched)
        figure('idle CPU over 30 s, from 5 s after show: ' + ', '.join(f'{k} {v:.2f} %' for k, v in cpu.items()))
        figure('peak RSS: ' + ', '.join(f'{k} {status_kb(v, "VmHWM") / 1024:.0f} MB' for k, v in watched.items()))
        watch.report(watched)
        watch = None
    finally:
        if watch:
            watch.stop.set()
        p.quit()
        shutil.rmtree(root, ignore_errors=True)


def capture_beside_whole_reads(p, watch):
    """Ten captures through the capture window, each Enter while the notebook page reads the whole list of notes."""
    p.js('notebook', WHOLE_READS, IDEA_PAGE_ROWS)
    # The first whole read done: the reads are under way, and each later Enter meets one in flight.
    p.wait('notebook', lambda d: d.execute_script('return window.__whole.reads.length || window.__whole.error'),
           timeout=120)
    first = p.js('notebook', 'return window.__whole.reads.length')
    saved = []
    for i in range(10):
        watch.phase = f'window capture beside the whole read {i + 1}'
        shown, ms = p.window('capture').execute_async_script(CAPTURE_ROUND, f'读着时记 {i}')
        saved.append(ms)
    whole = p.js('notebook', 'window.__whole.stop = true; return window.__whole')
    assert whole['running'] and not whole['error'], whole
    p.wait('notebook', lambda d: not d.execute_script('return window.__whole.running'), timeout=120)
    reads = whole['reads']
    return (f'{median_ms(saved)}; a whole read took {statistics.median(reads):.0f} ms (median of {len(reads)}), '
            f'{len(reads) - first} of them ended during the rounds')


def search_figures(p, rare):
    """The search view opened from the notebook's navigation, as a user opens it (the notes view it replaces
    is unmounted); a common and a rare word, 3 runs each."""
    p.js('notebook', "localStorage.setItem('quorvel.last-view', 'inbox'); location.reload()")
    ready(p, 'notebook')
    # Clicked again until the view is there: the reloaded page may not have replaced the old one yet.
    p.wait('notebook', lambda d: d.find_elements('css selector', '.search-field') or d.execute_script(NAVIGATE, 'search'))
    pause = page_module(p, 'notebook', 'search.js', 'return m.DEBOUNCE_MS;')
    web = processes(p)['web']
    notebook_web = page_process(p, 'notebook', web)
    for word in ('想法', rare):
        for run in range(3):
            ms, gap, cards = p.window('notebook').execute_async_script(SEARCH, word, pause)
            figure(f'search "{word}", run {run + 1}: last key -> first hits painted {ms:7.1f} ms after the {pause} ms '
                   f'debounce; longest timer gap {gap:.0f} ms; {cards} hit cards in the page; '
                   f'notebook web VmHWM {status_kb(notebook_web, "VmHWM") / 1024:.0f} MB')
    for run in range(3):
        p.window('notebook').execute_async_script(SEARCH, '想法', pause)
        ms, _ = p.window('notebook').execute_async_script(DRAG, None, DRAG_FRAMES)
        figure(f'search "想法", run {run + 1}: a drag of the scroll bar from top to bottom ({DRAG_FRAMES} frames) -> '
               f'the hits where it stopped painted {ms:7.1f} ms after its end')
        ms, _ = p.window('notebook').execute_async_script(DRAG, rare, DRAG_FRAMES)
        figure(f'search "想法", run {run + 1}: the same drag, then "{rare}" entered at its end -> '
               f'its first hits painted {ms:7.1f} ms after the key')
    p.js('notebook', NAVIGATE, 'inbox')
    p.js('notebook', 'location.reload()')
    ready(p, 'notebook')


def paste_figures():
    """Ctrl+V of a screenshot owned by xclip in the capture window, on an empty space, 3 runs of each size."""
    root = tempfile.mkdtemp()
    p = Program(root, 'test')
    try:
        ready(p, 'capture')
        ready(p, 'notebook')
        p.window('capture').set_script_timeout(120)
        for w, h in ((1600, 1000), (2880, 1800)):
            png = png_bytes(w, h, screenshot_pixels(w, h))
            owner = Xclip(png, 'image/png')
            try:
                for run in range(3):
                    show_capture(p)
                    p.js('capture', PASTE_WATCH)
                    slip(p).send_keys(Keys.CONTROL, 'v')
                    p.wait('capture', lambda d: d.execute_script('return window.__paste.thumb'), timeout=120)
                    got = p.js('capture', 'return window.__paste')
                    shown = 'no placeholder' if got['placeholder'] is None else \
                        f'placeholder at {got["placeholder"] - got["key"]:.0f} ms'
                    figure(f'Ctrl+V of a {w} x {h} screenshot ({len(png) / 1e6:.1f} MB PNG), run {run + 1}: '
                           f'thumbnail {got["thumb"] - got["key"]:7.1f} ms after the key; {shown}')
                    p.js('capture', "document.querySelectorAll('#cap-images .img-remove').forEach((b) => b.click())")
                    p.call('capture', 'plugin:window|hide', {})
                    time.sleep(1)
            finally:
                owner.stop()
    finally:
        p.quit()
        shutil.rmtree(root, ignore_errors=True)


def empty_startup():
    root = tempfile.mkdtemp()
    try:
        figures = startup(folders_env(root, "test"))
        figure(f'== empty space: start-up to both pages loaded (from the process start, ms): {figures}')
    finally:
        shutil.rmtree(root, ignore_errors=True)


def reference_ms():
    """A fixed task on the same cores (a 4.5 MB JSON text written and parsed, best of 3): the machine's speed
    at that moment, so that figures of runs at other times or on other machines can be set side by side."""
    rows = [{'id': f'01J{i:023d}', 'content': f'第 {i} 条想法', 'stage': 'inbox', 'n': i} for i in range(60000)]
    best = None
    for _ in range(3):
        start = time.perf_counter()
        json.loads(json.dumps(rows, ensure_ascii=False))
        took = (time.perf_counter() - start) * 1000
        best = took if best is None else min(best, took)
    return best


def on_two_cores():
    """Runs this bench again under taskset -c 0,1 unless it runs on exactly those two already."""
    if os.environ.get('QV_BENCH_ANY_CORES') == '1' or os.sched_getaffinity(0) == {0, 1}:
        return
    os.execvp('taskset', ['taskset', '-c', '0,1', sys.executable, *sys.argv])


def bridge():
    root = tempfile.mkdtemp()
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
        figure(f'bridge no-op round trip (1,000 calls in batches of 10): median {statistics.median(times):.3f} ms, '
              f'p90 {sorted(times)[90]:.3f} ms, min {min(times):.3f} ms')
    finally:
        p.quit()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == '__main__':
    on_two_cores()
    print(f'cores {sorted(os.sched_getaffinity(0))}')
    figure(f'reference task before the figures: {reference_ms():.0f} ms')
    wanted = sys.argv[1:] or ['100k', '10k', 'empty', 'paste', 'bridge']
    for what in wanted:
        if what == 'bridge':
            bridge()
        elif what == 'paste':
            paste_figures()
        elif what == 'empty':
            empty_startup()
        else:
            space_figures(what)
    figure(f'reference task after the figures: {reference_ms():.0f} ms')
