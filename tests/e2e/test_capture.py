"""The capture slip in the real program: what it shows and what the database then holds."""
import base64
import sqlite3

from selenium.webdriver.common.keys import Keys

from pages import (both_themes, enter, newline, page_module, paste_picture, ready, shot, show_capture, slip, start_zh,
                   type_in)


def hidden(p):
    p.wait('capture', lambda d: d.execute_script('return document.visibilityState') == 'hidden')


def ideas(p):
    return [(i['content'], [t['title'] for t in i['topics']]) for i in p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value']]


def texts(p, selector):
    return p.js('capture', f"return [...document.querySelectorAll({selector!r})].map(e => e.textContent)")


def test_enter_saves_a_note_hides_the_slip_and_clears_the_draft(launch):
    p = start_zh(launch)
    assert p.js('capture', 'return document.activeElement.id') == 'capture'
    both_themes(p, 'capture', 'capture-empty')
    type_in(p, '买牛奶')
    newline(p, '和鸡蛋')
    assert p.js('capture', "return JSON.parse(localStorage.getItem('quorvel.capture-draft'))") \
        == {'text': '买牛奶\n和鸡蛋', 'space': None}
    both_themes(p, 'capture', 'capture-typed')
    enter(p)
    hidden(p)
    assert ideas(p) == [('买牛奶\n和鸡蛋', [])]
    assert p.js('capture', "return [document.getElementById('capture').value, localStorage.getItem('quorvel.capture-draft')]") \
        == ['', None]
    # Escape hides the slip and keeps what was typed as the draft; Enter on nothing just dismisses.
    show_capture(p)
    type_in(p, '半句话', Keys.ESCAPE)
    hidden(p)
    show_capture(p)
    assert slip(p).get_attribute('value') == '半句话'
    slip(p).clear()
    enter(p)
    hidden(p)
    assert len(ideas(p)) == 1


def test_slash_commands_make_a_task_and_add_each_tag_once(launch):
    p = start_zh(launch)
    type_in(p, '/ta')
    assert texts(p, '#cap-cmd .cmd-id') == ['/task', '/tag']
    assert texts(p, '#cap-cmd .cmd-label') == ['记为任务', '打标签']
    both_themes(p, 'capture', 'capture-slash-panel')
    # With one space only, "/space" is not offered; the pill stays hidden.
    assert p.js('capture', "return document.getElementById('cap-space').hidden") is True
    # Escape closes the panel, not the window, and it stays closed while the line is a command line.
    type_in(p, Keys.ESCAPE)
    assert p.js('capture', "return document.getElementById('cap-cmd').hidden") is True
    assert p.visibility('capture') == 'visible'
    type_in(p, 'g')
    assert p.js('capture', "return document.getElementById('cap-cmd').hidden") is True
    slip(p).clear()
    type_in(p, '/tag 家庭', Keys.ENTER)
    assert slip(p).get_attribute('value') == ''
    type_in(p, '/tag 家庭', Keys.ENTER)
    assert texts(p, '#cap-mods .chip span:first-child') == ['#家庭']
    # Arrow Down wraps around the matches and Tab runs the highlighted one.
    type_in(p, '/t', Keys.ARROW_DOWN, Keys.ARROW_DOWN, Keys.TAB)
    assert texts(p, '#cap-mods .chip span:first-child') == ['任务', '#家庭']
    assert p.js('capture', "return JSON.parse(localStorage.getItem('quorvel.capture-mods'))") \
        == {'mode': 'task', 'tags': ['家庭']}
    both_themes(p, 'capture', 'capture-chips')
    type_in(p, '写周报')
    enter(p)
    hidden(p)
    tasks = p.call('notebook', 'list_tasks', {'spaceId': 'main'})['value']
    assert [(t['title'], t['status'], [x['title'] for x in t['topics']]) for t in tasks] == [('写周报', 'todo', ['家庭'])]
    assert ideas(p) == []
    # The chips reset to a plain note.
    assert texts(p, '#cap-mods .chip') == []
    assert p.js('capture', "return localStorage.getItem('quorvel.capture-mods')") is None
    show_capture(p)
    type_in(p, '/tag 家庭', Keys.ENTER, '周末去公园', Keys.ENTER)
    hidden(p)
    assert ideas(p) == [('周末去公园', ['家庭'])]


def test_pictures_alone_make_an_empty_note_shrunk_and_with_thumbnails(launch):
    p = start_zh(launch)
    size, prevented = paste_picture(p, 4000, 3000, 'image/jpeg', 0.97)
    assert prevented is True
    paste_picture(p, 100, 50, 'image/png')
    p.wait('capture', lambda d: d.execute_script("return document.querySelectorAll('#cap-images img').length") == 2)
    both_themes(p, 'capture', 'capture-pictures')
    enter(p)
    hidden(p)
    notes = p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value']
    assert [n['content'] for n in notes] == ['']
    images = p.call('notebook', 'list_item_images', {'spaceId': 'main', 'itemId': notes[0]['id']})['value']
    assert [i['seq'] for i in images] == [1, 2]
    dims = page_module(p, 'notebook', 'ipc.js', """
        const out = [];
        for (const id of args[0]) {
          const url = await m.invoke('get_item_image', { spaceId: 'main', imageId: id });
          const img = new Image(); img.src = url; await img.decode();
          out.push([url.slice(0, url.indexOf(';')), img.naturalWidth, img.naturalHeight]);
        }
        return out;""", [i['id'] for i in images])
    assert dims == [['data:image/jpeg', 2560, 1920], ['data:image/png', 100, 50]]
    # The thumbnails were made in the page and cached by the native side.
    for image in images:
        p.wait('notebook', lambda d: p.call('notebook', 'get_item_thumb', {'spaceId': 'main', 'imageId': image['id']})['value']['thumb'])
    thumb = p.call('notebook', 'get_item_thumb', {'spaceId': 'main', 'imageId': images[1]['id']})['value']['url']
    assert thumb.startswith('data:image/jpeg;base64,')
    size = page_module(p, 'notebook', 'ipc.js',
                       "const img = new Image(); img.src = args[0]; await img.decode(); return [img.naturalWidth, img.naturalHeight];",
                       thumb)
    assert size == [50, 50]


def test_draft_chips_and_pending_pictures_survive_a_reload(launch):
    p = start_zh(launch)
    type_in(p, '/task', Keys.ENTER, '未完的念头')
    paste_picture(p, 120, 80)
    p.wait('capture', lambda d: d.execute_script("return document.querySelectorAll('#cap-images img').length") == 1)
    # The picture list reaches IndexedDB before the reload.
    page_module(p, 'capture', 'ipc.js', "await new Promise((r) => setTimeout(r, 300));")
    p.js('capture', 'location.reload()')
    ready(p, 'capture')
    p.wait('capture', lambda d: d.execute_script("return document.querySelectorAll('#cap-images img').length") == 1)
    assert slip(p).get_attribute('value') == '未完的念头'
    assert texts(p, '#cap-mods .chip span:first-child') == ['任务']
    shot(p, 'capture', 'capture-restored')
    enter(p)
    hidden(p)
    tasks = p.call('notebook', 'list_tasks', {'spaceId': 'main'})['value']
    assert [t['title'] for t in tasks] == ['未完的念头']
    assert len(p.call('notebook', 'list_item_images', {'spaceId': 'main', 'itemId': tasks[0]['id']})['value']) == 1


def test_the_window_follows_the_text_up_to_460_then_the_text_scrolls(launch):
    p = start_zh(launch)
    def height():
        return p.call('capture', 'plugin:window|inner_size')['value']['height']
    small = height()
    assert 110 <= small < 200
    type_in(p, '一行')
    for _ in range(4):
        newline(p, '又一行')
    p.wait('capture', lambda d: height() > small)
    assert height() < 460
    p.js('capture', "const a = document.getElementById('capture'); a.value += '\\n再一行'.repeat(30);"
                    "a.dispatchEvent(new Event('input'))")
    p.wait('capture', lambda d: height() == 460)
    assert p.js('capture', "const a = document.getElementById('capture');"
                           "return [a.scrollHeight > a.clientHeight, getComputedStyle(a).overflowY]") == [True, 'auto']
    assert p.js('capture', "return Math.round(document.querySelector('.slip').getBoundingClientRect().height)") <= 418
    both_themes(p, 'capture', 'capture-tall')


def test_a_save_in_a_space_the_native_side_no_longer_has_in_front_shows_its_refusal(launch):
    p = start_zh(launch)
    # The native side announces a foreground space; the slip writes there from now on.
    p.call('notebook', 'plugin:event|emit', {'event': 'space-foreground', 'payload': 'Main'})
    p.wait('capture', lambda d: page_module(p, 'capture', 'ipc.js', 'return m.foregroundSpace();') == 'Main')
    type_in(p, '这条存不进去')
    enter(p)
    p.wait('capture', lambda d: d.find_element('id', 'cap-err').text == '目标空间已经变化,请确认后重新保存')
    assert p.visibility('capture') == 'visible'
    assert slip(p).get_attribute('value') == '这条存不进去'
    both_themes(p, 'capture', 'capture-refused')
    assert ideas(p) == []
    # Back in the main space the same entry saves.
    p.call('notebook', 'plugin:event|emit', {'event': 'space-foreground', 'payload': 'main'})
    p.wait('capture', lambda d: page_module(p, 'capture', 'ipc.js', 'return m.foregroundSpace();') == 'main')
    enter(p)
    hidden(p)
    assert ideas(p) == [('这条存不进去', [])]
    assert p.js('capture', "return document.getElementById('cap-err').textContent") == ''


def test_text_and_colours_from_other_devices_never_become_markup_or_style(launch):
    p = start_zh(launch)
    evil = '<img src=x onerror="window.__pwned=1">看 https://example.com/a(b)。图1'
    type_in(p, '/tag 红', Keys.ENTER)
    type_in(p, evil)
    enter(p)
    hidden(p)
    # A colour as a replayed operation could leave it: not a #RRGGBB value.
    con = sqlite3.connect(p.env['KX_DB_PATH'], timeout=5)
    con.execute("UPDATE topics SET color = 'red;background:url(https://example.com/x)'")
    con.commit()
    con.close()
    out = page_module(p, 'notebook', 'cards.js', """
        const t = await import('/assets/theme-mode.js');
        const [note] = await t.invokeInSpace('list_ideas');
        const box = document.createElement('div');
        box.append(t.linkifyText(note.content, []));
        const chip = m.tagChip(note.topics[0]);
        document.querySelector('main').append(box, chip);
        await new Promise((r) => setTimeout(r, 100));
        return { imgs: box.querySelectorAll('img').length, text: box.textContent,
                 links: [...box.querySelectorAll('a')].map((a) => a.getAttribute('href')),
                 pwned: window.__pwned === 1, tinted: chip.classList.contains('tinted'),
                 colour: chip.style.getPropertyValue('--tag-color'), stored: note.topics[0].color };""")
    assert out == {'imgs': 0, 'text': evil, 'links': ['https://example.com/a(b'], 'pwned': False, 'tinted': False,
                   'colour': '', 'stored': 'red;background:url(https://example.com/x)'}
    shot(p, 'notebook', 'notebook-peer-text')


def test_a_theme_change_follows_in_the_other_window_and_a_language_change_reloads_both(launch):
    p = start_zh(launch)
    p.js('capture', 'window.__kept = 1')
    page_module(p, 'notebook', 'theme-mode.js', "await m.setThemeMode('dark');")
    p.wait('capture', lambda d: d.execute_script('return document.documentElement.dataset.theme') == 'dark')
    assert p.js('capture', 'return window.__kept') == 1
    assert p.js('capture', "return localStorage.getItem('quorvel.theme')") == 'dark'
    shot(p, 'capture', 'capture-theme-followed-dark')
    p.js('notebook', 'window.__kept = 1')
    page_module(p, 'notebook', 'theme-mode.js', "m.setLanguage('en');")
    for label in ('capture', 'notebook'):
        p.wait(label, lambda d: d.execute_script(
            "return document.documentElement.dataset.ready === '1' && document.documentElement.lang") == 'en')
        assert p.js(label, 'return window.__kept') is None
    assert p.js('capture', "return document.getElementById('capture').placeholder").startswith('Jot down the thought')
    # A reload keeps the dark theme from the first frame.
    assert p.js('capture', 'return document.documentElement.dataset.theme') == 'dark'
    shot(p, 'capture', 'capture-english-dark')


def test_without_a_compositor_the_slip_paints_itself_flat(launch):
    # The test X server runs no compositing window manager: a transparent window would show black.
    p = start_zh(launch)
    show_capture(p)
    p.wait('capture', lambda d: d.execute_script('return document.documentElement.dataset.wm') == 'flat')
    assert p.js('capture', "return localStorage.getItem('quorvel.wm')") == 'flat'
    assert p.js('capture', 'return getComputedStyle(document.body).backgroundColor') != 'rgba(0, 0, 0, 0)'
    both_themes(p, 'capture', 'capture-flat')
