"""The real program end to end: start-up, the two windows, the page bridge, window state, page policy."""
import json
import os
import subprocess
import time

import pytest
from selenium.common.exceptions import TimeoutException
from Xlib import X, display as xdisplay, protocol

from conftest import BINARY, add_items, children, folders_env, loaded_program, name_of, run_until_loaded


def x_window(title):
    """The top-level X window whose _NET_WM_NAME is `title` (there is no window manager)."""
    d = xdisplay.Display()
    net_name = d.intern_atom('_NET_WM_NAME')
    for w in d.screen().root.query_tree().children:
        prop = w.get_full_property(net_name, 0)
        if prop is not None and prop.value.decode('utf-8', 'replace') == title:
            return d, w
    raise AssertionError(f'no window titled {title!r}')


def press_close_button(title):
    d, w = x_window(title)
    protocols = d.intern_atom('WM_PROTOCOLS')
    delete = d.intern_atom('WM_DELETE_WINDOW')
    event = protocol.event.ClientMessage(window=w, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(event, event_mask=X.NoEventMask)
    d.sync()


def file_version(path):
    try:
        st = os.stat(path)
        return (st.st_ino, st.st_mtime_ns, st.st_size)
    except FileNotFoundError:
        return None


def wait_until_quiet(path, quiet=0.9, timeout=10):
    """Waits until the file exists and has not changed for `quiet` seconds."""
    deadline = time.time() + timeout
    last, since = file_version(path), time.time()
    while time.time() < deadline:
        now = file_version(path)
        if now != last:
            last, since = now, time.time()
        elif now is not None and time.time() - since >= quiet:
            return now
        time.sleep(0.01)
    raise AssertionError(f'{path} never settled')


def test_first_run_shows_both_windows_from_the_embedded_pages(launch):
    p = launch()
    for label in ('notebook', 'capture'):
        assert p.window(label).current_url.startswith('qv://app/')
        p.wait(label, lambda d: d.execute_script('return document.visibilityState') == 'visible')
    # The notebook page built its sidebar from the dispatcher's answers.
    p.wait('notebook', lambda d: d.find_element('id', 'sidebar').is_displayed())
    p.wait('capture', lambda d: d.find_element('id', 'capture').is_displayed())
    assert os.path.exists(os.path.join(p.data_dir(), 'main.sqlite3'))


def test_page_calls_round_trip_and_shell_operations_follow_the_table(launch):
    p = launch()
    cases = [
        ('nope', {}, {'ok': False, 'error': 'Command nope not found'}),
        ('', {}, {'ok': False, 'error': 'Command  not found'}),
        ('plugin:app|identifier', {}, {'ok': True, 'value': 'app.quorvel.notebook'}),
        ('plugin:window|is_visible', {}, {'ok': True, 'value': True}),
        ('plugin:window|close', {'label': 'notebook'}, {'ok': False, 'error': 'plugin:window|close not allowed'}),
        ('plugin:opener|open_url', {'url': 'file:///etc/passwd'},
         {'ok': False, 'error': '不打开这个地址:file:///etc/passwd'}),
    ]
    for cmd, args, want in cases:
        assert p.call('capture', cmd, args) == want, cmd


def test_a_captured_idea_is_listed_and_a_save_into_a_background_space_is_refused(launch):
    p = launch()
    saved = p.call('capture', 'capture_note', {'spaceId': 'main', 'content': '买牛奶'})
    assert saved['ok'] and len(saved['value']) == 26, saved
    ideas = p.call('notebook', 'list_ideas', {'spaceId': 'main'})
    assert ideas['ok'] and [(i['id'], i['content'], i['stage'], i['topics']) for i in ideas['value']] \
        == [(saved['value'], '买牛奶', 'inbox', [])]
    assert p.call('capture', 'capture_note', {'spaceId': 'Main', 'content': 'x'}) \
        == {'ok': False, 'error': '目标空间已经变化,请确认后重新保存'}
    assert len(p.call('notebook', 'list_ideas', {'spaceId': 'main'})['value']) == 1


def launch_with_only_trashed_items(launch, tmp_path):
    """A main space whose items are all in the trash: start-up shows the capture window alone."""
    env = folders_env(str(tmp_path), 'test')
    run_until_loaded(env)
    add_items(env['KX_DB_PATH'], trashed=True)
    p = launch()
    p.wait('capture', lambda d: d.execute_script('return document.visibilityState') == 'visible')
    assert p.visibility('notebook') == 'hidden'
    return p


def test_trashed_items_count_and_events_reach_the_hidden_notebook(launch, tmp_path):
    p = launch_with_only_trashed_items(launch, tmp_path)
    p.js('notebook', "window.__got = null; import('./assets/ipc.js').then((m) => "
                     "m.listen('lang-changed', (e) => { window.__got = e.event + ' ' + JSON.stringify(e.payload); }))")
    p.wait('notebook', lambda d: d.execute_script("return typeof window.__got") == 'object')
    assert p.call('capture', 'plugin:event|emit', {'event': 'lang-changed', 'payload': {'lang': 'en', 'q': '"</script>'}}) \
        == {'ok': True, 'value': None}
    want = 'lang-changed {"lang":"en","q":"\\"</script>"}'
    p.wait('notebook', lambda d: d.execute_script('return window.__got') == want)


def test_close_hides_the_notebook_and_saves_its_state(launch):
    p = launch(mode='normal')
    state = os.path.join(p.data_dir(), '.window-state.json')
    p.wait('notebook', lambda d: d.execute_script('return document.visibilityState') == 'visible')
    press_close_button('澄屿')
    p.wait('notebook', lambda d: d.execute_script('return document.visibilityState') == 'hidden')
    saved = json.load(open(state))
    assert saved['notebook']['width'] >= 900 and saved['notebook']['maximized'] is False
    assert 'capture' not in saved
    # The process and the capture window go on; showing the notebook brings the same window back.
    assert p.call('capture', 'plugin:window|show', {'label': 'notebook'}) == {'ok': True, 'value': None}
    p.wait('notebook', lambda d: d.execute_script('return document.visibilityState') == 'visible')
    assert {'.boot', '.window-state.json', 'notebook.sqlite3', 'writer.lock'} <= set(os.listdir(p.data_dir()))


def test_a_burst_of_resizes_is_saved_once_after_it_is_quiet(launch):
    p = launch()
    state = os.path.join(os.path.dirname(p.env['KX_DB_PATH']), '..', 'data', 'app.quorvel.notebook',
                         '.window-state.e2e.json')
    p.wait('notebook', lambda d: d.execute_script('return document.visibilityState') == 'visible')
    d, w = x_window('澄屿')
    w.configure(width=1000, height=700)
    d.sync()
    before = wait_until_quiet(state)
    writes = []
    last_resize = None
    for i in range(10):
        w.configure(width=1001 + 10 * i, height=701 + 5 * i)
        d.sync()
        last_resize = time.monotonic()
        t_end = last_resize + 0.1
        while time.monotonic() < t_end:
            v = file_version(state)
            if v != before:
                writes.append(time.monotonic())
                before = v
            time.sleep(0.005)
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline:
        v = file_version(state)
        if v != before:
            writes.append(time.monotonic())
            before = v
        time.sleep(0.005)
    assert len(writes) == 1, writes
    delay = writes[0] - last_resize
    assert 0.55 <= delay <= 1.2, delay
    assert json.load(open(state))['notebook']['width'] == 1091


def test_pages_carry_the_policy_and_unknown_paths_are_404(launch):
    p = launch()
    status = p.window('notebook').execute_async_script(
        "const done = arguments[0];"
        "Promise.all(['/index.html', '/notebook.html', '/assets/theme-mode.js', '/nope.html', '/assets/../index.html']"
        ".map(u => fetch(u).then(r => [u, r.status, r.headers.get('content-security-policy')])))"
        ".then(done, e => done(String(e)));")
    by_path = {u: (code, csp) for u, code, csp in status}
    for page in ('/index.html', '/notebook.html'):
        code, csp = by_path[page]
        assert code == 200 and "script-src 'self' 'sha256-" in csp and "'unsafe-eval'" not in csp
    assert by_path['/assets/theme-mode.js'][0] == 200
    assert by_path['/nope.html'][0] == 404
    # An inline script that the page did not ship is refused by the policy.
    injected = p.js('notebook', "const s = document.createElement('script'); s.textContent = 'window.__injected = 1';"
                                "document.head.appendChild(s); return window.__injected === undefined;")
    assert injected is True


def test_navigation_away_from_the_embedded_pages_is_refused(launch):
    p = launch()
    p.js('capture', "location.href = 'data:text/html,<p>away</p>'")
    with pytest.raises(TimeoutException):
        p.wait('capture', lambda d: not d.current_url.startswith('qv://app/'), timeout=1.5)
    assert p.call('capture', 'nope') == {'ok': False, 'error': 'Command nope not found'}


def test_a_second_process_on_the_same_database_stops_with_the_lock_text(launch):
    p = launch()
    env = dict(os.environ, **p.env)
    done = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=20)
    assert done.returncode == 1
    assert '另一个澄屿进程正在使用此数据目录' in done.stderr


