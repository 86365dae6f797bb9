"""Figure: hotkey press (xdotool) to the capture window shown and focused, notebook hidden, under an X
server (run by hand: xvfb-run -a python3 bench_hotkey.py). The page stamps the moment it is both
visible and focused; the figure is that stamp minus the moment before xdotool starts (one clock)."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from conftest import Program, add_items, folders_env, run_until_loaded  # noqa: E402

ARM = """
window.__shownAt = null;
const check = () => {
  if (window.__shownAt === null && document.visibilityState === 'visible' && document.hasFocus()) {
    window.__shownAt = Date.now();
  }
};
document.addEventListener('visibilitychange', check);
window.addEventListener('focus', check);
"""


def main(presses=20):
    with tempfile.TemporaryDirectory() as root:
        env = folders_env(root, 'test')
        run_until_loaded(env)
        add_items(env['KX_DB_PATH'], trashed=True)  # start-up then shows capture alone
        p = Program(root)
        try:
            p.js('capture', ARM)
            figures = []
            for _ in range(presses):
                p.call('capture', 'plugin:window|hide')
                p.wait('capture', lambda d: p.visibility('capture') == 'hidden')
                p.js('capture', 'window.__shownAt = null')
                time.sleep(0.05)
                pressed = time.time() * 1000
                subprocess.run(['xdotool', 'key', 'ctrl+alt+n'], check=True)
                shown = p.wait('capture', lambda d: d.execute_script('return window.__shownAt'))
                figures.append(shown - pressed)
            assert p.visibility('notebook') == 'hidden'
            print(f'hotkey to capture shown and focused: median {statistics.median(figures):.1f} ms '
                  f'(min {min(figures):.1f}, max {max(figures):.1f}, {presses} presses)')
        finally:
            p.quit()


if __name__ == '__main__':
    main()
