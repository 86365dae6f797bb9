"""The tags view in the real program: the tree, the tag actions, merging and reordering by drag."""
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from pages import both_themes, start_zh
from views3 import call, css, mount, tags, texts, unmount


def row(p, title):
    tag_id = tags(p)[title]['id']
    return p.window('notebook').find_element('css selector', f'.topic-row[data-id="{tag_id}"]')


def test_slash_titles_make_one_parent_with_two_children_and_each_action_reaches_the_tag(launch):
    p = start_zh(launch)
    for title in ('工作', '工作/周报', '工作/会议', '生活'):
        call(p, 'create_topic', title=title)
    note = call(p, 'capture_note', content='写周报')
    call(p, 'file_note_to_topic', id=note, topicId=tags(p)['工作/周报']['id'], newTitle=None)
    mount(p, 'topics.js', 'mountTopics')
    p.wait('notebook', lambda d: len(css(p, '.topic-group')) == 2)
    parent = css(p, '.topic-group')[0]
    assert parent.find_element('css selector', ':scope > .topic-row .topic-title').text == '工作'
    kids = parent.find_elements('css selector', '.topic-children .topic-title')
    assert [k.text for k in kids] == ['周报', '会议']
    assert [k.get_attribute('title') for k in kids] == ['工作/周报', '工作/会议']
    assert '2 个子标签' in parent.find_element('css selector', '.kids-toggle').text
    assert row(p, '工作/周报').find_element('css selector', '.counts').text == '1 条随记 · 0 个任务'
    # The drill-down lists the note.
    row(p, '工作/周报').find_element('css selector', '.topic-head').click()
    p.wait('notebook', lambda d: texts(p, '.drill-note .text') == ['写周报'])
    both_themes(p, 'notebook', 'tags-tree')

    # Rename: Enter saves the new title.
    row(p, '工作/会议').find_element('css selector', '.act.rename').click()
    field = css(p, '.rename-field')[0]
    field.send_keys(Keys.CONTROL, 'a')
    field.send_keys('工作/例会', Keys.ENTER)
    p.wait('notebook', lambda d: '工作/例会' in tags(p) and texts(p, '.topic-children .topic-title')[-1] == '例会')

    # Colour: a swatch, then none.
    row(p, '生活').find_element('css selector', '.act.color').click()
    css(p, '.swatch[data-color="#3f8272"]')[0].click()
    p.wait('notebook', lambda d: tags(p)['生活']['color'] == '#3f8272' and row(p, '生活').find_elements('css selector', '.dot'))
    row(p, '生活').find_element('css selector', '.act.color').click()
    css(p, '.swatch.none')[0].click()
    p.wait('notebook', lambda d: tags(p)['生活']['color'] is None)

    # Kind: typed text is saved; an emptied field clears it.
    for typed, stored in (('人名', '人名'), ('', None)):
        row(p, '生活').find_element('css selector', '.act.kind').click()
        field = css(p, '.kind-field')[0]
        field.send_keys(Keys.CONTROL, 'a', Keys.BACKSPACE)
        if typed:
            field.send_keys(typed)
        field.send_keys(Keys.ENTER)
        p.wait('notebook', lambda d: tags(p)['生活']['kind'] == stored)
    assert not row(p, '生活').find_elements('css selector', '.kind-badge')

    # Delete asks first; a press outside cancels, confirming deletes.
    row(p, '生活').find_element('css selector', '.act.delete').click()
    assert texts(p, '.question') == ['删除标签?']
    ActionChains(p.window('notebook')).move_to_element(css(p, '.view-head h2')[0]).click().perform()
    p.wait('notebook', lambda d: not css(p, '.question'))
    row(p, '生活').find_element('css selector', '.act.delete').click()
    css(p, '.confirm-delete')[0].click()
    p.wait('notebook', lambda d: '生活' not in tags(p) and len(css(p, '.topic-group')) == 1)

    # A blank new tag is refused in the form.
    ActionChains(p.window('notebook')).send_keys('n').perform()
    css(p, '.new-tag-field')[0].send_keys('   ', Keys.ENTER)
    assert texts(p, '.new-tag-form .error') == ['标签名不能为空']
    unmount(p)


