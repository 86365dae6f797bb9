"""The settings panel in the real program: theme and language in both windows, the device alias
and the hotkey recorder."""
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from pages import both_themes, page_module, ready, start_zh
from test_hotkeys_x11 import TAKEN
from views3 import call, css, texts


def open_panel(p, pane='general'):
    page_module(p, 'notebook', 'settings.js', 'await m.openSettings(args[0]);', pane)
    p.wait('notebook', lambda d: css(p, '.qv-settings'))


def keys(p, *seq):
    chain = ActionChains(p.window('notebook'))
    for k in seq:
        chain = chain.send_keys(k)
    chain.perform()


def combo(p, which):
    return css(p, f'.hotkey-row[data-which="{which}"] kbd.combo')[0].text


def message(p, which):
    return css(p, f'.hotkey-row[data-which="{which}"] .hotkey-message')[0].text


def test_theme_and_language_apply_to_both_windows_and_the_alias_is_saved(launch):
    p = start_zh(launch)
    open_panel(p)
    assert texts(p, '.set-cat') == ['通用', '快捷键', '备份与恢复']
    both_themes(p, 'notebook', 'settings-general')
    css(p, '.segmented[data-name="theme"] .seg[data-value="dark"]')[0].click()
    for label in ('notebook', 'capture'):
        p.wait(label, lambda d: d.execute_script('return document.documentElement.dataset.theme') == 'dark')

    # The alias: saved trimmed, shown back by the native side, then cleared to null.
    p.wait('notebook', lambda d: css(p, '.alias-field')[0].is_enabled())
    me = call(p, 'device_identity')['this_device']
    assert texts(p, '.pane-general .set-label .desc')[-1] == f'本机 · {me[:6]}'
    alias = lambda: {d['device_id']: d['alias'] for d in call(p, 'device_identity')['devices']}.get(me)
    f = css(p, '.alias-field')[0]
    f.send_keys('  书房台式机 ', Keys.ENTER)
    p.wait('notebook', lambda d: texts(p, '.alias-message') == ['已保存,会同步到其他设备'])
    assert alias() == '书房台式机'
    f.send_keys(Keys.CONTROL, 'a', Keys.BACKSPACE, Keys.ENTER)
    p.wait('notebook', lambda d: texts(p, '.alias-message') == ['已清除别名'])
    assert alias() is None
    # Escape in the field restores it and leaves the panel open.
    f.send_keys('草稿', Keys.ESCAPE)
    assert f.get_attribute('value') == '' and css(p, '.qv-settings')

    css(p, '.segmented[data-name="lang"] .seg[data-value="en"]')[0].click()
    for label in ('notebook', 'capture'):
        p.wait(label, lambda d: d.execute_script('return document.documentElement.lang') == 'en')
        ready(p, label)
    assert p.js('capture', "return localStorage.getItem('quorvel.lang')") == 'en'


def test_the_recorder_refuses_a_bare_key_and_shows_a_native_conflict(launch):
    # The program refuses Ctrl+Alt+J as if another program held it (another X client's grab is
    # tested in test_hotkeys_x11).
    p = start_zh(launch, env={'QV_TEST_TAKEN_HOTKEYS': 'Ctrl+Alt+J'})
    # The capture window's request opens the panel on its shortcuts pane.
    page_module(p, 'notebook', 'settings.js', 'm.followSettingsRequests();')
    assert p.call('capture', 'open_settings')['ok']
    p.wait('notebook', lambda d: css(p, '.pane-hotkeys') and css(p, '.pane-hotkeys')[0].is_displayed())
    assert combo(p, 'notebook') == 'Ctrl+Alt+M'
    css(p, '.hotkey-row[data-which="notebook"] .hotkey-change')[0].click()
    assert combo(p, 'notebook') == '按下新快捷键…'
    keys(p, Keys.SHIFT)
    assert message(p, 'notebook') == ''
    keys(p, 'n')
    assert message(p, 'notebook') == '要按住至少一个修饰键(Ctrl / Alt …)'
    assert combo(p, 'notebook') == '按下新快捷键…'
    both_themes(p, 'notebook', 'settings-recording')
    # Escape ends the recording only; a second one closes the panel.
    keys(p, Keys.ESCAPE)
    assert combo(p, 'notebook') == 'Ctrl+Alt+M' and css(p, '.qv-settings')
    keys(p, Keys.ESCAPE)
    p.wait('notebook', lambda d: not css(p, '.qv-settings'))

    open_panel(p, 'hotkeys')
    css(p, '.hotkey-row[data-which="notebook"] .hotkey-change')[0].click()
    ActionChains(p.window('notebook')).key_down(Keys.CONTROL).key_down(Keys.ALT).send_keys('j') \
        .key_up(Keys.ALT).key_up(Keys.CONTROL).perform()
    p.wait('notebook', lambda d: TAKEN in message(p, 'notebook'))
    assert combo(p, 'notebook') == 'Ctrl+Alt+M'
    # Ctrl, Shift and Space are taken in that order.
    css(p, '.hotkey-row[data-which="capture"] .hotkey-change')[0].click()
    ActionChains(p.window('notebook')).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys(Keys.SPACE) \
        .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform()
    p.wait('notebook', lambda d: message(p, 'capture') == '已更新,立即生效')
    assert combo(p, 'capture') == 'Ctrl+Shift+Space'
    assert p.call('notebook', 'get_hotkeys')['value']['capture'] == 'Ctrl+Shift+Space'
