"""Long answers reach the page by a fetch of the answer the native side keeps, not in the reply."""
import json
import re

from pages import page_module, ready

NOTES = ['第一条 "引号" 与 \\ 反斜杠', 'emoji 🌊 and tabs\t and newlines\n two', 'plain ascii'] + [f'笔记 {i}' for i in range(40)]

RAW_CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.qv.postMessage({cmd: arguments[0], args: arguments[1]}).then(done, (e) => done(String(e)));
"""

FETCH = """
const done = arguments[arguments.length - 1];
fetch('/~answer/' + arguments[0]).then((r) => r.text().then((t) => done([r.status, t])), (e) => done([0, String(e)]));
"""


def started(launch, root, env=None):
    p = launch(root=root, env=env)
    ready(p, 'capture')
    ready(p, 'notebook')
    return p


def raw(p, label, cmd, args):
    return p.window(label).execute_async_script(RAW_CALL, cmd, args)


def token_of(marker):
    m = re.fullmatch(r'\{"long":"([0-9a-f]{32})"\}', marker)
    assert m, marker[:200]
    return m.group(1)


def test_a_long_answer_arrives_whole_and_equal_to_the_reply_path_answer(launch, tmp_path):
    p = started(launch, tmp_path)
    for note in NOTES:
        assert p.call('capture', 'capture_note', {'spaceId': 'main', 'content': note})['ok']
    ask = 'return await m.invokeRaw("list_ideas", {spaceId: "main"});'
    by_reply = page_module(p, 'notebook', 'ipc.js', ask)
    assert raw(p, 'notebook', 'list_ideas', {'spaceId': 'main'}) == by_reply  # the reply path carried it
    assert len(by_reply) > 2048
    p.quit()

    p = started(launch, tmp_path, env={'QV_TEST_LONG_ANSWER_BYTES': '2048'})
    token_of(raw(p, 'notebook', 'list_ideas', {'spaceId': 'main'}))  # this one goes by fetch
    by_fetch = page_module(p, 'notebook', 'ipc.js', ask)
    assert by_fetch == by_reply
    # A short answer stays on the reply path; invoke parses a fetched one as it did the reply.
    assert raw(p, 'notebook', 'list_topics', {'spaceId': 'main'}).startswith('{"ok":true,')
    contents = page_module(p, 'capture', 'ipc.js',
                           'return (await m.invoke("list_ideas", {spaceId: "main"})).map((i) => i.content);')
    assert sorted(contents) == sorted(NOTES)


def test_a_kept_answer_is_served_once_to_its_own_view_while_its_page_stays(launch, tmp_path):
    p = started(launch, tmp_path, env={'QV_TEST_LONG_ANSWER_BYTES': '64'})
    for note in NOTES[:5]:
        assert p.call('capture', 'capture_note', {'spaceId': 'main', 'content': note})['ok']
    token = token_of(raw(p, 'notebook', 'list_ideas', {'spaceId': 'main'}))
    refused = [404, json.dumps({'error': '回答已失效,请重试', 'ok': False}, ensure_ascii=False, separators=(',', ':'))]
    assert p.window('capture').execute_async_script(FETCH, token) == refused  # another view's
    status, text = p.window('notebook').execute_async_script(FETCH, token)
    assert status == 200 and text.startswith('{"ok":true,"value":[')
    assert p.window('notebook').execute_async_script(FETCH, token) == refused  # used
    assert p.window('notebook').execute_async_script(FETCH, '0' * 32) == refused  # unknown
    # The page sees a refusal as the refusal of the call.
    got = page_module(p, 'notebook', 'ipc.js', f"""
        const text = await m.fetchIfLong('{{"long":"{token}"}}');
        return text;""")
    assert got == refused[1]

    token = token_of(raw(p, 'notebook', 'list_ideas', {'spaceId': 'main'}))
    p.js('notebook', 'location.reload()')
    ready(p, 'notebook')
    assert p.window('notebook').execute_async_script(FETCH, token) == refused  # the page it was for is gone
