"""The notebook window in the real program: the notes view, the task board, deep links and the
space menu, driven through WebDriver; board drags are synthetic HTML5 DragEvents in the page."""
import json
import os
import sqlite3

from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from pages import both_themes, shot, start_zh


def css(p, sel):
    return p.window('notebook').find_elements('css selector', sel)


def one(p, sel):
    return p.window('notebook').find_element('css selector', sel)


def call(p, cmd, args=None):
    answer = p.call('notebook', cmd, {'spaceId': 'main', **(args or {})})
    assert answer.get('ok'), answer
    return answer['value']


def notebook(launch, **kw):
    p = start_zh(launch, **kw)
    p.call('notebook', 'plugin:window|show', {})
    p.wait('notebook', lambda d: d.find_elements('css selector', '#view .inbox-view .compose'))
    return p


def go(p, view):
    one(p, f'.nav .nav-btn[data-view="{view}"]').click()
    p.wait('notebook', lambda d: d.find_elements('css selector', f'#view[data-view="{view}"] > :is(.view, .qv-view)'))


def card_action(p, card_sel, label):
    """Opens the card's "⋯" menu and runs the action with that label (again when a redraw took the
    menu away meanwhile: a change event that came just before the click redraws the card after it)."""
    for attempt in range(3):
        try:
            one(p, f'{card_sel} .card-menu-btn').click()
            try:
                rows = p.wait('notebook', lambda d: css(p, '.card-menu .menu-row'), timeout=2)
            except TimeoutException:
                if attempt == 2:
                    raise
                continue
            row = [r for r in rows if r.find_element('css selector', '.menu-label').text == label]
            assert row, [r.text for r in rows]
            row[0].click()
            return
        except StaleElementReferenceException:
            if attempt == 2:
                raise


def menu_labels(p, card_sel):
    one(p, f'{card_sel} .card-menu-btn').click()
    labels = [r.find_element('css selector', '.menu-label').text for r in css(p, '.card-menu .menu-row')]
    one(p, f'{card_sel} .card-menu-btn').click()
    return labels


def note_card(p, text):
    return f'.note-card[data-id="{idea_id(p, text)}"]'


def idea_id(p, text):
    return next(i['id'] for i in call(p, 'list_ideas') if i['content'] == text)


def make_space(p, name):
    answer = p.call('notebook', 'create_space', {'name': name})
    assert answer.get('ok'), answer
    return answer['value']['id']


def open_editor(p, sel):
    d = p.window('notebook')
    for _ in range(3):
        ActionChains(d).double_click(one(p, f'{sel} .note-text')).perform()
        try:
            p.wait('notebook', lambda d: d.find_elements('css selector', f'{sel} .edit-input'), timeout=2)
            return one(p, f'{sel} .edit-input')
        except Exception:
            pass
    raise AssertionError('the editor did not open')


def spy_calls(p):
    """Records the command names the page sends from now on."""
    p.js('notebook', """
        window.__calls = [];
        const h = window.webkit.messageHandlers.qv;
        if (!h.__spied) {
          // Held by the window: a handler object nothing holds may be collected and made anew,
          // without the spy.
          window.__spiedHandler = h;
          const post = h.postMessage.bind(h);
          h.postMessage = (m) => {
            window.__calls.push(m.cmd);
            if (m.args && m.args.limit != null) window.__calls.push(`${m.cmd} limit ${m.args.limit}`);
            return post(m);
          };
          h.__spied = true;
        }""")
    assert p.js('notebook', 'return window.webkit.messageHandlers.qv.__spied') is True


def calls(p):
    return p.js('notebook', 'return window.__calls')


def test_notes_capture_edit_history_tag_trash_and_restore(launch):
    p = notebook(launch)
    d = p.window('notebook')
    one(p, '#inbox-compose').send_keys('第一条随记', Keys.ENTER)
    p.wait('notebook', lambda d: [i['content'] for i in call(p, 'list_ideas')] == ['第一条随记'])
    sel = note_card(p, '第一条随记')
    p.wait('notebook', lambda d: d.find_elements('css selector', sel))
    assert one(p, '#inbox-compose').get_attribute('value') == ''
    assert one(p, '.tabs .tab[data-tab="ideas"]').text == '随记 1'
    # Enter without a change closes the editor and sends nothing.
    box = open_editor(p, sel)
    spy_calls(p)
    box.send_keys(Keys.ENTER)
    p.wait('notebook', lambda d: not d.find_elements('css selector', f'{sel} .edit-input'))
    assert 'edit_note' not in calls(p)
    # An edit is saved, and the earlier text shows in the history.
    box = open_editor(p, sel)
    box.send_keys(Keys.END, '(改过)', Keys.ENTER)
    p.wait('notebook', lambda d: [i['content'] for i in call(p, 'list_ideas')] == ['第一条随记(改过)'])
    sel = note_card(p, '第一条随记(改过)')
    p.wait('notebook', lambda d: d.find_elements('css selector', f'{sel} .note-text')
           and d.find_element('css selector', f'{sel} .note-text').text == '第一条随记(改过)')
    open_editor(p, sel)
    p.wait('notebook', lambda d: d.find_elements('css selector', f'{sel} .history-toggle'))
    assert one(p, f'{sel} .history-toggle').text == '历史 1 版'
    one(p, f'{sel} .history-toggle').click()
    assert one(p, f'{sel} .history-text').text == '第一条随记'
    assert one(p, f'{sel} .history-at').text.startswith('于 ')
    both_themes(p, 'notebook', 'notes-editing')
    one(p, f'{sel} .edit-input').send_keys(Keys.ESCAPE)
    p.wait('notebook', lambda d: not d.find_elements('css selector', f'{sel} .edit-input'))
    # Filed under a new tag through the picker.
    card_action(p, sel, '标签')
    one(p, f'{sel} .tag-picker input').send_keys('家庭', Keys.ENTER)
    p.wait('notebook', lambda d: [t['title'] for t in call(p, 'list_ideas')[0]['topics']] == ['家庭'])
    p.wait('notebook', lambda d: d.find_elements('css selector', f'{sel} .card-tags .chip'))
    both_themes(p, 'notebook', 'notes-tagged')
    # Into the trash and back.
    card_action(p, sel, '删除')
    p.wait('notebook', lambda d: call(p, 'list_ideas') == [] and len(call(p, 'list_archived')) == 1)
    p.wait('notebook', lambda d: d.find_element('css selector', '.tabs .tab[data-tab="archived"]').text == '回收站 1')
    p.wait('notebook', lambda d: d.find_elements('css selector', '.empty-state'))
    assert one(p, '.empty-title').text == '还没有随记'
    one(p, '.tabs .tab[data-tab="archived"]').click()
    p.wait('notebook', lambda d: d.find_elements('css selector', f'{sel}'))
    assert one(p, '.trash-note').text == '删掉的随记会一直留在这,直到你彻底删除'
    assert menu_labels(p, sel) == ['还原', '复制', '复制链接', '彻底删除']
    both_themes(p, 'notebook', 'notes-trash')
    card_action(p, sel, '还原')
    p.wait('notebook', lambda d: len(call(p, 'list_ideas')) == 1 and call(p, 'list_archived') == [])
    p.wait('notebook', lambda d: d.find_elements('css selector', '.empty-state .empty-title'))
    assert one(p, '.empty-title').text == '回收站是空的'


