"""Three programs syncing through qv_relay on 127.0.0.1, driven only through their sync panels: A creates
the account and types its recovery code back, B and C join by the pairing code (and picture) A shows,
A makes B an administrator and removes C, B leaves, and A moves to another address of the relay.
Each program has its own folders (its database, lock and web data) and its own WebKitWebDriver session."""
import json
import os
import subprocess
import time

from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By

from pages import start_zh, both_themes, SHOTS

# The real program on the relay's default timings, on a busy machine: generous limits everywhere.
LONG = 90

# Every text the sync toast shows, kept by the page from the moment it is installed.
TOAST_LOG = """
window.__toasts = [];
new MutationObserver(() => {
  const box = document.getElementById('sync-toast');
  if (box && !box.hidden && box.textContent) window.__toasts.push(box.textContent);
}).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true,
                           attributeFilter: ['hidden']});
"""


def program(launch, tmp_path, name):
    p = start_zh(launch, root=tmp_path / name)
    p.call('notebook', 'plugin:window|show', {})
    p.wait('notebook', lambda d: d.execute_script('return document.documentElement.dataset.ready') == '1')
    p.js('notebook', TOAST_LOG)
    return p


def text_of(p, css):
    return p.js('notebook', 'const e = document.querySelector(arguments[0]); return e ? e.textContent : null', css)


def wait_for(p, what, predicate, timeout=LONG):
    try:
        return p.wait('notebook', lambda d: predicate(), timeout=timeout)
    except TimeoutException:
        panel = text_of(p, '#sync-panel')
        raise AssertionError(f'{what}: not reached in {timeout} s; panel: {panel!r}; status: {status(p)!r}')


def click(p, css, by=By.CSS_SELECTOR):
    """Clicks once the element is there; a status that redraws the panel meanwhile means finding it again."""
    p.wait('notebook', lambda d: d.find_element(by, css).click() or True, timeout=LONG)


def press(p, label):
    click(p, f"//div[@id='sync-panel']//button[text()='{label}']", By.XPATH)


def typed(p, css, text):
    box = p.window('notebook').find_element(By.CSS_SELECTOR, css)
    box.clear()
    box.send_keys(text)


def open_panel(p, step_button=None):
    click(p, '#sync-entry')
    p.wait('notebook', lambda d: d.find_elements(By.ID, 'sync-panel'))
    if step_button:
        press(p, step_button)


def close_panel(p):
    p.js('notebook', "document.getElementById('sync-overlay')?.dispatchEvent(new MouseEvent('mousedown'))")
    p.wait('notebook', lambda d: not d.find_elements(By.ID, 'sync-overlay'))


def status(p):
    answer = p.call('notebook', 'sync_status', {'spaceId': 'main'})
    return answer.get('value') if answer.get('ok') else answer


def listed(p):
    """The device ids of the open devices step, in display order."""
    return p.js('notebook',
                "return [...document.querySelectorAll('#sync-devices .sync-device')].map((r) => r.dataset.device)")


def toasts(p):
    return p.js('notebook', 'return window.__toasts')


def decoded(name):
    out = subprocess.run(['zbarimg', '-q', '--raw', os.path.join(SHOTS, f'{name}.png')], capture_output=True, text=True)
    return out.stdout.strip()


def sloppy(code):
    """The code as someone types it back from paper: spaces for hyphens, lower case, O for 0, I or L for 1."""
    out = code.replace('-', ' ').lower().replace('0', 'O')
    return ''.join(('I' if i % 2 else 'l') if c == '1' else c for i, c in enumerate(out))


