"""The system clipboard in the real program, with another X client owning it: a pasted screenshot,
text offered in the forms X programs offer it, the clipboard link pill, copying a picture, and a slow
owner that must not hold up the program."""
import base64
import os
import time
import zlib

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from clipboard_owner import (Owner, SlowOwner, Xclip, clipboard_bytes, png_bytes, png_pixels, sample_pixels,
                             screenshot_pixels)
from pages import enter, page_module, ready, shot, show_capture, slip, start_zh
from test_notebook import go, note_card, notebook, one, open_editor

TIME_FACTOR = float(os.environ.get('QV_TEST_TIME_FACTOR', '1'))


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


# The Adler-32 of a picture's decoded RGBA pixels, each of the pictures given as a data URL, and its
# size; the same sum as Python's zlib.adler32.
ADLER_OF = """
const out = [];
for (const url of args) {
  const img = new Image(); img.src = url; await img.decode();
  const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;
  const g = c.getContext('2d'); g.drawImage(img, 0, 0);
  const px = g.getImageData(0, 0, c.width, c.height).data;
  let a = 1, b = 0;
  for (let i = 0; i < px.length; i += 4096) {
    const end = Math.min(px.length, i + 4096);
    for (let k = i; k < end; k++) { a += px[k]; b += a; }
    a %= 65521; b %= 65521;
  }
  out.push([c.width, c.height, ((b << 16) | a) >>> 0]);
}
return out;
"""

# What the page's own rules for stored pictures make of a PNG file (given in base64).
SHRUNK = """
const up = await m.shrinkForUpload(new Blob([m.base64ToBytes(args[0])], { type: 'image/png' }));
return [up.type, 'data:' + up.type + ';base64,' + await m.blobToBase64(up)];
"""


@pytest.mark.parametrize('w, h', [(1600, 1000), (2880, 1800), (3840, 2160)])
def test_a_pasted_screenshot_is_stored_with_the_pixels_the_picture_rules_give(launch, owners, w, h):
    pixels = screenshot_pixels(w, h)
    png = png_bytes(w, h, pixels)
    owners(png, 'image/png')
    p = start_zh(launch)
    show_capture(p)
    slip(p).send_keys('一张大截图')
    slip(p).send_keys(Keys.CONTROL, 'v')
    p.wait('capture', lambda d: d.execute_script(
        "const i = document.querySelector('#cap-images img'); return i && i.complete && i.naturalWidth > 0"),
        timeout=30 * TIME_FACTOR)
    assert p.js('capture', "return document.querySelectorAll('#cap-images .coming').length") == 0
    enter(p)
    p.wait('capture', lambda d: d.execute_script('return document.visibilityState') == 'hidden',
           timeout=30 * TIME_FACTOR)
    notes = p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value']
    assert [n['content'] for n in notes] == ['一张大截图']
    images = p.call('notebook', 'list_item_images', {'spaceId': 'main', 'itemId': notes[0]['id']})['value']
    assert len(images) == 1
    p.window('notebook').set_script_timeout(60 * TIME_FACTOR)
    # A picture of megabytes is a long answer: fetched as the pages fetch it.
    url = page_module(p, 'notebook', 'ipc.js',
                      "return await m.invoke('get_item_image', {spaceId: 'main', imageId: args[0]});", images[0]['id'])
    mime, expected = page_module(p, 'notebook', 'item-images.js', SHRUNK, base64.b64encode(png).decode())
    assert url.startswith(f'data:{mime};base64,')
    stored, reference = page_module(p, 'notebook', 'ipc.js', ADLER_OF, url, expected)
    assert stored == reference
    if mime == 'image/jpeg':  # redrawn with its longer side at 2,560 pixels
        assert w > 2560 and stored[:2] == [2560, round(h * 2560 / w)]
    else:  # stored as it came (a redrawn file would not be smaller): the clipboard's own pixels
        assert stored == [w, h, zlib.adler32(pixels)]


def test_a_slow_picture_shows_a_placeholder_in_the_strip_until_it_is_in(launch):
    w, h = 60, 40
    pixels = sample_pixels(w, h)
    p = start_zh(launch)
    show_capture(p)
    owner = SlowOwner(png_bytes(w, h, pixels), delay=1.5, target='image/png')
    try:
        slip(p).send_keys(Keys.CONTROL, 'v')
        p.wait('capture', lambda d: d.execute_script(
            "return document.querySelectorAll('#cap-images .img-thumb.coming').length === 1"))
        assert p.js('capture', "return document.querySelectorAll('#cap-images img').length") == 0
        shot(p, 'capture', 'clipboard-picture-coming')
        p.wait('capture', lambda d: d.execute_script(
            "return document.querySelectorAll('#cap-images img').length === 1"), timeout=15)
        assert p.js('capture', "return document.querySelectorAll('#cap-images .coming').length") == 0
    finally:
        owner.stop()


