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


# Records the page calls of "search_notes" ([limit, offset]) and the most of them in flight at once.
SPY = """
window.__asked = [];
window.__flying = 0;
window.__most = 0;
const h = window.webkit.messageHandlers.qv;
window.__spiedHandler = h;
const post = h.postMessage.bind(h);
h.postMessage = (m) => {
  if (m.cmd !== 'search_notes') return post(m);
  window.__asked.push([m.args.limit, m.args.offset]);
  window.__most = Math.max(window.__most, ++window.__flying);
  const answer = post(m);
  const landed = () => { window.__flying--; };
  answer.then(landed, landed);
  return answer;
};
"""

# The rows drawn on screen (the kept focused card, out of sight, is not among them).
ON_SCREEN = """
const onScreen = () => {
  const results = document.querySelector('.search-results');
  const box = results.getBoundingClientRect();
  return [...results.querySelectorAll('.hit-rows > *')].filter((n) => {
    const r = n.getBoundingClientRect();
    return !n.style.position && r.bottom > box.top && r.top < box.bottom;
  });
};
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
const painted = async () => {
  for (;;) {
    const shown = onScreen();
    if (shown.length && shown.every((n) => n.classList.contains('card'))) return shown;
    await frame();
  }
};
"""

# Scrolls the hit list from top to bottom a screen at a time, waiting at each step until the cards
# around it are drawn: the ids of every card seen and the most cards ever in the page at once.
WALK = ON_SCREEN + """
const done = arguments[arguments.length - 1];
const results = document.querySelector('.search-results');
const seen = new Set();
let most = 0;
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

# A drag of the scroll bar from the top of the hit list to its end, a step each frame, as fast as the
# page draws. Then, with arguments[0] null: ms from the drag's end until the rows on screen are all
# cards; with a query: that query entered at once, ms until its first hits are drawn.
DRAG = ON_SCREEN + """
const done = arguments[arguments.length - 1];
const [query, steps] = arguments;
const results = document.querySelector('.search-results');
const field = document.querySelector('.search-field');
(async () => {
  results.scrollTop = 0;
  await painted();
  const end = results.scrollHeight - results.clientHeight;
  for (let i = 1; i <= steps; i++) {
    results.scrollTop = end * i / steps;
    await new Promise((r) => requestAnimationFrame(r));
  }
  const t0 = performance.now();
  if (query === null) {
    await painted();
    return [performance.now() - t0, results.querySelector('.card.hit').dataset.id];
  }
  const before = results.dataset.painted;
  field.value = query;
  field.dispatchEvent(new Event('input'));
  field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  for (;;) {
    const count = results.querySelector('.match-count');
    if (results.dataset.painted !== before && count && count.isConnected) break;
    await frame();
  }
  const shown = await painted();
  return [performance.now() - t0, shown.map((n) => n.querySelector('.hit-text').textContent)];
})().then(done, (e) => done(String(e)));
"""


def long_list(launch, tmp_path, count=1500):
    """The search view on a space of `count` ideas "第 i 条灵感" of one time, with the spy on its calls."""
    from conftest import add_items, folders_env, run_until_loaded
    env = folders_env(tmp_path, 'test')
    run_until_loaded(env)
    add_items(env['KX_DB_PATH'], count=count, trashed=False)
    p = start_zh(launch, root=tmp_path)
    p.call('notebook', 'plugin:window|show', {'label': 'notebook'})
    mount(p, 'search.js', 'mountSearch')
    p.js('notebook', SPY)
    search(p, '灵感')
    p.wait('notebook', lambda d: texts(p, '.match-count') == [f'{count} 条匹配'])
    p.window('notebook').set_script_timeout(120)
    return p


def test_a_long_hit_list_keeps_only_the_cards_near_the_screen_and_reads_further_hits_as_it_scrolls(launch, tmp_path):
    p = long_list(launch, tmp_path)
    # The first screen comes from the first page alone.
    assert p.js('notebook', 'return window.__asked') == [[60, 0]]
    assert 0 < len(css(p, '.card.hit')) <= 60
    seen, most = p.window('notebook').execute_async_script(WALK)
    # Every hit had its card when scrolled to, and never more than a few screens of them were drawn.
    assert len(seen) == 1500 and set(seen) == {f'01J{i:023d}' for i in range(1500)}
    assert most <= 150, most
    asked = p.js('notebook', 'return window.__asked')
    assert asked[0] == [60, 0] and sorted(o for _, o in asked[1:]) == list(range(60, 1500, 200)), asked
    assert p.js('notebook', 'return window.__most') <= 2
    # A focus reads the drawn rows again; an answer equal to the drawn one keeps the cards.
    p.js('notebook', "document.querySelector('.search-results').scrollTop = 0")
    p.wait('notebook', lambda d: hits(p)[:1] == ['第 1499 条灵感'])
    p.wait('notebook', lambda d: p.js('notebook', 'return window.__flying') == 0)
    p.js('notebook', "window.__kept = document.querySelector('.card.hit')")
    before = len(p.js('notebook', 'return window.__asked'))
    p.js('notebook', 'window.__view.onFocus()')
    p.wait('notebook', lambda d: len(p.js('notebook', 'return window.__asked')) > before and
           p.js('notebook', 'return window.__flying') == 0)
    assert p.js('notebook', "return window.__kept === document.querySelector('.card.hit') && window.__kept.isConnected")
    call(p, 'capture_note', content='新的灵感')
    p.js('notebook', 'window.__view.onFocus()')
    p.wait('notebook', lambda d: texts(p, '.match-count') == ['1501 条匹配'])
    p.wait('notebook', lambda d: hits(p)[:1] == ['新的灵感'])


# The hit at the top of the screen: its id and how far its top is below the list's top edge.
TOP_HIT = ON_SCREEN + """
const box = document.querySelector('.search-results').getBoundingClientRect();
const first = onScreen()[0];
return first && first.classList.contains('card') ? [first.dataset.id, first.getBoundingClientRect().top - box.top] : null;
"""


def same_place(got, want):
    """The same hit at the top of the screen, within a pixel of the same height."""
    return bool(got) and got[0] == want[0] and abs(got[1] - want[1]) <= 1


FOCUSED = 'const a = document.activeElement; return a && a.isConnected && a.classList.contains("hit") ? a.dataset.id : null'


def test_a_change_keeps_the_place_and_the_focused_card_and_shows_edits_far_down(launch, tmp_path):
    p = long_list(launch, tmp_path)
    scroll_to = "document.querySelector('.search-results').scrollTop = arguments[0]"
    p.js('notebook', scroll_to, 700 * 92)
    p.wait('notebook', lambda d: p.js('notebook', TOP_HIT) and p.js('notebook', 'return window.__flying') == 0)
    cards = p.js('notebook', ON_SCREEN + 'return onScreen().map((n) => n.dataset.id)')
    focused, edited = cards[1], cards[2]
    p.js('notebook', f'document.querySelector(\'.card.hit[data-id="{focused}"]\').focus()')
    # Scrolled far away, the focused card keeps the focus; scrolled back, it is the one drawn there.
    p.js('notebook', scroll_to, 0)
    p.wait('notebook', lambda d: hits(p)[:1] == ['第 1499 条灵感'])
    assert p.js('notebook', FOCUSED) == focused
    p.js('notebook', scroll_to, 700 * 92)
    in_flow = f'const c = document.querySelector(\'.card.hit[data-id="{focused}"]\'); return !!c && !c.style.position'
    p.wait('notebook', lambda d: p.js('notebook', in_flow) and p.js('notebook', 'return window.__flying') == 0)
    assert p.js('notebook', FOCUSED) == focused
    place = p.js('notebook', TOP_HIT)
    # A capture above (every row below it moves down one) and an edit on screen, synced in.
    call(p, 'capture_note', content='新的灵感')
    call(p, 'edit_note', id=edited, content='改过的灵感')
    p.js('notebook', 'window.__view.onFocus({ changed: true })')
    p.wait('notebook', lambda d: texts(p, '.match-count') == ['1501 条匹配'] and '改过的灵感' in hits(p))
    p.wait('notebook', lambda d: p.js('notebook', 'return window.__flying') == 0)
    assert same_place(p.js('notebook', TOP_HIT), place)
    assert p.js('notebook', FOCUSED) == focused
    # An edit synced in without any hit coming or going: the drawn card is read again in place.
    call(p, 'edit_note', id=edited, content='又改了的灵感')
    p.js('notebook', 'window.__view.onFocus({ changed: true })')
    p.wait('notebook', lambda d: '又改了的灵感' in hits(p))
    assert same_place(p.js('notebook', TOP_HIT), place) and p.js('notebook', FOCUSED) == focused


def test_a_drag_asks_for_two_pages_at_most_and_a_new_query_is_never_drawn_over(launch, tmp_path):
    # Long enough that a page takes longer to answer than a frame to draw.
    p = long_list(launch, tmp_path, count=60000)
    ms, top = p.window('notebook').execute_async_script(DRAG, None, 20)
    assert top.startswith('01J'), top
    assert p.js('notebook', 'return window.__most') <= 2
    # A new query while pages of the old one are in flight: only its hits are drawn.
    ms, shown = p.window('notebook').execute_async_script(DRAG, '第 7', 20)
    assert shown and all('第 7' in text for text in shown), shown
    assert texts(p, '.match-count') == ['1111 条匹配']
    p.js('notebook', 'return new Promise((r) => setTimeout(r, 300))')
    assert all('第 7' in text for text in hits(p))
