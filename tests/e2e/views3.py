"""Helpers for the tags, search and settings tests: mounting a view into the notebook page and
calling space commands."""
from pages import page_module

# Mounts `fn` of `module` into a fresh host in the notebook page; navigation is recorded in
# window.__nav. window.__view holds the mounted view.
MOUNT = """
document.querySelector('main').hidden = true;
let host = document.getElementById('view-host');
if (!host) { host = document.createElement('div'); host.id = 'view-host'; host.style.cssText = 'height: 100vh';
  document.body.append(host); }
window.__nav = [];
window.__view = m[args[0]](host, { navigate: (view, handover) => window.__nav.push({ view, handover }) });
"""


def mount(p, module, fn):
    page_module(p, 'notebook', module, MOUNT, fn)


def unmount(p):
    p.js('notebook', 'window.__view.unmount()')


def call(p, cmd, **args):
    out = p.call('notebook', cmd, {'spaceId': 'main', **args})
    assert out['ok'], out
    return out['value']


def tags(p):
    return {t['title']: t for t in call(p, 'list_topics_full')}


def css(p, selector):
    return p.window('notebook').find_elements('css selector', selector)


def texts(p, selector):
    # Read in one script, so that a redraw between finding and reading cannot leave stale elements.
    return p.js('notebook', 'return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim())', selector)