def test_a_start_without_a_display_says_so_and_fails_without_aborting(tmp_path):
    env = dict(os.environ, **folders_env(str(tmp_path), 'test'))
    env.pop('DISPLAY', None)
    env.pop('WAYLAND_DISPLAY', None)
    done = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=20)
    assert done.returncode == 1, done.stderr
    assert 'cannot open the display' in done.stderr and 'terminate called' not in done.stderr


def environ_of(pid):
    with open(f'/proc/{pid}/environ', 'rb') as f:
        return dict(e.decode().split('=', 1) for e in f.read().split(b'\0') if b'=' in e)


@pytest.mark.parametrize('given, kept', [(None, '1'), ('0', '0')])
def test_the_program_and_its_web_processes_run_on_the_system_allocator(tmp_path, monkeypatch, given, kept):
    """WebKit's own allocator spins on its heaps' locks, which stalled the window's thread for a second in one
    start of eight on a busy two-core machine: the program starts itself again, the same process, with
    Malloc=1, and its web processes inherit it. A value the user set stays."""
    if given is None:
        monkeypatch.delenv('Malloc', raising=False)
    else:
        monkeypatch.setenv('Malloc', given)
    with loaded_program(folders_env(str(tmp_path), 'test')) as (proc, log):
        assert 'pages loaded' in log, log
        web = [k for k in children(proc.pid) if name_of(k).startswith('WebKitWebProces')]
        assert len(web) >= 2, web
        for pid in [proc.pid, *web]:
            assert environ_of(pid).get('Malloc') == kept, (pid, name_of(pid))