def test_a_note_saved_under_a_sole_tag_filter_gets_the_tag_and_stays_visible(launch):
    p = notebook(launch)
    note = call(p, 'capture_note', {'content': '旧随记'})
    call(p, 'file_note_to_topic', {'id': note, 'topicId': None, 'newTitle': '工作'})
    go(p, 'board')
    go(p, 'inbox')
    p.wait('notebook', lambda d: d.find_elements('css selector', '.filter-bar .pill[data-topic]'))
    one(p, '.filter-bar .pill[data-topic]').click()
    p.wait('notebook', lambda d: d.find_elements('css selector', '.filter-bar .pill.on[data-topic]'))
    one(p, '#inbox-compose').send_keys('新随记', Keys.ENTER)
    p.wait('notebook', lambda d: any(i['content'] == '新随记' and [t['title'] for t in i['topics']] == ['工作']
                                     for i in call(p, 'list_ideas')))
    p.wait('notebook', lambda d: d.find_elements('css selector', note_card(p, '新随记')))
    assert css(p, '.filter-bar .pill.on[data-topic]')


def test_moving_a_note_to_another_space_reports_each_outcome(launch, tmp_path):
    p = notebook(launch, mode='normal')
    family = make_space(p, '家庭')
    for text in ('去家庭', '见图3', '配图未到', '已搬一半'):
        call(p, 'capture_note', {'content': text})
    # A picture whose bytes never arrived: its add is in the op log, its row is not.
    pending = idea_id(p, '配图未到')
    png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
    answer = p.call('notebook', 'add_item_image', {'spaceId': 'main', 'itemId': pending, 'mime': 'image/png', 'dataB64': png})
    assert answer.get('ok'), answer
    removed = 0
    for folder, _, files in os.walk(p.data_dir()):
        for name in files:
            if name.endswith('.sqlite3'):
                con = sqlite3.connect(os.path.join(folder, name))
                if con.execute("SELECT 1 FROM sqlite_master WHERE name = 'item_image'").fetchone():
                    removed += con.execute('DELETE FROM item_image WHERE item_id = ?', (pending,)).rowcount
                    con.commit()
                con.close()
    assert removed == 1
    half = idea_id(p, '已搬一半')
    p.js('notebook', "localStorage.setItem('quorvel.move-partial', JSON.stringify({['main/' + arguments[0]]: '已复制到目标空间,但原条目删除未执行'}))", half)
    go(p, 'board')
    go(p, 'inbox')
    sel = note_card(p, '去家庭')
    p.wait('notebook', lambda d: '移动' in menu_labels(p, sel))
    # A note whose move left a copy behind offers no move until its note is dismissed.
    half_sel = note_card(p, '已搬一半')
    assert '移动' not in menu_labels(p, half_sel)
    assert one(p, f'{half_sel} .move-partial').text.startswith('已复制到目标空间')
    one(p, f'{half_sel} .move-partial button').click()
    p.wait('notebook', lambda d: not d.find_elements('css selector', f'{half_sel} .move-partial'))
    assert '移动' in menu_labels(p, half_sel)

    card_action(p, sel, '移动')
    assert one(p, f'{sel} .move-label').text == '移动到…(编辑历史将随移动永久删除)'
    both_themes(p, 'notebook', 'notes-move-form')
    one(p, f'{sel} .move-chip[data-space="{family}"]').click()
    p.wait('notebook', lambda d: any(t.text == '已移到「家庭」' for t in d.find_elements('css selector', '.qv-toast.bottom')))
    p.wait('notebook', lambda d: not d.find_elements('css selector', sel))
    assert [i['content'] for i in p.call('notebook', 'list_ideas', {'spaceId': family})['value']] == ['去家庭']

    for text, want in (('见图3', '图3'), ('配图未到', '1 张配图')):
        s = note_card(p, text)
        card_action(p, s, '移动')
        one(p, f'{s} .move-chip').click()
        p.wait('notebook', lambda d: d.find_element('css selector', f'{s} .move-msg').text)
        msg = one(p, f'{s} .move-msg').text
        assert want in msg, msg
        # Another try is possible.
        assert one(p, f'{s} .move-chip').is_enabled()
        assert text in [i['content'] for i in call(p, 'list_ideas')]
    shot(p, 'notebook', 'notes-move-refused-light')


def drag(p, card_id, status, before_id=None):
    """Synthetic HTML5 drag of a card into a column body, dropped above `before_id` (or at the end)."""
    return p.js('notebook', """
        const [id, status, beforeId] = arguments;
        const card = document.querySelector(`.task-card[data-id="${id}"]`);
        const body = document.querySelector(`.col-body[data-status="${status}"]`);
        let y;
        if (beforeId) { const r = document.querySelector(`.task-card[data-id="${beforeId}"]`).getBoundingClientRect(); y = r.top + 2; }
        else { const r = body.getBoundingClientRect(); y = r.bottom - 2; }
        const x = body.getBoundingClientRect().left + 10;
        const dt = new DataTransfer();
        const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { dataTransfer: dt, clientX: x, clientY: y, bubbles: true, cancelable: true }));
        fire(card, 'dragstart');
        fire(body, 'dragover');
        const line = !!body.querySelector('.drop-line');
        fire(body, 'drop');
        fire(card, 'dragend');
        return line;
        """, card_id, status, before_id)


