"""Drives the real quorvel binary through WebKitWebDriver under an X server (xvfb-run gives DISPLAY).

Every test gets its own temporary folders: in test mode KX_DB_PATH points into it; in normal mode
QV_AUTOMATION=1 allows automation and XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
XDG_RUNTIME_DIR point into it. Nothing touches the user's real folders.
"""
import contextlib
import os
import signal
import sqlite3
import subprocess
import time

import pytest
from selenium import webdriver
from selenium.common.exceptions import NoSuchFrameException, StaleElementReferenceException
from selenium.webdriver.support.ui import WebDriverWait

BINARY = os.environ.get('QV_BINARY', os.path.join(os.path.dirname(__file__), '../../build/quorvel'))
DRIVER = '/usr/bin/WebKitWebDriver'
PAGES = {'capture': 'qv://app/index.html', 'notebook': 'qv://app/notebook.html'}


def folders_env(root, mode):
    env = {}
    for var, sub in [('XDG_DATA_HOME', 'data'), ('XDG_CONFIG_HOME', 'config'), ('XDG_CACHE_HOME', 'cache'),
                     ('XDG_RUNTIME_DIR', 'run')]:
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[var] = path
    if mode == 'test':
        os.makedirs(os.path.join(root, 'db'), exist_ok=True)
        env['KX_DB_PATH'] = os.path.join(root, 'db', 'main.sqlite3')
    else:
        env['QV_AUTOMATION'] = '1'
    return env


class Program:
    """One running quorvel under the driver, with its two windows as window handles."""

    def __init__(self, root, mode='test', args=(), env=None):
        self.root = str(root)
        self.mode = mode
        self.env = {**folders_env(self.root, mode), **(env or {})}
        self.log_path = os.path.join(self.root, 'driver.log')
        options = webdriver.WebKitGTKOptions()
        options.binary_location = BINARY
        options.add_argument('--automation')
        for arg in args:
            options.add_argument(arg)
        options.set_capability('browserName', 'quorvel')
        saved = dict(os.environ)
        # The driver starts the program with its own environment, so the folders go through it.
        os.environ.pop('KX_DB_PATH', None)
        os.environ.pop('QV_AUTOMATION', None)
        os.environ.update(self.env)
        try:
            self.driver = webdriver.WebKitGTK(executable_path=DRIVER, options=options,
                                              service_log_path=self.log_path)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.driver.set_script_timeout(10)
        self.handles = {}
        WebDriverWait(self.driver, 10).until(lambda d: self._map_handles())

    def _map_handles(self):
        for handle in self.driver.window_handles:
            self.driver.switch_to.window(handle)
            for label, url in PAGES.items():
                if self.driver.current_url == url:
                    self.handles[label] = handle
        return len(self.handles) == 2

    def window(self, label):
        self.driver.switch_to.window(self.handles[label])
        return self.driver

    def js(self, label, script, *args):
        return self.window(label).execute_script(script, *args)

    def call(self, label, cmd, args=None):
        """One page call through the bridge; the reply envelope as the page sees it."""
        import json
        text = self.window(label).execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.qv.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(done, (e) => done(JSON.stringify({ok: false, thrown: String(e)})));",
            cmd, args or {})
        return json.loads(text)

    def wait(self, label, predicate, timeout=10):
        # A page that redraws while the predicate reads it leaves stale element handles, and one that
        # is reloading answers from a frame being unloaded: read again.
        return WebDriverWait(self.window(label), timeout, poll_frequency=0.05,
                             ignored_exceptions=(StaleElementReferenceException, NoSuchFrameException)
                             ).until(lambda d: predicate(d))

    def visibility(self, label):
        return self.js(label, 'return document.visibilityState')

    def data_dir(self):
        if self.mode == 'test':
            return os.path.dirname(self.env['KX_DB_PATH'])
        return os.path.join(self.env['XDG_DATA_HOME'], 'app.quorvel.notebook')

    def log(self):
        with open(self.log_path, encoding='utf-8', errors='replace') as f:
            return f.read()

    def quit(self):
        try:
            self.driver.quit()
        except Exception:
            pass


@pytest.fixture
def launch(tmp_path):
    started = []

    def start(mode='test', args=(), root=None, env=None):
        program = Program(root or tmp_path, mode, args, env)
        started.append(program)
        return program

    yield start
    for program in started:
        program.quit()


@contextlib.contextmanager
def loaded_program(env_overrides, timeout=20):
    """Runs the program without the driver until both pages have loaded (or the time is up): its process and
    its stderr so far, while it runs; ended on leaving."""
    env = dict(os.environ)
    env.pop('KX_DB_PATH', None)
    env.update(env_overrides)
    proc = subprocess.Popen([BINARY], env=env, stderr=subprocess.PIPE, text=True)
    lines = []
    deadline = time.time() + timeout
    try:
        for line in proc.stderr:
            lines.append(line)
            if 'pages loaded' in line or time.time() > deadline:
                break
        yield proc, ''.join(lines)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)


def run_until_loaded(env_overrides, timeout=20):
    """Runs the program without the driver until both pages have loaded, then ends it; its stderr."""
    with loaded_program(env_overrides, timeout) as (_, log):
        return log


def children(pid):
    """The processes whose parent is `pid`."""
    out = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def name_of(pid):
    with open(f'/proc/{pid}/comm') as f:
        return f.read().strip()


def add_items(db_path, count=1, trashed=True):
    """Rows written straight into `items`, born on this database's device."""
    con = sqlite3.connect(db_path)
    now = '2026-12-01T10:00:00.000Z'
    device = con.execute("SELECT value FROM sync_meta WHERE key = 'device_id'").fetchone()[0]
    con.executemany(
        "INSERT INTO items (id, content, stage, born_stage, created_at, updated_at, archived_at, born_device) "
        "VALUES (?, ?, 'inbox', 'inbox', ?, ?, ?, ?)",
        ((f'01J{i:023d}', f'第 {i} 条灵感', now, now, now if trashed else None, device) for i in range(count)))
    con.commit()
    con.close()


RELAY = os.environ.get('QV_RELAY', os.path.join(os.path.dirname(BINARY), 'quorvel-relay'))


class Relay:
    """quorvel-relay with its test controls on an ephemeral port of 127.0.0.1: its first stdout line
    is the port; JSON control commands go on stdin, one answer line each."""

    def __init__(self):
        self.proc = subprocess.Popen([RELAY, '--test-control', '--listen', '127.0.0.1:0'], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError(f'quorvel-relay did not start: {line!r}')
        self.port = int(line)
        self.url = f'ws://127.0.0.1:{self.port}/ws'

    def control(self, command):
        import json
        self.proc.stdin.write(json.dumps(command) + '\n')
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        # Closing stdin ends it; one that lingers is killed by its own pid.
        try:
            self.proc.stdin.close()
        except Exception:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)


@pytest.fixture
def relay():
    server = Relay()
    yield server
    server.stop()
