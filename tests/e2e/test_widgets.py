"""The shared card widgets and the picture preview in the real program."""
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from pages import both_themes, page_module, paste_picture, shot, start_zh


def comments(p, item):
    return [c['content'] for c in p.call('notebook', 'list_item_comments', {'spaceId': 'main', 'itemId': item, 'cursor': None})['value']['rows']]


def test_the_comment_panel_sends_lists_and_destroys_comments(launch):
    p = start_zh(launch)
    # The notes view has drawn its first list: a draw from a list older than the note would close
    # the panel of an item the view does not show.
    p.wait('notebook', lambda d: d.find_elements('css selector', '#view .inbox-view .compose'))
    item = p.call('notebook', 'capture_note', {'spaceId': 'main', 'content': '有留言的随记'})['value']
    page_module(p, 'notebook', 'cards.js', "window.__changes = 0; m.openComments('main', args[0], () => { window.__changes++; });", item)
    d = p.window('notebook')
    p.wait('notebook', lambda d: d.find_element('css selector', '.qv-comments .empty').text == '还没有留言。')
    box = d.find_element('css selector', '.qv-comments textarea')
    box.send_keys('   ', Keys.ENTER)
    assert comments(p, item) == []
    box.clear()
    box.send_keys('第一条<b>留言</b>', Keys.ENTER)
    p.wait('notebook', lambda d: [e.text for e in d.find_elements('css selector', '.qv-comments .comment .text')] == ['第一条<b>留言</b>'])
    assert comments(p, item) == ['第一条<b>留言</b>']
    assert p.js('notebook', 'return window.__changes') == 1
    # Without the space's identity the author is told by the start of its device id.
    assert len(d.find_element('css selector', '.qv-comments .comment .who').text) == 6
    both_themes(p, 'notebook', 'comments-panel')
    d.find_element('css selector', '.qv-comments .comment footer button').click()
    # A reload the view asks for meanwhile keeps the confirmation on screen.
    page_module(p, 'notebook', 'cards.js', "await m.refreshComments('main', [args[0]]);", item)
    assert d.find_element('css selector', '.qv-comments .comment footer .grow').text == '销毁?不进回收站'
    d.find_element('css selector', '.qv-comments .comment footer button.danger').click()
    p.wait('notebook', lambda d: not d.find_elements('css selector', '.qv-comments .comment'))
    assert comments(p, item) == []
    assert p.js('notebook', 'return window.__changes') == 2
    box.send_keys(Keys.ESCAPE)
    assert not d.find_elements('css selector', '.qv-comments-backdrop')


def test_hovering_a_card_then_slash_opens_its_menu_and_a_letter_runs_an_action(launch):
    p = start_zh(launch)
    page_module(p, 'notebook', 'cards.js', """
        const hk = m.cardHotkeys();
        window.__ran = [];
        for (const id of ['c1', 'c2']) {
          const card = document.createElement('div');
          card.className = 'card'; card.id = id; card.textContent = id;
          card.style.cssText = 'padding: 20px; margin: 8px; background: var(--raised); border-radius: 12px;';
          const reg = hk.register(card, [
            { label: '编辑', key: 'e', run: () => window.__ran.push('e:' + id) },
            { label: '复制', key: 'c', feedback: async () => '已复制' },
            { label: '删除', key: 'd', danger: true, run: () => window.__ran.push('d:' + id) },
          ]);
          card.append(reg.menu());
          document.querySelector('main').append(card);
        }""")
    d = p.window('notebook')
    ActionChains(d).move_to_element(d.find_element('id', 'c1')).perform()
    p.wait('notebook', lambda d: 'is-active' in d.find_element('id', 'c1').get_attribute('class'))
    body = d.find_element('tag name', 'body')
    body.send_keys('/')
    rows = d.find_elements('css selector', '.card-menu .menu-row')
    assert [(r.find_element('css selector', '.menu-label').text, r.find_element('css selector', '.menu-key').text)
            for r in rows] == [('编辑', 'E'), ('复制', 'C'), ('删除', 'D')]
    assert 'danger' in rows[2].get_attribute('class')
    both_themes(p, 'notebook', 'card-menu')
    body.send_keys(Keys.ESCAPE)
    assert not d.find_elements('css selector', '.card-menu')
    body.send_keys('d')
    body.send_keys(Keys.ARROW_DOWN, 'e')
    assert p.js('notebook', 'return window.__ran') == ['d:c1', 'e:c2']
    # A feedback action shows its text in the row, then the menu closes.
    d.find_element('css selector', '#c2 .card-menu-btn').click()
    d.find_elements('css selector', '.card-menu .menu-row')[1].click()
    assert d.find_elements('css selector', '.card-menu .menu-label')[1].text == '已复制'
    p.wait('notebook', lambda d: not d.find_elements('css selector', '.card-menu'))


def test_a_pending_picture_preview_grows_the_slip_and_closing_restores_it(launch):
    p = start_zh(launch)
    size = lambda: p.call('capture', 'plugin:window|inner_size')['value']
    before = size()
    paste_picture(p, 1000, 700)
    p.wait('capture', lambda d: d.execute_script("return document.querySelectorAll('#cap-images img').length") == 1)
    p.wait('capture', lambda d: size()['height'] > before['height'])
    fitted = size()
    p.window('capture').find_element('css selector', '#cap-images img').click()
    p.wait('capture', lambda d: size() == {'width': 1056, 'height': 756})
    p.wait('capture', lambda d: d.execute_script("return !document.querySelector('.qv-lightbox img').hidden"))
    shot(p, 'capture', 'capture-preview')
    ActionChains(p.window('capture')).send_keys(Keys.ESCAPE).perform()
    p.wait('capture', lambda d: not d.find_elements('css selector', '.qv-lightbox'))
    assert p.visibility('capture') == 'visible'
    p.wait('capture', lambda d: d.execute_script('return document.activeElement.id') == 'capture')
    # The page asks for 560 × the last fitted height: the fixed-size window shrinks back to it.
    p.wait('capture', lambda d: size() == fitted)
