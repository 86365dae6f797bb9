"""The shared foundation in the real pages: space-scoped calls and the foreground space."""
from pages import page_module, start_zh


def test_a_space_scoped_answer_after_a_foreground_switch_never_settles(launch):
    p = start_zh(launch)
    out = page_module(p, 'notebook', 'ipc.js', """
        const seen = [];
        const note = (tag) => (v) => seen.push([tag, Array.isArray(v) ? 'list' : String(v)]);
        m.invokeInSpace('list_ideas').then(note('dropped-ok'), note('dropped-err'));
        m.invokeInSpace('edit_note', { id: 'nope', content: 'x' }).then(note('dropped-ok'), note('dropped-err'));
        m.adoptForegroundSpace('other');
        m.adoptForegroundSpace('main');  // back again: the calls were still made in another era
        await m.invokeInSpace('list_ideas').then(note('kept'));
        await m.invokeForSpace('main', 'edit_note', { id: 'nope', content: 'x' }).catch(note('explicit'));
        await new Promise((r) => setTimeout(r, 300));
        return seen;""")
    assert [tag for tag, _ in out] == ['kept', 'explicit']
    assert out[1][1] != ''


def test_the_slip_follows_the_announced_foreground_space(launch):
    p = start_zh(launch)
    p.call('notebook', 'plugin:event|emit', {'event': 'space-foreground', 'payload': 'work'})
    p.wait('capture', lambda d: page_module(p, 'capture', 'ipc.js', 'return m.foregroundSpace();') == 'work')
    p.wait('notebook', lambda d: page_module(p, 'notebook', 'ipc.js', 'return m.foregroundSpace();') == 'work')
