"""Helpers for the page tests: a program whose pages run in Chinese, typing into the capture slip,
synthetic pictures, and screenshots of each state for looking at."""
import os

from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.keys import Keys

SHOTS = os.environ.get('QV_SHOTS', os.path.join(os.path.dirname(__file__), '../../build/e2e-shots'))


def ready(p, label):
    p.wait(label, lambda d: d.execute_script('return document.documentElement.dataset.ready') == '1')


def start_zh(launch, **kw):
    """Both pages reloaded with the language fixed to Chinese (the test X server speaks English)."""
    p = launch(**kw)
    ready(p, 'capture')
    ready(p, 'notebook')
    p.js('capture', "localStorage.setItem('quorvel.lang', 'zh')")
    state = "return [document.documentElement.dataset.ready, document.documentElement.lang, localStorage.getItem('quorvel.lang')]"
    for label in ('capture', 'notebook'):
        for attempt in range(3):
            p.js(label, 'location.reload()')
            try:
                p.wait(label, lambda d: d.execute_script(state)[:2] == ['1', 'zh-CN'], timeout=8)
                break
            except TimeoutException:
                if attempt == 2:
                    raise AssertionError(f'{label} never loaded in Chinese: {p.js(label, state)}')
    return p


def show_capture(p):
    p.call('notebook', 'plugin:window|show', {'label': 'capture'})
    p.wait('capture', lambda d: d.execute_script('return document.visibilityState') == 'visible')


def slip(p):
    return p.window('capture').find_element('id', 'capture')


def type_in(p, text, *keys):
    slip(p).send_keys(text, *keys)


def newline(p, then=''):
    """Shift+Enter (a line break), then `then` typed."""
    slip(p).send_keys(Keys.SHIFT, Keys.ENTER)
    if then:
        slip(p).send_keys(then)


def enter(p):
    slip(p).send_keys(Keys.ENTER)


def page_module(p, label, module, body, *args):
    """Runs `body` (an async function body with `m` the module) in the page; its value."""
    script = ("const done = arguments[arguments.length - 1]; const args = [...arguments].slice(0, -1);"
              f"import('/assets/{module}').then(async (m) => {{ {body} }})"
              ".then((v) => done({ok: v === undefined ? null : v}), (e) => done({err: String(e)}));")
    out = p.window(label).execute_async_script(script, *args)
    if 'err' in out:
        raise AssertionError(out['err'])
    return out['ok']


# A picture of the given size made in the page and pasted into the slip as a file.
PASTE = """
const [w, h, type, q] = args;
const c = document.createElement('canvas'); c.width = w; c.height = h;
const g = c.getContext('2d');
for (let i = 0; i < 24; i++) { g.fillStyle = `hsl(${i * 15}, 70%, 50%)`; g.fillRect((i * w) / 24, 0, w / 24 + 1, h); }
g.fillStyle = '#fff'; g.fillRect(w / 4, h / 4, w / 2, h / 2);
const blob = await new Promise((r) => c.toBlob(r, type, q));
const file = new File([blob], 'p', { type });
const dt = new DataTransfer(); dt.items.add(file);
const ev = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
document.getElementById('capture').dispatchEvent(ev);
return [blob.size, ev.defaultPrevented];
"""


def paste_picture(p, w, h, type_='image/png', q=None):
    return page_module(p, 'capture', 'ipc.js', PASTE, w, h, type_, q)


# A pixel that changes every frame while a screenshot is taken: without accelerated compositing (a
# machine without a GPU) the driver's screenshot waits for the page's next frame, and a page at rest
# draws none.
KEEP_DRAWING = """
const dot = document.createElement('div');
dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:.01;pointer-events:none';
document.documentElement.append(dot);
let n = 0;
const step = () => { if (!dot.isConnected) return; dot.style.background = n++ % 2 ? '#000' : '#fff'; requestAnimationFrame(step); };
requestAnimationFrame(step);
window.__qvShotDot = dot;
"""


def shot(p, label, name):
    os.makedirs(SHOTS, exist_ok=True)
    # Two frames, so that what the page just drew is painted.
    p.window(label).execute_async_script(
        'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));')
    p.js(label, KEEP_DRAWING)
    try:
        p.window(label).save_screenshot(os.path.join(SHOTS, f'{name}.png'))
    finally:
        p.js(label, 'if (window.__qvShotDot) window.__qvShotDot.remove()')


def both_themes(p, label, name):
    """Screenshots of the window's current state in the light and the dark theme."""
    for theme in ('light', 'dark'):
        p.js(label, f"document.documentElement.dataset.theme = '{theme}'")
        shot(p, label, f'{name}-{theme}')
    p.js(label, "document.documentElement.dataset.theme = 'light'")