def test_a_failing_picture_read_shows_the_paste_failure(launch, owners):
    w, h = 60, 40
    owners(png_bytes(w, h, sample_pixels(w, h)), 'image/png')
    # Every answer goes by fetch, and this page's fetches of answers are lost.
    p = start_zh(launch, env={'QV_TEST_LONG_ANSWER_BYTES': '64'})
    show_capture(p)
    p.js('capture', """
        const real = window.fetch;
        window.fetch = (url, ...rest) => String(url).includes('/~answer/') ? Promise.reject(new TypeError('lost'))
                                                                       : real(url, ...rest);""")
    slip(p).send_keys(Keys.CONTROL, 'v')
    p.wait('capture', lambda d: d.execute_script(
        "return [...document.querySelectorAll('.qv-toast')].map((e) => e.textContent).includes('粘贴图片失败')"))
    assert p.js('capture', "return document.querySelectorAll('#cap-images .img-thumb').length") == 0


# Text as X programs offer it: xterm and xclip only as UTF8_STRING, others only as the MIME name, old
# ones only as Latin-1 STRING; a few only as TEXT or a bare text/plain, names the browser never asks for.
TEXT_FORMS = [('UTF8_STRING', '终端里复制的一行 ✓'), ('text/plain;charset=utf-8', '网页里复制的一行 ✓'),
              ('STRING', 'from an old program: café'), ('TEXT', '只说 TEXT 的程序 ✓'),
              ('text/plain', '只说 text/plain 的程序 ✓')]


def encoded(target, text):
    return text.encode('latin-1' if target == 'STRING' else 'utf-8')


def box_value(box):
    return box.get_attribute('value')


def ctrl(p, label, key):
    """Ctrl+key in the focused box, where its caret is (an element's send_keys moves it to the end)."""
    ActionChains(p.window(label)).key_down(Keys.CONTROL).send_keys(key).key_up(Keys.CONTROL).perform()


