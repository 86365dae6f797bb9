"""Figures of the notebook window (run by hand under an X server: xvfb-run -a python3 bench_notebook.py).

Through WebDriver on the real program, timed inside the page:
1. first paint of the notebook page on a space of 10,000 notes and 2,000 tasks: from the navigation
   start of a reload to the first note card painted (median of 5 reloads);
2. one board drag in a column of 5,000 cards: from the drop to the moved card painted in its new
   place, and to the board redrawn from the stored order (median of 5 drags);
3. first paint of the board on 10,000 tasks: from the navigation start of a reload to the first task
   card painted, and to every card drawn (median of 5 reloads). `board` as the only argument
   measures this figure alone.
"""
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from conftest import Program, add_items, folders_env, run_until_loaded  # noqa: E402
from pages import ready  # noqa: E402

MAKE_TASKS = """
const done = arguments[arguments.length - 1];
(async () => {
  const { invoke } = await import('/assets/ipc.js');
  for (let i = 0; i < arguments[0]; i += 50) {
    await Promise.all(Array.from({ length: Math.min(50, arguments[0] - i) }, (_, k) =>
      invoke('create_task', { spaceId: 'main', title: `任务 ${i + k}`, topicId: null })));
  }
})().then(() => done(null), (e) => done(String(e)));
"""

FIRST_CARD = """
const done = arguments[arguments.length - 1];
if (window.__old) { done(null); return; }
const f = () => {
  if (document.querySelector('.note-card, .task-card')) requestAnimationFrame(() => done(performance.now()));
  else setTimeout(f, 1);
};
f();
"""

DRAG = """
const done = arguments[arguments.length - 1];
const body = document.querySelector('.col-body[data-status="todo"]');
const cards = body.querySelectorAll(':scope > .task-card');
const card = cards[cards.length - 1];
const first = cards[0];
const r = first.getBoundingClientRect();
const dt = new DataTransfer();
const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { dataTransfer: dt, clientX: r.left + 10, clientY: r.top + 2, bubbles: true, cancelable: true }));
fire(card, 'dragstart');
fire(body, 'dragover');
const t0 = performance.now();
fire(body, 'drop');
fire(card, 'dragend');
requestAnimationFrame(() => {
  const painted = performance.now() - t0;
  const id = card.dataset.id;
  const f = () => {
    const now = document.querySelector('.col-body[data-status="todo"] > .task-card');
    if (now && now.dataset.id === id && now !== card) done([painted, performance.now() - t0]);
    else setTimeout(f, 1);
  };
  f();
});
"""


ALL_CARDS = """
const done = arguments[arguments.length - 1];
const f = () => {
  if (document.querySelectorAll('.task-card').length >= arguments[0]) requestAnimationFrame(() => done(performance.now()));
  else setTimeout(f, 5);
};
f();
"""


def board_paint(p, count):
    """Median first-card and all-cards times of the board over 5 reloads."""
    first, whole = [], []
    for _ in range(5):
        first.append(reload_to_first_card(p, 'board'))
        whole.append(p.window('notebook').execute_async_script(ALL_CARDS, count))
    print(f'board of {count} tasks: first task card painted  median {statistics.median(first):7.1f} ms  '
          f'(min {min(first):.1f}, max {max(first):.1f})')
    print(f'                        every card drawn         median {statistics.median(whole):7.1f} ms')


def reload_to_first_card(p, view):
    p.js('notebook', f"window.__old = 1; localStorage.setItem('quorvel.last-view', '{view}'); location.reload()")
    while True:
        try:
            at = p.window('notebook').execute_async_script(FIRST_CARD)
        except Exception:  # the old document went away under the script
            at = None
        if at is not None:
            return at


def main():
    root = tempfile.mkdtemp()
    env = folders_env(root, 'test')
    run_until_loaded(env)
    add_items(env['KX_DB_PATH'], count=10_000, trashed=False)
    p = Program(root, 'test')
    try:
        ready(p, 'notebook')
        p.call('notebook', 'plugin:window|show', {})
        p.window('notebook').set_script_timeout(600)
        if sys.argv[1:] == ['board']:
            assert p.window('notebook').execute_async_script(MAKE_TASKS, 10_000) is None
            board_paint(p, 10_000)
            return
        assert p.window('notebook').execute_async_script(MAKE_TASKS, 2000) is None
        paints = []
        for _ in range(5):
            paints.append(reload_to_first_card(p, 'inbox'))
        print(f'ideas {len(p.call("notebook", "list_ideas", {"spaceId": "main"})["value"])}, '
              f'tasks {len(p.call("notebook", "list_tasks", {"spaceId": "main"})["value"])}')
        print(f'first note card painted  median {statistics.median(paints):7.1f} ms  (min {min(paints):.1f}, max {max(paints):.1f})')
        assert p.window('notebook').execute_async_script(MAKE_TASKS, 3000) is None
        reload_to_first_card(p, 'board')
        painted, redrawn = [], []
        for _ in range(5):
            a, b = p.window('notebook').execute_async_script(DRAG)
            painted.append(a)
            redrawn.append(b)
        print(f'drag in a 5,000-card column: drop -> moved card painted  median {statistics.median(painted):7.1f} ms')
        print(f'                             drop -> board redrawn        median {statistics.median(redrawn):7.1f} ms')
        assert p.window('notebook').execute_async_script(MAKE_TASKS, 5000) is None
        board_paint(p, 10_000)
    finally:
        p.quit()


if __name__ == '__main__':
    main()