def column_ids(p, status):
    return [t['id'] for t in call(p, 'list_tasks') if t['status'] == status]


def screen_ids(p, status):
    return p.js('notebook', f"return [...document.querySelectorAll('.col-body[data-status=\"{status}\"] > .task-card')].map((c) => c.dataset.id)")


def board_with(p, titles):
    ids = [call(p, 'create_task', {'title': t, 'topicId': None}) for t in titles]
    go(p, 'board')
    p.wait('notebook', lambda d: len(d.find_elements('css selector', '.task-card')) == len(titles))
    return ids


def test_board_drags_persist_and_a_drop_in_place_sends_nothing(launch):
    p = notebook(launch)
    a, b, c = board_with(p, ['甲', '乙', '丙'])
    order = screen_ids(p, 'todo')
    assert sorted(order) == sorted([a, b, c])
    spy_calls(p)
    # Dropped just above its own next card: the same place.
    assert drag(p, order[0], 'todo', order[1]) is True
    assert drag(p, order[-1], 'todo') is True
    assert not [x for x in calls(p) if x.startswith('reorder_task')]
    # Last card to the top.
    drag(p, order[2], 'todo', order[0])
    want = [order[2], order[0], order[1]]
    p.wait('notebook', lambda d: column_ids(p, 'todo') == want)
    assert calls(p).count('reorder_task') == 1
    # Between columns.
    drag(p, order[0], 'doing')
    p.wait('notebook', lambda d: column_ids(p, 'doing') == [order[0]])
    p.js('notebook', 'location.reload()')
    p.wait('notebook', lambda d: d.find_elements('css selector', '.col-body[data-status="doing"] > .task-card'))
    assert screen_ids(p, 'todo') == [order[2], order[1]]
    assert screen_ids(p, 'doing') == [order[0]]
    both_themes(p, 'notebook', 'board')


def test_a_drag_in_a_filtered_board_uses_the_visible_order(launch):
    p = notebook(launch)
    ids = board_with(p, ['红一', '蓝', '红二'])
    p.js('notebook', "const b = document.querySelector('.filter-text'); b.value = '红'; b.dispatchEvent(new Event('input'));")
    p.wait('notebook', lambda d: len(d.find_elements('css selector', '.task-card')) == 2)
    shown = screen_ids(p, 'todo')
    spy_calls(p)
    drag(p, shown[1], 'todo', shown[0])
    p.wait('notebook', lambda d: 'reorder_task_visible' in calls(p))
    assert 'reorder_task' not in calls(p)
    order = column_ids(p, 'todo')
    assert order.index(shown[1]) < order.index(shown[0])
    assert len(order) == 3 and set(order) == set(ids)


def test_card_actions_move_between_neighbouring_columns_only(launch):
    p = notebook(launch)
    (task,) = board_with(p, ['单条'])
    sel = f'.task-card[data-id="{task}"]'
    labels = menu_labels(p, sel)
    assert '移到「进行中」' in labels and not any(l == '移到「待办」' for l in labels)
    assert '撤回为随记' in labels and '归档' not in labels
    card_action(p, sel, '移到「进行中」')
    p.wait('notebook', lambda d: column_ids(p, 'doing') == [task])
    # Deleting after ticking "不再提示" once goes straight to the trash next time.
    other = call(p, 'create_task', {'title': '第二条', 'topicId': None})
    go(p, 'inbox')
    go(p, 'board')
    p.wait('notebook', lambda d: d.find_elements('css selector', f'.task-card[data-id="{other}"]'))
    card_action(p, f'.task-card[data-id="{other}"]', '删除')
    assert one(p, f'.task-card[data-id="{other}"] .confirm').text.startswith('移入回收站?可在回收站还原')
    one(p, f'.task-card[data-id="{other}"] .dont-ask input').click()
    one(p, f'.task-card[data-id="{other}"] .delete-yes').click()
    p.wait('notebook', lambda d: [t['id'] for t in call(p, 'list_archived_tasks')] == [other])
    p.wait('notebook', lambda d: d.find_elements('css selector', sel))
    card_action(p, sel, '删除')
    p.wait('notebook', lambda d: len(call(p, 'list_archived_tasks')) == 2)
    one(p, '.board-trash').click()
    p.wait('notebook', lambda d: d.find_elements('css selector', '.trash-count'))
    assert one(p, '.trash-count').text == '2 条已删除的任务'
    both_themes(p, 'notebook', 'board-trash')


def reopen_manager(p):
    one(p, '.cols-new').send_keys(Keys.ESCAPE)
    p.wait('notebook', lambda d: not d.find_elements('css selector', '.cols-backdrop'))
    p.wait('notebook', lambda d: d.find_elements('css selector', '.board-cols'))
    one(p, '.board-cols').click()
    p.wait('notebook', lambda d: d.find_elements('css selector', '.cols-new'))


