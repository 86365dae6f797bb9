"""The backup and restore pane (in the settings panel) and the sync panel on the notebook page."""
import glob
import json
import os
import subprocess

from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from pages import start_zh, both_themes, shot, page_module, SHOTS

BACKDROP = '.qv-settings-backdrop'


def open_host(launch, mode='test'):
    p = start_zh(launch, mode=mode)
    p.call('notebook', 'plugin:window|show', {})
    p.wait('notebook', lambda d: d.execute_script('return document.documentElement.dataset.ready') == '1')
    return p


def text_of(p, css):
    return p.js('notebook', 'const e = document.querySelector(arguments[0]); return e ? e.textContent : null', css)


def click(p, css):
    p.window('notebook').find_element(By.CSS_SELECTOR, css).click()


def wait_text(p, css, needle, timeout=20):
    try:
        p.wait('notebook', lambda d: needle in (text_of(p, css) or ''), timeout=timeout)
    except TimeoutException:
        raise AssertionError(f'{css} never showed {needle!r}: {text_of(p, css)!r}')


def backup_status(p):
    answer = p.call('notebook', 'backup_status')
    assert answer['ok'], answer
    return answer['value']


def open_backup(p):
    click(p, "#settings-entry")
    p.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, '.set-cat[data-pane=backup]'))
    click(p, '.set-cat[data-pane=backup]')


def set_up_backups(p):
    click(p, '[data-act=setup]')
    p.wait('notebook', lambda d: text_of(p, '#backup-code'))
    return text_of(p, '#backup-code')


def test_backup_ceremony_run_verify_and_restore(launch):
    # Normal mode: the test database mode does not restore spaces.
    p = open_host(launch, mode='normal')
    open_backup(p)
    p.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, '[data-act=setup]'))
    both_themes(p, 'notebook', 'backup-01-not-set')

    # Closing the pane while the code is on screen cancels the setup.
    set_up_backups(p)
    both_themes(p, 'notebook', 'backup-02-ceremony')
    p.window('notebook').find_element(By.TAG_NAME, 'body').send_keys(Keys.ESCAPE)
    p.wait('notebook', lambda d: not d.find_elements(By.CSS_SELECTOR, BACKDROP))
    p.wait('notebook', lambda d: not backup_status(p)['configured'])

    open_backup(p)
    p.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, '[data-act=setup]'))
    code = set_up_backups(p)
    box = p.window('notebook').find_element(By.ID, 'backup-ceremony-input')
    box.send_keys('WRONG-CODE', Keys.ENTER)
    p.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, '.backup-ceremony .pane-note.err'))
    both_themes(p, 'notebook', 'backup-03-ceremony-mismatch')
    box.clear()
    box.send_keys(code, Keys.ENTER)
    wait_text(p, '.backup-status', '备份已设置好')
    assert backup_status(p)['configured']
    both_themes(p, 'notebook', 'backup-04-configured')

    click(p, '[data-act=run]')
    wait_text(p, '#backup-report', '备好 1 个空间', timeout=60)
    report = text_of(p, '#backup-report')
    assert '.qvbak · ' in report and '失败' not in report, report
    p.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, '.backup-file'))
    both_themes(p, 'notebook', 'backup-05-report')

    click(p, '.backup-file [data-act=verify]')
    wait_text(p, '.backup-file', '现在打得开:', timeout=60)
    assert '还没验过' not in text_of(p, '.backup-file')
    both_themes(p, 'notebook', 'backup-06-verified')

    path = p.js('notebook', "return document.querySelector('.backup-file').dataset.path")
    click(p, '[data-act=restore-toggle]')
    click(p, '[data-act=restore-go]')
    wait_text(p, '#restore-msg', '要恢复哪一份?')
    p.window('notebook').find_element(By.ID, 'restore-file').send_keys(path)
    click(p, '[data-act=restore-go]')
    wait_text(p, '#restore-msg', '还差备份码')
    p.window('notebook').find_element(By.ID, 'restore-code').send_keys(code.lower())
    click(p, '[data-act=restore-go]')
    wait_text(p, '#restore-msg', '已恢复成一个新空间', timeout=90)
    assert p.js('notebook', "return document.getElementById('restore-code').value") == ''
    spaces = p.call('notebook', 'list_spaces')['value']
    assert len(spaces) == 2, spaces
    both_themes(p, 'notebook', 'backup-07-restored')


def test_automatic_backup_interval_texts(launch):
    p = open_host(launch)
    open_backup(p)
    code = set_up_backups(p)
    p.window('notebook').find_element(By.ID, 'backup-ceremony-input').send_keys(code, Keys.ENTER)
    p.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, '[data-act=auto-toggle]'))
    click(p, '[data-act=auto-toggle]')
    wait_text(p, '#backup-auto', '已开启')
    [settings] = glob.glob(os.path.join(p.root, '**', '*backup-auto.json'), recursive=True)
    for minutes, every in [(1440, '每 1 天'), (120, '每 2 小时'), (90, '每 90 分钟')]:
        with open(settings, encoding='utf-8') as f:
            doc = json.load(f)
        doc['every_minutes'] = minutes
        with open(settings, 'w', encoding='utf-8') as f:
            json.dump(doc, f, indent=2, ensure_ascii=False)
        p.js('notebook', "document.querySelector('.qv-settings-backdrop').dispatchEvent(new MouseEvent('mousedown'))")
        open_backup(p)
        wait_text(p, '#backup-auto', f'{every}一次,每个空间保留最近 3 份')
    both_themes(p, 'notebook', 'backup-08-auto-on')


