"""The search view in the real program: debounced searching, literal matching, highlighting and
where a hit opens."""
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from pages import both_themes, start_zh
from views3 import call, css, mount, texts, unmount

# Counts the result lists painted with hits.
WATCH = """
window.__painted = 0;
new MutationObserver((list) => { for (const m of list) for (const n of m.addedNodes)
  if (n.classList && n.classList.contains('match-count')) window.__painted++; })
  .observe(document.querySelector('.search-results'), { childList: true });
"""


def field(p):
    return css(p, '.search-field')[0]


def hits(p):
    return texts(p, '.card.hit .hit-text')


def search(p, text):
    f = field(p)
    f.send_keys(Keys.CONTROL, 'a', Keys.BACKSPACE)
    f.send_keys(text, Keys.ENTER)


def test_typing_searches_once_after_the_pause_and_marks_every_case_alike(launch):
    p = start_zh(launch)
    call(p, 'capture_note', content='ABC 和 abc 都要标出')
    call(p, 'capture_note', content='无关的一条')
    mount(p, 'search.js', 'mountSearch')
    assert texts(p, '.state.idle h3') == ['在所有条目里查找']
    assert css(p, '.search-clear')[0].is_displayed() is False
    p.js('notebook', WATCH)
    field(p).send_keys('abc')
    p.wait('notebook', lambda d: hits(p) == ['ABC 和 abc 都要标出'])
    p.js('notebook', 'return new Promise((r) => setTimeout(r, 400))')
    assert p.js('notebook', 'return window.__painted') == 1
    assert texts(p, '.match-count') == ['1 条匹配']
    assert texts(p, '.card.hit mark') == ['ABC', 'abc']
    assert texts(p, '.card.hit .badge') == ['随记']
    both_themes(p, 'notebook', 'search-hits')
    # Markup in an item stays text.
    call(p, 'capture_note', content='<b>abc</b>')
    search(p, 'abc')
    p.wait('notebook', lambda d: '<b>abc</b>' in hits(p))
    assert not css(p, '.card.hit b')
    # Escape clears back to the idle state.
    field(p).send_keys(Keys.ESCAPE)
    p.wait('notebook', lambda d: texts(p, '.state.idle h3') == ['在所有条目里查找'])
    assert field(p).get_attribute('value') == ''


def test_wildcards_match_literally_revisions_are_found_and_the_query_survives_leaving(launch):
    p = start_zh(launch)
    for text in ('完成了 100%', '完成了 1000', 'snake_case', 'snakeXcase'):
        call(p, 'capture_note', content=text)
    edited = call(p, 'capture_note', content='旧的说法')
    call(p, 'edit_note', id=edited, content='新的说法')
    mount(p, 'search.js', 'mountSearch')
    for query, expected in (('%', ['完成了 100%']), ('_', ['snake_case'])):
        search(p, query)
        p.wait('notebook', lambda d: hits(p) == expected)
    # The old wording only lives in a revision: the hit shows the current text and says so.
    search(p, '旧的')
    p.wait('notebook', lambda d: hits(p) == ['新的说法'])
    assert texts(p, '.card.hit mark') == []
    assert texts(p, '.card.hit .in-revision') == ['匹配的是改过之前的旧版本']
    both_themes(p, 'notebook', 'search-revision')
    search(p, '没有这个词')
    p.wait('notebook', lambda d: texts(p, '.state.none p') == ['没有随记的内容包含「没有这个词」。'])
    both_themes(p, 'notebook', 'search-none')
    search(p, '完成')
    p.wait('notebook', lambda d: len(hits(p)) == 2)
    unmount(p)
    call(p, 'capture_note', content='后来完成的')
    mount(p, 'search.js', 'mountSearch')
    assert field(p).get_attribute('value') == '完成'
    p.wait('notebook', lambda d: len(hits(p)) == 3)