def test_the_column_manager_creates_renames_and_deletes_and_guards_a_full_column(launch):
    p = notebook(launch)
    (task,) = board_with(p, ['要挪的'])
    one(p, '.board-cols').click()
    p.wait('notebook', lambda d: d.find_elements('css selector', '.cols-new'))
    one(p, '.cols-new').send_keys('   ', Keys.ENTER)
    assert one(p, '.cols-err').text == '列名不能为空'
    one(p, '.cols-new').send_keys(Keys.CONTROL, 'a')
    one(p, '.cols-new').send_keys('评审', Keys.ENTER)
    p.wait('notebook', lambda d: any(c['title'] == '评审' for c in call(p, 'list_board_columns')))
    col = next(c for c in call(p, 'list_board_columns') if c['title'] == '评审')
    row = f'.cols-row[data-id="{col["id"]}"]'
    p.wait('notebook', lambda d: d.find_elements('css selector', f'{row} .cols-rename'))
    one(p, f'{row} .cols-rename').click()
    f = one(p, f'{row} .cols-rename-input')
    f.send_keys(Keys.CONTROL, 'a')
    f.send_keys('复核', Keys.ENTER)
    p.wait('notebook', lambda d: any(c['id'] == col['id'] and c['title'] == '复核' for c in call(p, 'list_board_columns')))
    p.wait('notebook', lambda d: d.find_elements('css selector', f'.column[data-status="{col["id"]}"]'))
    # A column with a card cannot be deleted, and says why.
    drag(p, task, col['id'])
    p.wait('notebook', lambda d: column_ids(p, col['id']) == [task])
    reopen_manager(p)
    p.wait('notebook', lambda d: d.find_elements('css selector', f'{row} .cols-delete')
           and not d.find_element('css selector', f'{row} .cols-delete').is_enabled())
    assert one(p, f'{row} .cols-delete').get_attribute('title') == '先把这一列的 1 个条目移走'
    both_themes(p, 'notebook', 'board-columns')
    drag(p, task, 'todo')
    p.wait('notebook', lambda d: column_ids(p, 'todo') == [task])
    reopen_manager(p)
    p.wait('notebook', lambda d: d.find_element('css selector', f'{row} .cols-delete').is_enabled())
    one(p, f'{row} .cols-delete').click()
    one(p, f'{row} .cols-delete-yes').click()
    p.wait('notebook', lambda d: not any(c['id'] == col['id'] and not c['deleted'] for c in call(p, 'list_board_columns')))
    p.wait('notebook', lambda d: not d.find_elements('css selector', row))
    one(p, '.cols-new').send_keys(Keys.ESCAPE)
    assert not css(p, '.cols-backdrop')


def test_deep_links_open_the_item_located_or_say_why_not(launch):
    p = notebook(launch)
    task = call(p, 'create_task', {'title': '链接到的任务', 'topicId': None})
    trashed = call(p, 'capture_note', {'content': '回收站里的'})
    call(p, 'archive_note', {'id': trashed})
    p.js('notebook', 'window.__quorvelOpenDeepLink(arguments[0])', f'quorvel://open?space=main&item={task}')
    p.wait('notebook', lambda d: d.find_elements('css selector', f'.task-card.located[data-id="{task}"]'))
    assert one(p, '#view').get_attribute('data-view') == 'board'
    shot(p, 'notebook', 'deep-link-located-light')
    ActionChains(p.window('notebook')).send_keys(Keys.SHIFT).perform()
    p.wait('notebook', lambda d: not d.find_elements('css selector', '.located'))
    p.js('notebook', 'window.__quorvelOpenDeepLink(arguments[0])', f'quorvel://open?space=main&item={trashed}')
    p.wait('notebook', lambda d: d.find_elements('css selector', f'.note-card.located[data-id="{trashed}"]'))
    assert 'on' in one(p, '.tabs .tab[data-tab="archived"]').get_attribute('class')
    for link, text in ((f'quorvel://open?acc=nobody&space=main&item={task}', '这条所在的空间不在这台设备上'),
                       ('quorvel://open?space=main&item=01JNOSUCHITEM0000000000000', '找不到这条(可能已删除)')):
        p.js('notebook', 'window.__quorvelOpenDeepLink(arguments[0])', link)
        p.wait('notebook', lambda d: any(t.text == text for t in d.find_elements('css selector', '.qv-toast.bottom')))
    p.js('notebook', 'window.__quorvelOfferClipboardDeepLink(arguments[0])', f' quorvel://open?space=main&item={task} ')
    assert one(p, '#deeplink-pill').text.startswith('剪贴板里有一条澄屿链接')
    one(p, '#deeplink-pill .btn').click()
    p.wait('notebook', lambda d: d.find_elements('css selector', f'.task-card.located[data-id="{task}"]'))


def test_the_space_menu_creates_renames_and_resets(launch):
    p = notebook(launch, mode='normal')
    call(p, 'capture_note', {'content': '主空间的随记'})
    # With one space the menu is reached through the sync panel.
    one(p, '#sync-entry').click()
    p.wait('notebook', lambda d: d.find_elements('css selector', '#sync-panel'))
    next(b for b in css(p, '#sync-panel button') if b.text == '空间…').click()
    one(p, '.space-new .menu-action').click()
    one(p, '.space-new .menu-input').send_keys('家庭', Keys.ENTER)
    try:
        p.wait('notebook', lambda d: d.find_element('id', 'space-name').get_attribute('textContent') == '家庭')
    except Exception:
        raise AssertionError([one(p, '#space-name').text, p.call('notebook', 'list_spaces'),
                              p.js('notebook', "return document.body.innerText.slice(0, 600)")])
    assert one(p, '#space-entry').is_displayed()
    assert any(t.text.startswith('空间已创建') for t in css(p, '.qv-toast.bottom'))
    family = next(s['id'] for s in p.call('notebook', 'list_spaces')['value'] if s['name'] == '家庭')
    assert p.call('notebook', 'get_foreground_space')['value'] == family
    p.wait('notebook', lambda d: d.find_elements('css selector', '.inbox-view .empty-state'))
    one(p, '#space-entry').click()
    assert [r.text for r in css(p, '.space-row .space-check') if r.text] == ['✓']
    both_themes(p, 'notebook', 'space-menu')
    one(p, '.space-rename .menu-action').click()
    one(p, '.space-rename .menu-input').send_keys('我家', Keys.ENTER)
    p.wait('notebook', lambda d: d.find_element('id', 'space-name').get_attribute('textContent') == '我家')
    p.wait('capture', lambda d: d.find_element('id', 'cap-space').get_attribute('textContent').startswith('我家'))
    # Back to main, then reset it: main stays in the foreground, empty.
    one(p, '#space-entry').click()
    one(p, '.space-row[data-space="main"]').click()
    p.wait('notebook', lambda d: d.find_elements('css selector', '.note-card'))
    one(p, '#space-entry').click()
    one(p, '.space-reset').click()
    assert one(p, '.menu-warn').text.startswith('此空间未开启同步,本机就是唯一副本')
    shot(p, 'notebook', 'space-reset-confirm-light')
    one(p, '.reset-yes').click()
    p.wait('notebook', lambda d: not d.find_elements('css selector', '#space-menu'))
    p.wait('notebook', lambda d: call(p, 'list_ideas') == [])
    assert p.call('notebook', 'get_foreground_space')['value'] == 'main'
    # The join entry shows the native refusal while sync is not there.
    one(p, '#space-entry').click()
    one(p, '.space-join').click()
    one(p, '.join-code').send_keys('123456', Keys.ENTER)
    p.wait('notebook', lambda d: d.find_element('css selector', '.join-status').text not in ('', '准备中…'))
    assert one(p, '.join-go').is_enabled()


