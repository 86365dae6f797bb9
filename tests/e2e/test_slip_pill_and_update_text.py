"""Two things a user sees: the capture slip's text keeps clear of the space pill, and a failed update
check says so once, in the program's own words."""
import socket

from pages import shot, show_capture, slip, start_zh

# The room between the end of the text box's lines and the pill's left edge, and the pill's width.
CLEARANCE = """
const area = document.getElementById('capture'), pill = document.getElementById('cap-space');
const a = area.getBoundingClientRect(), q = pill.getBoundingClientRect();
const textRight = a.right - parseFloat(getComputedStyle(area).paddingRight);
return [q.left - textRight, q.width];
"""


def test_the_text_box_reserves_the_space_pills_width(launch):
    p = start_zh(launch, mode='normal')
    for name in ('家里的本子', '一个名字相当长的工作空间'):
        assert p.call('notebook', 'create_space', {'name': name})['ok']
    show_capture(p)
    p.js('capture', "window.dispatchEvent(new Event('focus'))")  # the slip reloads the spaces on focus
    p.wait('capture', lambda d: not d.execute_script("return document.getElementById('cap-space').hidden"))
    shot(p, 'capture', 'slip-pill-placeholder')
    slip(p).send_keys('这是一行超过二十五个汉字的长句子,用来看看文字会不会跑到空间标签的下面去')
    shot(p, 'capture', 'slip-pill-long-line')
    room, width = p.js('capture', CLEARANCE)
    assert width > 0 and room >= 0, (room, width)
    # One space again: the pill hides and the text takes the whole width back.
    p.js('capture', "document.getElementById('cap-space').hidden = true")
    p.wait('capture', lambda d: d.execute_script(
        "return getComputedStyle(document.getElementById('capture')).paddingRight") == '20px')


def test_a_failed_update_check_names_its_cause_once(launch):
    # A loopback port that is bound but not listening refuses the check's connection.
    refusing = socket.socket()
    refusing.bind(('127.0.0.1', 0))
    try:
        endpoint = f'http://127.0.0.1:{refusing.getsockname()[1]}/latest.json'
        p = start_zh(launch, env={'QV_TEST_UPDATE_ENDPOINT': endpoint})
        p.call('notebook', 'plugin:window|show', {})
        p.window('notebook').find_element('id', 'sync-entry').click()
        p.wait('notebook', lambda d: d.find_elements('css selector', '#sync-panel .sync-update button'))
        p.window('notebook').find_element('css selector', '#sync-panel .sync-update button').click()
        p.wait('notebook', lambda d: d.find_elements('css selector', '.update-flash'))
        text = p.window('notebook').find_element('css selector', '.update-flash').text
        shot(p, 'notebook', 'update-check-failed')
        assert text.startswith('检查更新失败:连不上更新服务器('), text
        assert text.count('检查更新失败') == 1, text
    finally:
        refusing.close()