def test_a_hit_opens_in_its_view_tab_and_mode(launch):
    p = start_zh(launch)
    note = call(p, 'capture_note', content='活着的随记 路由')
    gone = call(p, 'capture_note', content='删掉的随记 路由')
    call(p, 'archive_note', id=gone)
    task = call(p, 'create_task', title='活着的任务 路由', dueOn=None, priority=None, topicId=None)
    trashed = call(p, 'create_task', title='删掉的任务 路由', dueOn=None, priority=None, topicId=None)
    call(p, 'archive_task', id=trashed)
    mount(p, 'search.js', 'mountSearch')
    search(p, '路由')
    p.wait('notebook', lambda d: len(hits(p)) == 4)
    expected = {
        note: {'view': 'inbox', 'handover': {'itemId': note, 'tab': 'ideas'}},
        gone: {'view': 'inbox', 'handover': {'itemId': gone, 'tab': 'archived'}},
        task: {'view': 'board', 'handover': {'itemId': task, 'mode': 'board'}},
        trashed: {'view': 'board', 'handover': {'itemId': trashed, 'mode': 'trash'}},
    }
    badges = {c.get_attribute('data-id'): c.find_element('css selector', '.badge').text for c in css(p, '.card.hit')}
    assert badges == {note: '随记', gone: '回收站', task: '任务', trashed: '回收站'}
    for item, target in expected.items():
        p.js('notebook', 'window.__nav = []')
        card = css(p, f'.card.hit[data-id="{item}"]')[0]
        if item == task:
            p.js('notebook', 'arguments[0].focus()', card)  # the keyboard opens a focused card too
            ActionChains(p.window('notebook')).send_keys(Keys.ENTER).perform()
        else:
            card.click()
        p.wait('notebook', lambda d: d.execute_script('return window.__nav') == [target])


# Scrolls the hit list from top to bottom a screen at a time, waiting at each step until the cards
# around it are drawn: the ids of every card seen, the most cards ever in the page at once, and the
# calls for further pages.
WALK = """
const done = arguments[arguments.length - 1];
const results = document.querySelector('.search-results');
const seen = new Set();
let most = 0;
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
(async () => {
  results.scrollTop = 0;
  for (let guard = 0; guard < 2000; guard++) {
    for (let tries = 0; tries < 200 && results.querySelector('.hit-pending'); tries++) await frame();
    await frame();
    const cards = results.querySelectorAll('.card.hit');
    most = Math.max(most, cards.length);
    for (const c of cards) seen.add(c.dataset.id);
    if (results.scrollTop + results.clientHeight >= results.scrollHeight - 1) break;
    results.scrollTop += results.clientHeight;
  }
  return [[...seen], most];
})().then(done, (e) => done(String(e)));
"""


def test_a_long_hit_list_keeps_only_the_cards_near_the_screen_and_reads_further_hits_as_it_scrolls(launch, tmp_path):
    from conftest import add_items, folders_env, run_until_loaded
    env = folders_env(tmp_path, 'test')
    run_until_loaded(env)
    add_items(env['KX_DB_PATH'], count=1500, trashed=False)
    p = start_zh(launch, root=tmp_path)
    p.call('notebook', 'plugin:window|show', {'label': 'notebook'})
    mount(p, 'search.js', 'mountSearch')
    p.js('notebook', """
        window.__asked = [];
        const h = window.webkit.messageHandlers.qv;
        window.__spiedHandler = h;
        const post = h.postMessage.bind(h);
        h.postMessage = (m) => { if (m.cmd === 'search_notes') window.__asked.push([m.args.limit, m.args.offset]); return post(m); };""")
    search(p, '灵感')
    p.wait('notebook', lambda d: texts(p, '.match-count') == ['1500 条匹配'])
    # The first screen comes from the first page alone.
    assert p.js('notebook', 'return window.__asked') == [[60, 0]]
    assert 0 < len(css(p, '.card.hit')) <= 60
    p.window('notebook').set_script_timeout(120)
    seen, most = p.window('notebook').execute_async_script(WALK)
    # Every hit had its card when scrolled to, and never more than a few screens of them were drawn.
    assert len(seen) == 1500 and set(seen) == {f'01J{i:023d}' for i in range(1500)}
    assert most <= 150, most
    asked = p.js('notebook', 'return window.__asked')
    assert asked[0] == [60, 0] and sorted(o for _, o in asked[1:]) == list(range(60, 1500, 200)), asked
    # A focus asks again; an answer equal to the drawn one keeps the cards, a changed one redraws.
    p.js('notebook', "window.__kept = document.querySelector('.card.hit')")
    p.js('notebook', 'window.__view.onFocus()')
    p.wait('notebook', lambda d: len(p.js('notebook', 'return window.__asked')) == len(asked) + 1)
    p.js('notebook', 'return new Promise((r) => setTimeout(r, 300))')
    assert p.js('notebook', "return window.__kept === document.querySelector('.card.hit') && window.__kept.isConnected")
    call(p, 'capture_note', content='新的灵感')
    p.js('notebook', 'window.__view.onFocus()')
    p.wait('notebook', lambda d: texts(p, '.match-count') == ['1501 条匹配'])
    p.js('notebook', "document.querySelector('.search-results').scrollTop = 0")
    p.wait('notebook', lambda d: hits(p)[:1] == ['新的灵感'])