def test_each_view_fits_the_smallest_window_in_both_themes_and_languages(launch):
    p = notebook(launch, mode='normal')
    call(p, 'capture_note', {'content': '一条相当长的随记,' * 12})
    for i in range(4):
        call(p, 'create_task', {'title': f'任务 {i} ' + '很长的标题' * (i + 1), 'topicId': None})
    call(p, 'create_topic', {'title': '工作'})
    make_space(p, '家庭')
    p.call('notebook', 'plugin:window|set_size', {'width': 900, 'height': 600})
    p.wait('notebook', lambda d: d.execute_script('return innerWidth') <= 900)
    for lang in ('zh', 'en'):
        p.js('notebook', f"localStorage.setItem('quorvel.lang', '{lang}'); location.reload()")
        p.wait('notebook', lambda d: d.execute_script('return document.documentElement.dataset.ready') == '1'
               and d.find_elements('css selector', '#view > :is(.view, .qv-view)'))
        for view, drawn in (('inbox', '.note-card'), ('board', '.task-card'), ('topics', '.topic-row'),
                            ('search', '.search-field')):
            go(p, view)
            p.wait('notebook', lambda d: d.find_elements('css selector', drawn))
            problems = p.js('notebook', """
                const out = [];
                if (document.documentElement.scrollWidth > innerWidth) out.push('page scrolls sideways');
                const ctl = document.querySelector('.winctl').getBoundingClientRect();
                for (const b of document.querySelectorAll('.view-head button, .view-head .view-title')) {
                  const r = b.getBoundingClientRect();
                  if (r.width && r.right > ctl.left && r.top < ctl.bottom) out.push('under the window controls: ' + b.textContent);
                  if (r.right > innerWidth) out.push('cut off: ' + b.textContent);
                }
                for (const c of document.querySelectorAll('.card')) {
                  if (c.scrollWidth > c.clientWidth + 1) out.push('card overflows: ' + c.dataset.id);
                }
                return out;""")
            assert problems == [], (lang, view, problems)
            both_themes(p, 'notebook', f'{view}-900x600-{lang}')


def test_a_search_hit_opens_its_item_located_in_the_notebook(launch):
    p = notebook(launch)
    note = call(p, 'capture_note', {'content': '活着的随记 寻路'})
    gone = call(p, 'capture_note', {'content': '删掉的随记 寻路'})
    call(p, 'archive_note', {'id': gone})
    task = call(p, 'create_task', {'title': '活着的任务 寻路', 'dueOn': None, 'priority': None, 'topicId': None})
    trashed = call(p, 'create_task', {'title': '删掉的任务 寻路', 'dueOn': None, 'priority': None, 'topicId': None})
    call(p, 'archive_task', {'id': trashed})
    for item, view, card in ((note, 'inbox', 'note-card'), (gone, 'inbox', 'note-card'),
                             (task, 'board', 'task-card'), (trashed, 'board', 'task-card')):
        one(p, '.nav .nav-btn[data-view="search"]').click()
        field = one(p, '#view .search-field')
        field.send_keys(Keys.CONTROL, 'a', Keys.BACKSPACE)
        field.send_keys('寻路', Keys.ENTER)
        p.wait('notebook', lambda d: len(d.find_elements('css selector', '.card.hit')) == 4)
        one(p, f'.card.hit[data-id="{item}"]').click()
        p.wait('notebook', lambda d: d.find_elements('css selector', f'#view[data-view="{view}"] .{card}.located[data-id="{item}"]'))
        assert one(p, '.nav .nav-btn.active').get_attribute('data-view') == view


MAKE_NOTES = """
const done = arguments[arguments.length - 1];
(async () => {
  const { invoke } = await import('/assets/ipc.js');
  const ids = [];
  for (let i = 0; i < arguments[0]; i++) ids.push(await invoke('capture_note', { spaceId: 'main', content: `长列表 ${i}` }));
  return ids;
})().then(done, (e) => done(String(e)));
"""


def test_a_long_notes_list_is_drawn_whole_and_locates_a_note_below_the_first_screen(launch):
    p = notebook(launch)
    ids = p.window('notebook').execute_async_script(MAKE_NOTES, 240)
    assert isinstance(ids, list), ids
    p.window('notebook').refresh()
    p.wait('notebook', lambda d: d.find_elements('css selector', '#view .note-card'))
    p.wait('notebook', lambda d: len(d.find_elements('css selector', '#view .note-card')) == 240)
    drawn = p.js('notebook', "return [...document.querySelectorAll('#view .note-card')].map((c) => c.dataset.id)")
    assert len(drawn) == len(set(drawn)) and set(drawn) == set(ids)
    # The oldest note is drawn last; a link to it still finds its card on the first draw.
    p.js('notebook', 'window.__quorvelOpenDeepLink(arguments[0])', f'quorvel://open?space=main&item={ids[0]}')
    p.wait('notebook', lambda d: d.find_elements('css selector', f'.note-card.located[data-id="{ids[0]}"]'))