def create_account(p, url):
    open_panel(p, '创建账户(第一台设备)')
    typed(p, '#sync-server', url)
    both_themes(p, 'notebook', 'sync-e2e-01-create')
    click(p, '#sync-panel [data-act=go]')
    wait_for(p, 'the recovery code', lambda: text_of(p, '#sync-recovery-code'))
    code = text_of(p, '#sync-recovery-code')
    both_themes(p, 'notebook', 'sync-e2e-02-ceremony')

    # A wrong code keeps the ceremony open; Escape does not leave it.
    typed(p, '#sync-ceremony-input', code[:-1] + ('1' if code[-1] != '1' else '2'))
    click(p, '[data-act=ceremony-confirm]')
    wait_for(p, 'the mismatch note', lambda: '输入与恢复码不符' in (text_of(p, '#sync-panel') or ''))
    p.window('notebook').find_element(By.TAG_NAME, 'body').send_keys('\ue00c')  # Escape
    assert p.js('notebook', "return !!document.getElementById('sync-overlay')")
    both_themes(p, 'notebook', 'sync-e2e-03-ceremony-mismatch')

    typed(p, '#sync-ceremony-input', sloppy(code))
    click(p, '[data-act=ceremony-confirm]')
    p.wait('notebook', lambda d: not d.find_elements(By.ID, 'sync-overlay'))
    assert '账户已创建,同步已开启' in toasts(p)
    both_themes(p, 'notebook', 'sync-e2e-04-created')
    wait_for(p, 'A online', lambda: status(p)['state'] == 'online')
    open_panel(p)
    wait_for(p, 'the online state line', lambda: '已连接' in (text_of(p, '.sync-state') or ''))
    both_themes(p, 'notebook', 'sync-e2e-04-home-online')
    # The recovery step asks the native side again: the same code; "收起" forgets it.
    press(p, '查看恢复码')
    press(p, '显示恢复码')
    wait_for(p, 'the recovery code again', lambda: text_of(p, '#sync-recovery-code'))
    assert text_of(p, '#sync-recovery-code') == code
    both_themes(p, 'notebook', 'sync-e2e-04-recovery')
    press(p, '收起')
    assert not text_of(p, '#sync-recovery-code')
    close_panel(p)
    return code


def pairing_code(p, shots='sync-e2e-pair'):
    """Opens the pairing step; the code shown, the QR payloads decoded from its screenshots in both
    themes, and the time until code and picture were on screen."""
    open_panel(p)
    started = time.monotonic()
    press(p, '添加设备')
    wait_for(p, 'the pairing code', lambda: p.js(
        'notebook', "return !!(document.getElementById('sync-pair-shown') && document.querySelector('#sync-qr svg'))"))
    elapsed = time.monotonic() - started
    code = text_of(p, '#sync-pair-shown')
    both_themes(p, 'notebook', shots)
    return code, {decoded(f'{shots}-light'), decoded(f'{shots}-dark')}, elapsed


def join(p, url, code, shots=None):
    open_panel(p, '用配对码加入')
    typed(p, '#sync-server', url)
    typed(p, '#sync-pair-code', code)
    if shots:
        both_themes(p, 'notebook', shots)
    started = time.monotonic()
    click(p, '#sync-panel [data-act=go]')
    p.wait('notebook', lambda d: not d.find_elements(By.ID, 'sync-overlay'), timeout=LONG)
    answered = time.monotonic() - started
    assert '已连接,正在初始同步…' in toasts(p), (toasts(p), text_of(p, '#sync-panel'))
    return started, answered


def show_devices(p):
    close_panel(p)
    open_panel(p, '设备名单')
    p.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, '#sync-panel [data-act=roster-refresh]'))


def wait_listing(p, ids, what):
    try:
        wait_for(p, what, lambda: sorted(map(str, listed(p))) == sorted(ids))
    except AssertionError as e:
        raise AssertionError(f'{e}; listed: {listed(p)}')


def names(p):
    return p.js('notebook',
                "return [...document.querySelectorAll('#sync-devices .sync-device-name')].map((e) => e.textContent)")


def unique_prefix(id_, ids):
    """The shortest prefix of at least 6 characters that no other id shares."""
    common = max((len(os.path.commonprefix([id_, o])) for o in ids if o != id_), default=0)
    return id_[:max(6, common + 1)]