@pytest.mark.parametrize('target, text', TEXT_FORMS)
def test_text_in_any_one_form_pastes_into_the_slip_at_the_caret(launch, owners, target, text):
    owners(encoded(target, text), target)
    p = start_zh(launch)
    show_capture(p)
    slip(p).send_keys('开头结尾')
    p.js('capture', "document.getElementById('capture').setSelectionRange(2, 2)")
    ctrl(p, 'capture', 'v')
    p.wait('capture', lambda d: box_value(slip(p)) == f'开头{text}结尾')
    # A selection is replaced.
    p.js('capture', "document.getElementById('capture').setSelectionRange(0, 2)")
    ctrl(p, 'capture', 'v')
    p.wait('capture', lambda d: box_value(slip(p)) == f'{text}{text}结尾')
    assert p.js('capture', "return document.querySelectorAll('#cap-images .img-thumb').length") == 0
    assert p.js('capture', "return JSON.parse(localStorage.getItem('quorvel.capture-draft')).text") == f'{text}{text}结尾'
    enter(p)
    p.wait('capture', lambda d: d.execute_script('return document.visibilityState') == 'hidden')
    assert [n['content'] for n in p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value']] == [f'{text}{text}结尾']


@pytest.mark.parametrize('target, text', [TEXT_FORMS[0], TEXT_FORMS[1], TEXT_FORMS[3]])
def test_text_in_one_form_pastes_into_every_notebook_box_that_takes_pictures(launch, owners, target, text):
    owners(encoded(target, text), target)
    p = notebook(launch)
    p.call('notebook', 'capture_note', {'spaceId': 'main', 'content': '旧随记'})
    p.js('notebook', "window.dispatchEvent(new Event('focus'))")
    p.wait('notebook', lambda d: d.find_elements('css selector', '.note-card .note-text'))

    def paste_into(box, before):
        box.send_keys(Keys.CONTROL, 'v')
        p.wait('notebook', lambda d: box_value(box) == before + text)

    compose = one(p, '#inbox-compose')
    compose.click()
    compose.send_keys('新的:')
    paste_into(compose, '新的:')
    editor = open_editor(p, note_card(p, '旧随记'))
    editor.send_keys(Keys.END)
    paste_into(editor, '旧随记')
    editor.send_keys(Keys.ESCAPE)
    go(p, 'board')
    p.js('notebook', "document.querySelector('.board-compose').hidden = false; document.getElementById('board-compose').focus()")
    board = one(p, '#board-compose')
    paste_into(board, '')
    assert p.js('notebook', "return document.querySelectorAll('.img-strip.pending .img-thumb').length") == 0


@pytest.mark.parametrize('target', ['UTF8_STRING', 'text/plain;charset=utf-8'])
def test_a_clipboard_with_a_picture_and_text_pastes_the_picture_in_either_form(launch, target):
    w, h = 20, 10
    p = start_zh(launch)
    show_capture(p)
    slip(p).send_keys('说明')
    owner = Owner({'image/png': png_bytes(w, h, sample_pixels(w, h)), target: '图的名字'.encode()})
    try:
        slip(p).send_keys(Keys.CONTROL, 'v')
        p.wait('capture', lambda d: d.execute_script("return document.querySelectorAll('#cap-images img').length") == 1)
        assert box_value(slip(p)) == '说明'
    finally:
        owner.stop()


def test_enter_waits_for_a_picture_on_its_way_and_the_next_note_gets_none(launch):
    w, h = 60, 40
    p = start_zh(launch)
    show_capture(p)
    slip(p).send_keys('等图')
    owner = SlowOwner(png_bytes(w, h, sample_pixels(w, h)), delay=3.0, target='image/png')
    try:
        slip(p).send_keys(Keys.CONTROL, 'v')
        enter(p)
        # The slip stays, showing the picture coming; what is typed meanwhile belongs to the note.
        p.wait('capture', lambda d: d.execute_script("return document.querySelectorAll('#cap-images .coming').length") == 1)
        slip(p).send_keys('的说明')
        assert p.js('capture', "return [document.visibilityState, document.querySelectorAll('#cap-images .coming').length]") \
            == ['visible', 1]
        p.wait('capture', lambda d: d.execute_script('return document.visibilityState') == 'hidden', timeout=30)
    finally:
        owner.stop()
    notes = p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value']
    assert [n['content'] for n in notes] == ['等图的说明']
    images = p.call('notebook', 'list_item_images', {'spaceId': 'main', 'itemId': notes[0]['id']})['value']
    assert [i['seq'] for i in images] == [1]
    assert p.js('capture', "return [document.getElementById('capture').value, "
                           "document.querySelectorAll('#cap-images .img-thumb').length]") == ['', 0]
    show_capture(p)
    slip(p).send_keys('下一条')
    enter(p)
    p.wait('capture', lambda d: d.execute_script('return document.visibilityState') == 'hidden')
    notes = p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value']
    assert sorted(n['content'] for n in notes) == ['下一条', '等图的说明']
    following = next(n for n in notes if n['content'] == '下一条')
    assert p.call('notebook', 'list_item_images', {'spaceId': 'main', 'itemId': following['id']})['value'] == []


def test_the_notes_compose_box_waits_for_a_picture_on_its_way_and_the_next_note_gets_none(launch):
    w, h = 60, 40
    p = notebook(launch)
    compose = one(p, '#inbox-compose')
    compose.click()
    compose.send_keys('等图的随记')
    owner = SlowOwner(png_bytes(w, h, sample_pixels(w, h)), delay=3.0, target='image/png')
    try:
        compose.send_keys(Keys.CONTROL, 'v')
        compose.send_keys(Keys.ENTER)
        p.wait('notebook', lambda d: d.execute_script("return document.querySelectorAll('.coming').length") == 1)
        assert p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value'] == []
        p.wait('notebook', lambda d: p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value'], timeout=30)
    finally:
        owner.stop()
    saved = p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value']
    assert [n['content'] for n in saved] == ['等图的随记']
    p.wait('notebook', lambda d: p.call('notebook', 'list_item_images',
                                        {'spaceId': 'main', 'itemId': saved[0]['id']})['value'])
    assert p.js('notebook', "return document.querySelectorAll('.inbox-compose .img-thumb, .coming').length") == 0
    compose = one(p, '#inbox-compose')
    compose.send_keys('下一条', Keys.ENTER)
    p.wait('notebook', lambda d: len(p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value']) == 2)
    following = next(n for n in p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value'] if n['content'] == '下一条')
    assert p.call('notebook', 'list_item_images', {'spaceId': 'main', 'itemId': following['id']})['value'] == []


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