# Opens the board and, in the same task as its first draw, drags the first card to just above the
# last card drawn so far (the rest of the column is still to come in slices).
DRAG_AT_FIRST_DRAW = """
const done = arguments[arguments.length - 1];
const view = document.getElementById('view');
const seen = new MutationObserver(() => {
  const cards = document.querySelectorAll('.col-body[data-status="todo"] > .task-card');
  if (!cards.length) return;
  seen.disconnect();
  const drawn = cards.length;
  const card = cards[0];
  const before = cards[cards.length - 1];
  const body = card.parentElement;
  const r = before.getBoundingClientRect();
  const dt = new DataTransfer();
  const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { dataTransfer: dt, clientX: r.left + 10, clientY: r.top + 2, bubbles: true, cancelable: true }));
  fire(card, 'dragstart');
  fire(body, 'dragover');
  fire(body, 'drop');
  fire(card, 'dragend');
  done([drawn, card.dataset.id, before.dataset.id]);
});
seen.observe(view, { childList: true, subtree: true });
document.querySelector('.nav .nav-btn[data-view="board"]').click();
"""


def test_a_long_board_column_draws_in_slices_yet_a_drag_and_a_link_see_every_card(launch):
    p = notebook(launch)
    ids = [call(p, 'create_task', {'title': f'长看板 {i}', 'topicId': None}) for i in range(150)]
    order = column_ids(p, 'todo')
    drawn, moved, before = p.window('notebook').execute_async_script(DRAG_AT_FIRST_DRAW)
    assert drawn < len(ids)
    # The drop plan saw the whole column: the stored order holds every task, the moved one just
    # above its target.
    want = [x for x in order if x != moved]
    want.insert(want.index(before), moved)
    p.wait('notebook', lambda d: column_ids(p, 'todo') == want)
    p.wait('notebook', lambda d: screen_ids(p, 'todo') == want)
    # The task drawn last on a fresh board still gets located.
    p.js('notebook', 'window.__quorvelOpenDeepLink(arguments[0])', f'quorvel://open?space=main&item={want[-1]}')
    p.wait('notebook', lambda d: d.find_elements('css selector', f'.task-card.located[data-id="{want[-1]}"]'))


FOCUS = "window.dispatchEvent(new Event('focus'))"
LISTED = {'list_ideas', 'list_archived', 'idea_stats', 'list_topics', 'device_identity', 'item_comment_counts'}


def test_a_focus_that_changed_nothing_fetches_no_list(launch):
    p = notebook(launch)
    call(p, 'capture_note', {'content': '焦点之前'})
    p.js('notebook', FOCUS)
    p.wait('notebook', lambda d: d.find_elements('css selector', '#view .note-card'))
    # The notes view reads only the head of its notes when the change only added notes at the top.
    head = LISTED - {'list_ideas', 'list_archived'} | {'list_ideas limit 60'}
    for view, lists, fetched in (('inbox', LISTED, head),
                                 ('board', {'list_tasks', 'list_board_columns', 'list_topics'}, None),
                                 ('topics', {'list_topics_full', 'list_tasks'}, None)):
        go(p, view)
        p.wait('notebook', lambda d: d.execute_script("return document.querySelector('#view .empty-state, #view .card, #view .topic-list')"))
        spy_calls(p)
        p.js('notebook', FOCUS)
        p.wait('notebook', lambda d: 'space_change_mark' in calls(p))
        assert not lists & set(calls(p)), (view, calls(p))
        # A change made elsewhere (here through the capture window's bridge) is fetched on the next focus.
        answer = p.call('capture', 'capture_note', {'spaceId': 'main', 'content': f'别处记下 {view}'})
        assert answer.get('ok'), answer
        p.js('notebook', FOCUS)
        p.wait('notebook', lambda d: (fetched or lists) <= set(calls(p)), timeout=15)
        if fetched:
            p.wait('notebook', lambda d: one(p, '#view .note-card .note-text').text == f'别处记下 {view}')
            assert 'list_archived' not in calls(p), calls(p)
    go(p, 'inbox')
    p.wait('notebook', lambda d: d.find_elements('css selector', '#view .note-card .note-text'))
    assert one(p, '#view .note-card .note-text').text == '别处记下 topics'


def test_a_long_list_draws_its_first_screen_first_and_the_rest_on_scroll(launch, tmp_path):
    from conftest import add_items, folders_env, run_until_loaded
    env = folders_env(tmp_path, 'test')
    run_until_loaded(env)
    add_items(env['KX_DB_PATH'], count=3000, trashed=False)
    p = notebook(launch, root=tmp_path)
    count = lambda: p.js('notebook', "return document.querySelectorAll('#view .note-card').length")
    p.wait('notebook', lambda d: count() >= 30)
    # Some more are drawn while the page is idle, then the drawing stops well short of the list.
    settled = None
    for _ in range(40):
        before = count()
        p.js('notebook', 'return new Promise((r) => setTimeout(r, 250))')
        if count() == before:
            settled = before
            break
    assert settled is not None and 30 <= settled < 1000, settled
    scroll_end = "const l = document.querySelector('#view .inbox-list'); l.scrollTop = l.scrollHeight;"
    for _ in range(200):
        if count() == 3000:
            break
        p.js('notebook', scroll_end)
        p.js('notebook', 'return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))')
    assert count() == 3000
    drawn = p.js('notebook', "return [...document.querySelectorAll('#view .note-card')].map((c) => c.dataset.id)")
    assert len(set(drawn)) == 3000


def test_a_reload_after_a_change_draws_the_new_list_not_the_kept_first_screen(launch):
    p = notebook(launch)
    call(p, 'capture_note', {'content': '旧的一条'})
    p.js('notebook', FOCUS)
    p.wait('notebook', lambda d: d.find_elements('css selector', '#view .note-card'))
    first_text = "const t = document.querySelector('#view .note-card .note-text'); return t && t.textContent"
    p.wait('notebook', lambda d: p.js('notebook', first_text) == '旧的一条')
    # Unchanged: the reloaded page draws the kept first screen, the same cards.
    p.js('notebook', 'location.reload()')
    p.wait('notebook', lambda d: p.js('notebook', first_text) is not None)
    assert p.js('notebook', first_text) == '旧的一条'
    # Changed meanwhile: the first card drawn after the reload is already the new note.
    call(p, 'capture_note', {'content': '新的一条'})
    p.js('notebook', 'location.reload()')
    p.wait('notebook', lambda d: p.js('notebook', first_text) is not None)
    assert p.js('notebook', first_text) == '新的一条'