def test_sync_panel_home_and_native_refusal(launch):
    p = open_host(launch)
    click(p, '#sync-entry')
    p.wait('notebook', lambda d: d.find_elements(By.ID, 'sync-panel'))
    body = text_of(p, '#sync-panel')
    assert '创建账户(第一台设备)' in body and '用配对码加入' in body, body
    both_themes(p, 'notebook', 'sync-01-home-off')
    p.window('notebook').find_element(By.XPATH, "//button[text()='创建账户(第一台设备)']").click()
    p.window('notebook').find_element(By.ID, 'sync-server').send_keys('ws://127.0.0.1:9')
    click(p, '#sync-panel [data-act=go]')
    # Without a sync stack the native side refuses; its text is shown unchanged and the button comes back.
    p.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, '.sync-error .pane-note.err'))
    assert p.js('notebook', "return document.querySelector('#sync-panel [data-act=go]').disabled") is False
    both_themes(p, 'notebook', 'sync-02-create-refused')
    p.window('notebook').find_element(By.TAG_NAME, 'body').send_keys(Keys.ESCAPE)
    p.wait('notebook', lambda d: not d.find_elements(By.ID, 'sync-overlay'))


def test_pairing_picture_decodes_from_the_screenshot(launch):
    p = open_host(launch)
    payload = json.dumps({'quorvel': 'pair', 'v': 1, 'server': 'ws://127.0.0.1:8443', 'code': '123456789-ABCD-EFGH'},
                         separators=(',', ':'))
    page_module(p, 'notebook', 'qr.js', """
      const box = document.createElement('div');
      box.id = 'qr-probe';
      box.style = 'position:fixed;left:20px;top:60px;background:#fff;padding:0';
      box.innerHTML = m.qrSvg(args[0], 240);
      document.body.append(box);
    """, payload)
    shot(p, 'notebook', 'sync-qr')
    out = subprocess.run(['zbarimg', '-q', '--raw', os.path.join(SHOTS, 'sync-qr.png')],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == payload


STATUS_EVENT = "window.__qv_ipc.dispatch('sync-status', JSON.stringify({space: arguments[0], status: arguments[1]}))"


def roster_status(devices, me='aaaaaaa1me00'):
    return {'configured': True, 'state': 'online', 'peers_online': len(devices) - 1, 'skew': False, 'clock_skew': False,
            'frozen': [], 'error': None, 'server_url': 'ws://127.0.0.1:8443', 'device_id': me, 'account_id': 'acct',
            'roster': [{'device': d, 'admin': d == me} for d in devices]}


def test_roster_short_ids_and_departed_toast_from_status_events(launch):
    # The native sync stack is not there yet: the statuses arrive as the page's own event dispatch.
    p = open_host(launch)
    me, twin_a, twin_b, other = 'aaaaaaa1me00', 'bbbbbbb1xx', 'bbbbbbb2yy', 'cccccc9900'
    p.js('notebook', STATUS_EVENT, 'main', roster_status([me, twin_a, twin_b, other]))
    click(p, '#sync-entry')
    p.window('notebook').find_element(By.XPATH, "//button[text()='设备名单']").click()
    p.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, '.sync-device'))
    names = p.js('notebook', "return [...document.querySelectorAll('.sync-device-name')].map((e) => e.textContent)")
    assert names == ['aaaaaa', 'bbbbbbb1', 'bbbbbbb2', 'cccccc'], names
    assert '本机' in text_of(p, f'[data-device="{me}"]')
    both_themes(p, 'notebook', 'sync-03-devices')

    # Removed elsewhere: announced here as departed.
    p.js('notebook', STATUS_EVENT, 'main', roster_status([me, twin_a, other]))
    wait_text(p, '#sync-toast', '「bbbbbbb2」已被移出本空间')
    names = p.js('notebook', "return [...document.querySelectorAll('.sync-device-name')].map((e) => e.textContent)")
    assert names == ['aaaaaa', 'bbbbbb', 'cccccc'], names
    # Choosing remove shows the confirmation with its four lines.
    p.window('notebook').find_element(By.CSS_SELECTOR, f'[data-device="{other}"] [data-act=Remove]').click()
    p.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, '.sync-confirm li'))
    assert len(p.window('notebook').find_elements(By.CSS_SELECTOR, '.sync-confirm li')) == 4
    both_themes(p, 'notebook', 'sync-04-remove-confirm')
    # Leaving is asked on this device's own row, with its three lines and no device name in the question.
    p.window('notebook').find_element(By.CSS_SELECTOR, f'[data-device="{me}"] [data-act=Leave]').click()
    p.wait('notebook', lambda d: d.find_elements(By.CSS_SELECTOR, f'[data-device="{me}"] .sync-confirm li'))
    assert len(p.window('notebook').find_elements(By.CSS_SELECTOR, '.sync-confirm li')) == 3
    assert text_of(p, '.sync-confirm .pane-row-name') == '让本机退出这个账户?'
