"""A second launch of the real program (normal mode, single instance) reaches the running one."""
import os
import subprocess

from conftest import BINARY


def second_launch(program, *args):
    env = dict(os.environ, **program.env)
    env.pop('KX_DB_PATH', None)
    return subprocess.run([BINARY, *args], env=env, capture_output=True, text=True, timeout=20)


def test_a_second_launch_with_a_link_reaches_the_running_notebook(launch):
    p = launch(mode='normal')
    visible = lambda label: lambda d: p.visibility(label) == 'visible'
    hidden = lambda label: lambda d: p.visibility(label) == 'hidden'
    p.wait('notebook', visible('notebook'))
    assert p.call('notebook', 'plugin:window|hide')['ok']
    assert p.call('capture', 'plugin:window|hide')['ok']
    p.wait('notebook', hidden('notebook'))
    p.wait('capture', hidden('capture'))

    link = 'quorvel://open?space=main&item=01J0000000000000000000000'
    done = second_launch(p, link)
    assert done.returncode == 0, done.stderr
    p.wait('notebook', visible('notebook'))
    # The page takes the pending link and opens it: this item is not there.
    p.wait('notebook', lambda d: any(t.get_attribute('textContent') in ('找不到这条(可能已删除)', 'This entry cannot be found (it may have been deleted)')
                                     for t in d.find_elements('css selector', '.qv-toast.bottom')))
    assert p.visibility('capture') == 'hidden'
    assert p.call('notebook', 'consume_deep_link') == {'ok': True, 'value': None}

    # Without arguments the running program shows its capture window.
    done = second_launch(p)
    assert done.returncode == 0, done.stderr
    p.wait('capture', visible('capture'))

    # Normal mode registered the program as the handler of its links, for this (temporary) user.
    with open(os.path.join(p.env['XDG_CONFIG_HOME'], 'mimeapps.list'), encoding='utf-8') as f:
        assert 'x-scheme-handler/quorvel=quorvel.desktop' in f.read()