def test_three_programs_pair_list_and_remove(relay, launch, tmp_path):  # the relay outlives the programs
    a, b, c = (program(launch, tmp_path, name) for name in 'abc')
    create_account(a, relay.url)
    a_id = status(a)['device_id']

    # The pairing step shows the code and its picture; the picture decodes to the pairing payload.
    code, payloads, shown_after = pairing_code(a, 'sync-e2e-05-pair')
    server = status(a)['server_url']
    assert len(payloads) == 1, payloads
    assert json.loads(payloads.pop()) == {'quorvel': 'pair', 'v': 1, 'server': server, 'code': code}
    assert text_of(a, '#sync-panel').count(f'服务器 {server}') == 1

    # A code for a pairing nobody opened: the native refusal is shown as it is, and "加入" comes back.
    open_panel(b, '用配对码加入')
    typed(b, '#sync-server', relay.url)
    typed(b, '#sync-pair-code', '100000001-' + code.split('-', 1)[1])
    click(b, '#sync-panel [data-act=go]')
    wait_for(b, 'the refused join',
             lambda: b.js('notebook', "return !!document.querySelector('.sync-error .pane-note.err')"))
    assert b.js('notebook', "return document.querySelector('#sync-panel [data-act=go]').disabled") is False
    both_themes(b, 'notebook', 'sync-e2e-06-join-refused')
    close_panel(b)

    joined_at, join_answered = join(b, relay.url, code, 'sync-e2e-06-join')
    b_id = status(b)['device_id']
    show_devices(a)
    show_devices(b)
    wait_listing(a, [a_id, b_id], 'A lists A and B')
    wait_listing(b, [a_id, b_id], 'B lists A and B')
    listed_after = time.monotonic() - joined_at
    assert listed(a)[0] == a_id and listed(b)[0] == b_id  # this device first
    assert '本机' in text_of(b, f'[data-device="{b_id}"]') and '管理' in text_of(b, f'[data-device="{a_id}"]')
    both_themes(a, 'notebook', 'sync-e2e-07-a-devices')
    both_themes(b, 'notebook', 'sync-e2e-08-b-devices')
    print(f'\npairing step to code and QR shown: {shown_after * 1000:.0f} ms; "join" answered after '
          f'{join_answered * 1000:.0f} ms, both panels listing each other after {listed_after * 1000:.0f} ms')

    # A note written on A shows up in B's open notes view by itself.
    close_panel(b)
    assert a.call('notebook', 'capture_note', {'spaceId': 'main', 'content': '甲写的一条'})['ok']
    wait_for(b, "A's note in B's view", lambda: '甲写的一条' in b.js('notebook', 'return document.body.innerText'))
    both_themes(b, 'notebook', 'sync-e2e-08-b-note-arrived')

    # C joins its main space with a second code.
    close_panel(a)
    code, _, _ = pairing_code(a)
    join(c, relay.url, code)
    c_id = status(c)['device_id']
    # A's pairing step learns of the join and closes itself.
    a.wait('notebook', lambda d: not d.find_elements(By.ID, 'sync-overlay'), timeout=LONG)
    for p, name in [(a, 'A'), (b, 'B'), (c, 'C')]:
        show_devices(p)
        wait_listing(p, [a_id, b_id, c_id], f'{name} lists all three')
    both_themes(c, 'notebook', 'sync-e2e-09-c-devices')
    # Ids made within moments of each other share a long prefix; each is shown by its own shortest one.
    ids = listed(a)
    assert names(a) == [unique_prefix(i, ids) for i in ids], (names(a), ids)

    # A makes B an administrator: B sees the badge on itself and may now act on the others.
    show_devices(a)
    click(a, f'[data-device="{b_id}"] [data-act=GrantAdmin]')
    click(a, '.sync-confirm [data-act=confirm-yes]')
    b_name = a.js('notebook', 'return document.querySelector(arguments[0]).textContent',
                  f'[data-device="{b_id}"] .sync-device-name')
    wait_for(a, 'the granted toast', lambda: f'「{b_name}」已设为管理设备' in toasts(a))
    may_remove_c = f"return !!document.querySelector('[data-device=\"{c_id}\"] [data-act=Remove]')"
    wait_for(b, 'B an administrator', lambda: '管理' in (text_of(b, f'[data-device="{b_id}"] .sync-device-head') or '')
             and b.js('notebook', may_remove_c))
    assert '建议再设一台管理设备' not in text_of(b, '#sync-panel')
    both_themes(b, 'notebook', 'sync-e2e-09-b-admin')

    # A removes C: B announces C as departed, A says it removed it, C says nothing of itself.
    for p in (a, b, c):
        p.js('notebook', 'window.__toasts = []')
    click(a, f'[data-device="{c_id}"] [data-act=Remove]')
    a.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, '.sync-confirm [data-act=confirm-yes]'))
    both_themes(a, 'notebook', 'sync-e2e-10-remove-confirm')
    c_name = a.js('notebook', 'return document.querySelector(arguments[0]).textContent',
                  f'[data-device="{c_id}"] .sync-device-name')
    click(a, '.sync-confirm [data-act=confirm-yes]')
    departed = f'「{c_name}」已被移出本空间'
    wait_for(b, 'the departed toast on B', lambda: departed in toasts(b))
    wait_listing(a, [a_id, b_id], 'A lists A and B again')
    wait_listing(b, [a_id, b_id], 'B lists A and B again')
    assert f'已移除「{c_name}」' in toasts(a)
    both_themes(a, 'notebook', 'sync-e2e-11-a-removed')
    both_themes(b, 'notebook', 'sync-e2e-12-b-departed')
    # The relay first drops C's connection ("closed by the server"), then refuses its next login.
    refusal = '服务器拒绝(账户被封禁,或本设备未注册/已吊销)'
    wait_for(c, 'C refused by the relay', lambda: status(c)['state'] != 'online' and status(c)['error'] == refusal)
    # The native refusal reaches C's home step unchanged.
    close_panel(c)
    open_panel(c)
    wait_for(c, 'the refusal on C', lambda: refusal in (text_of(c, '#sync-panel') or ''))
    both_themes(c, 'notebook', 'sync-e2e-13-c-removed')
    assert departed not in toasts(a), toasts(a)
    assert not any('已被移出本空间' in t for t in toasts(c)), toasts(c)

    # B, an administrator, leaves by itself: it says so, and A announces it as departed.
    b_name = a.js('notebook', 'return document.querySelector(arguments[0]).textContent',
                  f'[data-device="{b_id}"] .sync-device-name')
    show_devices(b)
    click(b, f'[data-device="{b_id}"] [data-act=Leave]')
    wait_for(b, 'the leave confirmation',
             lambda: b.js('notebook', "return document.querySelectorAll('.sync-confirm li').length") == 3)
    both_themes(b, 'notebook', 'sync-e2e-14-leave-confirm')
    click(b, '.sync-confirm [data-act=confirm-yes]')
    wait_for(b, 'the left toast on B', lambda: '本机已退出这个账户' in toasts(b))
    account = relay.control({'cmd': 'state'})['accounts'][status(a)['account_id']]
    assert [d['device'] for d in account['devices']] == [a_id], account
    # A asks the relay for the roster: after a device removes itself, qv_relay pushes none to the others.
    click(a, '#sync-panel [data-act=roster-refresh]')
    wait_for(a, 'B departed on A', lambda: f'「{b_name}」已被移出本空间' in toasts(a))
    wait_listing(a, [a_id], 'A alone')
    both_themes(a, 'notebook', 'sync-e2e-15-a-alone')

    # A moves to another address of the same relay: the session starts again there.
    close_panel(a)
    open_panel(a, '高级…')
    press(a, '修改服务器')
    assert a.js('notebook', "return document.getElementById('sync-server').value") == relay.url
    moved = relay.url.replace('127.0.0.1', 'localhost')
    typed(a, '#sync-server', moved)
    both_themes(a, 'notebook', 'sync-e2e-16-server')
    press(a, '保存')
    wait_for(a, 'the advanced step with the new address',
             lambda: f'服务器 {moved}' in (text_of(a, '#sync-panel') or ''))
    wait_for(a, 'A online at the new address',
             lambda: status(a)['server_url'] == moved and status(a)['state'] == 'online')
    both_themes(a, 'notebook', 'sync-e2e-17-server-moved')