# Enter in the compose box; as soon as the new note's card shows, whether the card that was first
# before is still the same element (the list was not drawn again) and where the new card sits.
SAVE_AND_SEE = """
const done = arguments[arguments.length - 1];
const text = arguments[0];
const before = document.querySelector('#view .note-card');
const input = document.getElementById('inbox-compose');
input.value = text;
input.dispatchEvent(new Event('input'));
input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
const f = () => {
  const first = document.querySelector('#view .note-card');
  if (!first || first.querySelector('.note-text').textContent !== text) { setTimeout(f, 1); return; }
  const day = first.parentElement;
  done([before.isConnected, first.previousElementSibling.className, day.querySelectorAll('.note-card').length]);
};
f();
"""


def notebook_with_notes(launch, count):
    """The notebook showing `count` notes made through the bridge; their ids, oldest first."""
    p = notebook(launch)
    ids = p.window('notebook').execute_async_script(MAKE_NOTES, count)
    assert isinstance(ids, list), ids
    p.js('notebook', FOCUS)
    p.wait('notebook', lambda d: len(css(p, '#view .note-card')) >= 30)
    return p, ids


def test_a_saved_note_joins_the_top_of_the_drawn_list_and_the_reload_keeps_it(launch):
    p, _ = notebook_with_notes(launch, 60)
    kept, above, in_day = p.window('notebook').execute_async_script(SAVE_AND_SEE, '刚记下的')
    assert kept, 'the list was drawn again for one saved note'
    assert above == 'day-label' and in_day >= 30
    # The reload after the save draws the stored list, the new note first, the others below it.
    p.wait('notebook', lambda d: call(p, 'list_ideas')[0]['content'] == '刚记下的')
    first_text = "const t = document.querySelector('#view .note-card .note-text'); return t && t.textContent"
    p.wait('notebook', lambda d: p.js('notebook', "return document.querySelectorAll('#view .note-card[data-id]').length") >= 31)
    assert p.js('notebook', first_text) == '刚记下的'
    assert one(p, '.tabs .tab[data-tab="ideas"]').text == '随记 61'


def test_a_save_reads_the_head_of_the_notes_and_a_sync_change_the_whole_lists(launch):
    p, ids = notebook_with_notes(launch, 80)
    p.wait('notebook', lambda d: one(p, '.tabs .tab[data-tab="ideas"]').text == '随记 80')
    spy_calls(p)
    p.window('notebook').execute_async_script(SAVE_AND_SEE, '只读开头')
    p.wait('notebook', lambda d: 'list_ideas limit 60' in calls(p))
    p.js('notebook', 'return new Promise((r) => setTimeout(r, 500))')
    # The head showed the list grown at its top by the saved note: the long lists are not read.
    assert calls(p).count('list_ideas') == 1 and 'list_archived' not in calls(p), calls(p)
    assert one(p, '.tabs .tab[data-tab="ideas"]').text == '随记 81'
    assert len(css(p, '#view .filter-bar')) == 1
    first_ids = "return [...document.querySelectorAll('#view .note-card')].slice(0, 2).map((c) => c.dataset.id)"
    assert p.js('notebook', first_ids) == [call(p, 'list_ideas')[0]['id'], ids[-1]]
    # A change far below the head, as the sync side makes one: its event reads the whole lists,
    # even though the change mark was read by the head.
    oldest = ids[0]
    call(p, 'archive_note', {'id': oldest})  # straight through the bridge: the view is not told
    p.window('notebook').execute_async_script(SAVE_AND_SEE, '又一条')
    p.wait('notebook', lambda d: calls(p).count('list_ideas limit 60') == 2)
    spy_calls(p)
    p.js('notebook', "window.__qv_ipc.dispatch('sync-changed', JSON.stringify({ space: 'main' }))")
    p.wait('notebook', lambda d: {'list_ideas', 'list_archived'} <= set(calls(p)))
    p.wait('notebook', lambda d: one(p, '.tabs .tab[data-tab="ideas"]').text == '随记 81')
    # The whole list of notes is read in pages, never in the one long answer.
    assert 'list_ideas limit 20000' in calls(p), calls(p)
    assert one(p, '.tabs .tab[data-tab="archived"]').text == '回收站 1'


def test_a_notes_list_longer_than_its_head_reads_the_whole_lists_only_when_needed(launch, tmp_path):
    from conftest import add_items, folders_env, run_until_loaded
    env = folders_env(tmp_path, 'test')
    run_until_loaded(env)
    add_items(env['KX_DB_PATH'], count=100, trashed=False)
    p = notebook(launch, root=tmp_path)
    ideas_tab = lambda: one(p, '.tabs .tab[data-tab="ideas"]').text
    # Shown and focused, the view reads the whole lists once it is left alone.
    p.wait('notebook', lambda d: ideas_tab() == '随记 100' and css(p, '#view .filter-bar'), timeout=15)
    # Another window holds the focus: after a reload only the head is read, and a save waits behind
    # no long list.
    p.call('capture', 'plugin:window|show', {'label': 'capture'})
    p.wait('notebook', lambda d: not d.execute_script('return document.hasFocus()'))
    p.js('notebook', 'location.reload()')
    p.wait('notebook', lambda d: len(css(p, '#view .note-card')) == 60)
    spy_calls(p)
    p.js('notebook', 'return new Promise((r) => setTimeout(r, 1500))')
    p.window('notebook').execute_async_script(SAVE_AND_SEE, '开头之上')
    p.wait('notebook', lambda d: 'list_ideas limit 60' in calls(p))
    p.js('notebook', 'return new Promise((r) => setTimeout(r, 300))')
    assert calls(p).count('list_ideas') == 1 and 'list_archived' not in calls(p), calls(p)
    assert not css(p, '#view .filter-bar')
    # Scrolled near the end of the head, it reads them at once, focus or not.
    p.js('notebook', "const l = document.querySelector('#view .inbox-list'); l.scrollTop = l.scrollHeight;")
    p.wait('notebook', lambda d: 'list_archived' in calls(p))
    p.wait('notebook', lambda d: ideas_tab() == '随记 101' and css(p, '#view .filter-bar'))
    # One focus reported twice asks for the head once, and looks at the change mark once more after.
    answer = p.call('capture', 'capture_note', {'spaceId': 'main', 'content': '别处一条'})
    assert answer.get('ok'), answer
    spy_calls(p)
    p.js('notebook', FOCUS + ';' + FOCUS)
    p.wait('notebook', lambda d: calls(p).count('space_change_mark') == 2)
    p.js('notebook', 'return new Promise((r) => setTimeout(r, 300))')
    assert calls(p).count('list_ideas limit 60') == 1, calls(p)
    p.wait('notebook', lambda d: one(p, '#view .note-card .note-text').text == '别处一条')