def test_automation_is_refused_in_normal_mode_without_the_switch(tmp_path):
    env = dict(os.environ, **folders_env(str(tmp_path), 'normal'))
    env.pop('QV_AUTOMATION')
    env.pop('KX_DB_PATH', None)
    done = subprocess.run([BINARY, '--automation'], env=env, capture_output=True, text=True, timeout=20)
    assert done.returncode == 2 and '--automation is refused' in done.stderr


def test_the_hotkeys_answer_through_the_dispatcher_and_a_press_shows_the_notebook(launch, tmp_path):
    p = launch_with_only_trashed_items(launch, tmp_path)
    p.js('notebook', "window.__got = null; import('./assets/ipc.js').then((m) => "
                     "m.listen('lang-changed', (e) => { window.__got = e.event + ' ' + JSON.stringify(e.payload); }))")
    p.wait('notebook', lambda d: d.execute_script("return typeof window.__got") == 'object')
    assert p.call('capture', 'get_hotkeys') == {'ok': True, 'value': {'capture': 'Ctrl+Alt+N', 'notebook': 'Ctrl+Alt+M'}}
    assert p.call('capture', 'hotkey_conflicts') == {'ok': True, 'value': []}
    subprocess.run(['xdotool', 'key', 'ctrl+alt+m'], check=True)
    p.wait('notebook', lambda d: d.execute_script('return document.visibilityState') == 'visible')


def test_backup_commands_answer_in_the_real_program(launch):
    p = launch()
    db = p.env['KX_DB_PATH']
    assert p.call('notebook', 'backup_status') == {'ok': True, 'value': {
        'configured': False, 'dir': db + '.backups', 'blocked': None, 'busy': None,
        'awaiting_ceremony': False, 'problem': None}}
    assert p.call('notebook', 'backup_run') == {'ok': False, 'error': '还没设置备份:先生成并抄下备份码'}
    code = p.call('notebook', 'backup_begin_setup', {'dir': None})['value']
    assert p.call('notebook', 'backup_confirm_setup', {'code': code}) == {'ok': True, 'value': None}
    made = p.call('notebook', 'backup_run')['value']['made']
    assert [m['space_id'] for m in made] == ['main'] and os.path.isfile(made[0]['path'])
