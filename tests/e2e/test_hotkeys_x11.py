"""Global hotkeys against another X client that holds a key first."""
import subprocess

from Xlib import X, XK, display as xdisplay

TAKEN = '这个快捷键可能被别的程序占用了,没换成——换一个再试'


def grab(*keys, modifiers=X.ControlMask | X.Mod1Mask):
    """Another client's grabs of the keys on the root window, held while the display stays open."""
    d = xdisplay.Display()
    for key in keys:
        code = d.keysym_to_keycode(XK.string_to_keysym(key))
        d.screen().root.grab_key(code, modifiers, True, X.GrabModeAsync, X.GrabModeAsync)
    d.sync()
    return d


def test_a_taken_key_is_a_conflict_and_a_refused_change_rolls_back(launch):
    other = grab('n', 'j')
    try:
        p = launch()
        assert p.call('capture', 'hotkey_conflicts') == {'ok': True, 'value': ['Ctrl+Alt+N']}
        visible = lambda label: lambda d: p.visibility(label) == 'visible'
        hidden = lambda label: lambda d: p.visibility(label) == 'hidden'

        refused = p.call('capture', 'set_hotkey', {'which': 'notebook', 'accel': 'Ctrl+Alt+J'})
        assert refused['ok'] is False and TAKEN in str(refused)
        assert p.call('capture', 'get_hotkeys')['value'] == {'capture': 'Ctrl+Alt+N', 'notebook': 'Ctrl+Alt+M'}
        # The old notebook key works again after the rollback.
        assert p.call('notebook', 'plugin:window|hide')['ok']
        p.wait('notebook', hidden('notebook'))
        subprocess.run(['xdotool', 'key', 'ctrl+alt+m'], check=True)
        p.wait('notebook', visible('notebook'))

        # A free key is taken, the conflict list empties, and the new key shows its window.
        changed = p.call('capture', 'set_hotkey', {'which': 'capture', 'accel': 'Ctrl+Alt+K'})
        assert changed == {'ok': True, 'value': {'capture': 'Ctrl+Alt+K', 'notebook': 'Ctrl+Alt+M'}}
        assert p.call('capture', 'hotkey_conflicts') == {'ok': True, 'value': []}
        assert p.call('capture', 'plugin:window|hide')['ok']
        p.wait('capture', hidden('capture'))
        subprocess.run(['xdotool', 'key', 'ctrl+alt+k'], check=True)
        p.wait('capture', visible('capture'))
    finally:
        other.close()
