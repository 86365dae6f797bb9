"""The system clipboard in the real program, with another X client owning it: a pasted screenshot,
the clipboard link pill, copying a picture, and a slow owner that must not hold up the program."""
import base64
import time

import pytest
from selenium.webdriver.common.keys import Keys

from clipboard_owner import SlowOwner, Xclip, clipboard_bytes, png_bytes, png_pixels, sample_pixels
from pages import enter, page_module, ready, shot, show_capture, slip, start_zh


@pytest.fixture
def owners():
    started = []

    def own(data, target='UTF8_STRING'):
        owner = Xclip(data, target)
        started.append(owner)
        return owner

    yield own
    for owner in started:
        owner.stop()


# The page's own picture decoding, for comparing what was stored with what was on the clipboard.
PIXELS_OF = """
const img = new Image(); img.src = args[0]; await img.decode();
const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;
const g = c.getContext('2d'); g.drawImage(img, 0, 0);
return [c.width, c.height, Array.from(g.getImageData(0, 0, c.width, c.height).data)];
"""


def test_ctrl_v_of_a_screenshot_attaches_it_and_saves_it_with_the_note(launch, owners):
    w, h = 60, 40
    pixels = sample_pixels(w, h)
    owners(png_bytes(w, h, pixels), 'image/png')
    p = start_zh(launch)
    show_capture(p)
    slip(p).send_keys('截图一张')
    slip(p).send_keys(Keys.CONTROL, 'v')
    p.wait('capture', lambda d: d.execute_script("return document.querySelectorAll('#cap-images img').length") == 1)
    shot(p, 'capture', 'clipboard-pasted-screenshot')
    enter(p)
    p.wait('capture', lambda d: d.execute_script('return document.visibilityState') == 'hidden')
    notes = p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value']
    assert [n['content'] for n in notes] == ['截图一张']
    images = p.call('notebook', 'list_item_images', {'spaceId': 'main', 'itemId': notes[0]['id']})['value']
    assert [i['seq'] for i in images] == [1]
    url = p.call('notebook', 'get_item_image', {'spaceId': 'main', 'imageId': images[0]['id']})['value']
    assert url.startswith('data:image/png;base64,')
    assert page_module(p, 'notebook', 'ipc.js', PIXELS_OF, url) == [w, h, pixels]


def test_a_program_link_on_the_clipboard_shows_the_pill_and_other_text_does_not(launch, owners):
    p = start_zh(launch)
    p.call('notebook', 'plugin:window|show', {})
    task = p.call('notebook', 'create_task', {'spaceId': 'main', 'title': '剪贴板里的任务', 'topicId': None})['value']
    owners('随便一段文字'.encode())
    p.js('notebook', "window.dispatchEvent(new Event('focus'))")
    time.sleep(0.5)
    assert not p.window('notebook').find_elements('id', 'deeplink-pill')
    link = f'  quorvel://open?space=main&item={task}\n'
    owners(link.encode())
    assert p.call('notebook', 'plugin:clipboard|read_text') == {'ok': True, 'value': link}
    p.js('notebook', "window.dispatchEvent(new Event('focus'))")
    p.wait('notebook', lambda d: d.find_elements('id', 'deeplink-pill'))
    pill = p.window('notebook').find_element('id', 'deeplink-pill')
    assert pill.text.startswith('剪贴板里有一条澄屿链接')
    shot(p, 'notebook', 'clipboard-link-pill')
    pill.find_element('css selector', '.btn').click()
    p.wait('notebook', lambda d: d.find_elements('css selector', f'.task-card.located[data-id="{task}"]'))


def test_write_image_puts_a_png_that_other_programs_read_back_pixel_for_pixel(launch):
    p = launch()
    ready(p, 'notebook')
    # Half-transparent pixels too: the native path carries alpha unpremultiplied.
    w, h = 7, 5
    pixels = [v for i in range(w * h) for v in ((i * 29) % 256, (i * 71) % 256, (i * 13) % 256, (i * 41) % 256)]
    answer = p.call('notebook', 'plugin:clipboard|write_image',
                    {'width': w, 'height': h, 'rgba': base64.b64encode(bytes(pixels)).decode()})
    assert answer == {'ok': True, 'value': None}
    assert png_pixels(clipboard_bytes('image/png')) == (w, h, bytes(pixels))
    # A picture copied in the page while its own clipboard refuses goes through the native one.
    w, h = 30, 20
    pixels = sample_pixels(w, h)
    url = 'data:image/png;base64,' + base64.b64encode(png_bytes(w, h, pixels)).decode()
    page_module(p, 'notebook', 'item-images.js', """
        navigator.clipboard.write = () => Promise.reject(new Error('refused'));
        const img = new Image(); img.src = args[0]; await img.decode();
        await m.copyImageToClipboard(img);""", url)
    assert png_pixels(clipboard_bytes('image/png')) == (w, h, bytes(pixels))
    # Read back by the program itself, in the form the page takes.
    picture = p.call('notebook', 'plugin:clipboard|read_image')['value']
    assert (picture['width'], picture['height'], base64.b64decode(picture['rgba'])) == (w, h, bytes(pixels))


def test_an_empty_clipboard_gives_no_picture_and_no_text(launch, owners):
    p = launch()
    ready(p, 'notebook')
    owners(b'', 'image/x-unknown')
    assert p.call('notebook', 'plugin:clipboard|read_image') == \
        {'ok': True, 'value': {'width': 0, 'height': 0, 'rgba': ''}}
    assert p.call('notebook', 'plugin:clipboard|read_text') == {'ok': False, 'error': '剪贴板里没有文本'}


def test_a_slow_clipboard_owner_does_not_hold_up_the_program(launch):
    p = launch()
    ready(p, 'notebook')
    owner = SlowOwner('quorvel://open?space=main&item=01JSLOW0000000000000000000', delay=3.0)
    try:
        p.js('notebook', """
            window.__clip = null;
            window.webkit.messageHandlers.qv.postMessage({cmd: 'plugin:clipboard|read_text', args: {}})
              .then((r) => { window.__clip = JSON.parse(r); });""")
        started = time.monotonic()
        assert p.call('notebook', 'plugin:app|identifier')['value'] == 'app.quorvel.notebook'
        assert time.monotonic() - started < 2.0
        assert p.js('notebook', 'return window.__clip') is None
        p.wait('notebook', lambda d: d.execute_script('return window.__clip'), timeout=15)
        assert p.js('notebook', 'return window.__clip') == \
            {'ok': True, 'value': 'quorvel://open?space=main&item=01JSLOW0000000000000000000'}
    finally:
        owner.stop()