def test_merge_sends_the_others_as_sources_and_their_items_follow_the_survivor(launch):
    p = start_zh(launch)
    for title in ('读书', '阅读', '看书'):
        call(p, 'create_topic', title=title)
    ids = {t: v['id'] for t, v in tags(p).items()}
    for text, title in (('红楼梦', '读书'), ('三体', '看书')):
        call(p, 'file_note_to_topic', id=call(p, 'capture_note', content=text), topicId=ids[title], newTitle=None)
    call(p, 'create_task', title='买书', dueOn=None, priority=None, topicId=ids['阅读'])
    mount(p, 'topics.js', 'mountTopics')
    p.wait('notebook', lambda d: len(css(p, '.topic-row')) == 3)
    ActionChains(p.window('notebook')).send_keys('m').perform()
    assert texts(p, '.merge-hint') == ['选择 2 个以上标签,合并成一个']
    row(p, '读书').find_element('css selector', '.topic-head').click()
    assert texts(p, '.merge-hint') == ['已选 1 个 · 再选至少一个才能合并']
    assert css(p, '.merge-go')[0].get_attribute('disabled') is not None
    row(p, '阅读').find_element('css selector', '.topic-head').click()
    row(p, '看书').find_element('css selector', '.topic-head').click()
    # The second selected becomes the survivor; its title fills the field.
    css(p, f'.merge-chip[data-id="{ids["阅读"]}"] .chip-title')[0].click()
    assert css(p, '.merge-title')[0].get_attribute('value') == '阅读'
    assert texts(p, '.merge-hint b') == ['阅读']
    both_themes(p, 'notebook', 'tags-merge')
    css(p, '.merge-go')[0].click()
    assert texts(p, '.merge-go') == ['确认合并 3 个?']
    css(p, '.merge-go')[0].click()
    p.wait('notebook', lambda d: list(tags(p)) == ['阅读'])
    survivor = tags(p)['阅读']
    assert sorted(n['content'] for n in survivor['notes']) == ['三体', '红楼梦']
    assert [t['id'] for t in call(p, 'list_tasks')[0]['topics']] == [ids['阅读']]
    p.wait('notebook', lambda d: css(p, '.merge-bar')[0].get_attribute('hidden') is not None)


DRAG = """
const [from, to, after] = arguments;
const src = document.querySelector(`.topic-row[data-id="${from}"]`);
const dst = document.querySelector(`.topic-row[data-id="${to}"]`);
const dt = new DataTransfer();
const box = dst.getBoundingClientRect();
const y = after ? box.bottom - 2 : box.top + 2;
src.dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: dt }));
const over = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt, clientY: y });
dst.dispatchEvent(over);
dst.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt, clientY: y }));
src.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: dt }));
return over.defaultPrevented;
"""


def test_dragging_reorders_siblings_only_and_the_order_survives_a_reload(launch):
    p = start_zh(launch)
    for title in ('项目', '项目/甲', '项目/乙', '项目/丙', '杂项'):
        call(p, 'create_topic', title=title)
    ids = {t: v['id'] for t, v in tags(p).items()}
    mount(p, 'topics.js', 'mountTopics')
    kids = lambda: texts(p, '.topic-children .topic-title')
    p.wait('notebook', lambda d: kids() == ['甲', '乙', '丙'])
    # A child dropped on a top-level row is refused: the drop target does not accept it.
    assert p.js('notebook', DRAG, ids['项目/丙'], ids['杂项'], False) is False
    # 丙 before 甲, then 甲 after 乙.
    assert p.js('notebook', DRAG, ids['项目/丙'], ids['项目/甲'], False) is True
    p.wait('notebook', lambda d: kids() == ['丙', '甲', '乙'])
    p.js('notebook', DRAG, ids['项目/甲'], ids['项目/乙'], True)
    p.wait('notebook', lambda d: kids() == ['丙', '乙', '甲'])
    # Dropping onto its own place sends nothing and changes nothing.
    p.js('notebook', DRAG, ids['项目/甲'], ids['项目/乙'], True)
    unmount(p)
    p.js('notebook', 'location.reload()')
    p.wait('notebook', lambda d: d.execute_script('return document.documentElement.dataset.ready') == '1')
    mount(p, 'topics.js', 'mountTopics')
    p.wait('notebook', lambda d: kids() == ['丙', '乙', '甲'])
    assert texts(p, '.topic-group > .topic-row .topic-title') == ['项目', '杂项']