# Wraps the bridge so that one note is captured between the first and the second page of the next
# whole read: the capture is posted just before the second page's call, and the calls run in order.
# window.__pagesRead is set by a task queued once the second page has answered: it runs after the
# view's own steps on that answer (promise reactions, which go before any task).
CAPTURE_BETWEEN_PAGES = """
const h = window.webkit.messageHandlers.qv;
window.__pagesHandler = h;
const post = h.postMessage.bind(h);
let done = false;
h.postMessage = (m) => {
  if (done || m.cmd !== 'list_ideas' || !m.args || !m.args.after) return post(m);
  done = true;
  post({ cmd: 'capture_note', args: { spaceId: 'main', content: '页间一条' } });
  return post(m).then((r) => { setTimeout(() => { window.__pagesRead = true; }, 0); return r; });
};
"""


def test_a_note_saved_between_two_pages_neither_doubles_nor_hides_a_note(launch, tmp_path):
    from conftest import add_items, folders_env, run_until_loaded
    env = folders_env(tmp_path, 'test')
    run_until_loaded(env)
    # More notes than a page, all of one time: the page boundary falls inside the run of equal times.
    add_items(env['KX_DB_PATH'], count=20010, trashed=False)
    p = notebook(launch, root=tmp_path)
    ideas_tab = lambda: one(p, '.tabs .tab[data-tab="ideas"]').text
    p.wait('notebook', lambda d: ideas_tab() == '随记 20010' and css(p, '#view .filter-bar'), timeout=30)
    p.js('notebook', CAPTURE_BETWEEN_PAGES)
    p.js('notebook', "window.__qv_ipc.dispatch('sync-changed', JSON.stringify({ space: 'main' }))")
    p.wait('notebook', lambda d: p.js('notebook', 'return window.__pagesRead === true'), timeout=30)
    # The pages hold every note once (read by offset, the second page began with the first's last
    # note again): the one saved above the first page is not in them.
    assert ideas_tab() == '随记 20010'
    assert one(p, '#view .note-card .note-text').text != '页间一条'
    # The change path shows it.
    p.js('notebook', "window.__qv_ipc.dispatch('sync-changed', JSON.stringify({ space: 'main' }))")
    p.wait('notebook', lambda d: ideas_tab() == '随记 20011', timeout=30)
    p.wait('notebook', lambda d: one(p, '#view .note-card .note-text').text == '页间一条')


def test_pages_painted_on_the_cpu_are_marked_for_their_style(launch):
    p = start_zh(launch)
    gpu = os.path.isdir('/dev/dri') and any(n.startswith('renderD') for n in os.listdir('/dev/dri'))
    for label in ('capture', 'notebook'):
        assert p.js(label, "return document.documentElement.classList.contains('cpu-paint')") is (not gpu)
    shadow = p.js('notebook', "return getComputedStyle(document.documentElement).getPropertyValue('--card-shadow')")
    assert shadow.strip().startswith('0 1px 0 ' if not gpu else '0 1px 2px '), shadow


# At 130 % in a window 1200 wide the board's head keeps its one row: the view is laid out in a
# viewport of 923 px, above the smallest window's 900. (A CSS zoom of the page wraps it there.)
def test_the_page_zoom_is_the_views_own_and_lays_the_board_out_in_the_narrower_viewport(launch):
    p = notebook(launch)
    for i in range(3):
        call(p, 'create_task', {'title': f'任务 {i}', 'topicId': None})
    go(p, 'board')
    p.wait('notebook', lambda d: d.find_elements('css selector', '.task-card'))
    p.call('notebook', 'plugin:window|set_size', {'width': 1200, 'height': 700})
    p.wait('notebook', lambda d: d.execute_script('return innerWidth') == 1200)
    width = 1200
    head = p.js('notebook', "return document.querySelector('.view-head').getBoundingClientRect().height")
    d = p.window('notebook')
    for _ in range(3):
        ActionChains(d).key_down(Keys.CONTROL).send_keys('=').key_up(Keys.CONTROL).perform()
    zoomed = round(width / 1.3)

    def laid_out_at_130(d):
        return abs(d.execute_script('return innerWidth') - zoomed) <= 1

    p.wait('notebook', laid_out_at_130)
    assert p.js('notebook', "return localStorage.getItem('quorvel.zoom')") == '1.3'
    assert p.js('notebook', 'return document.documentElement.style.zoom') == ''
    problems = p.js('notebook', """
        const out = [];
        if (document.documentElement.scrollWidth > innerWidth) out.push('page scrolls sideways');
        for (const b of document.querySelectorAll('.view-head button, .view-head .view-title')) {
          if (b.getBoundingClientRect().right > innerWidth) out.push('cut off: ' + b.textContent);
        }
        return out;""")
    assert problems == []
    assert abs(p.js('notebook', "return document.querySelector('.view-head').getBoundingClientRect().height") - head) <= 1
    # The stored factor is applied to the view again when the page starts.
    p.call('notebook', 'plugin:webview|set_webview_zoom', {'value': 1})
    p.wait('notebook', lambda d: d.execute_script('return innerWidth') == width)
    p.js('notebook', 'location.reload()')
    p.wait('notebook', lambda d: d.execute_script('return document.documentElement.dataset.ready') == '1')
    p.wait('notebook', laid_out_at_130)
