// The tags view: the foreground space's tags as a tree of parents and children, with counts, a
// drill-down per tag, the tag actions, reordering among siblings by drag, and merge mode.
import {
  invokeInSpace, invokeRawInSpace, answerValue, foregroundSpace, translate as t, bottomToast, copyButton,
} from './theme-mode.js';
import { absoluteTime, palette, safeColor, closeOnOutside, viewHotkeys } from './cards.js';
import { tagTree, childLabel, dropNeighbours, mergeArgs } from './topics-logic.js';
import { el, button, ensureViewStyles, errorText } from './views-common.js';
import { changeMemo, textDigest, sameDigests } from './view-common.js';

const TOAST_MS = 3200;

// State kept for the life of the page (it survives switching views).
const kept = { opened: new Set(), collapsed: new Set(), scroll: 0 };
const memo = changeMemo();

export function mountTopics(container, ctx = {}) {
  ensureViewStyles();
  const root = el('section', 'qv-view topics-view');
  root.dataset.view = 'topics';
  const head = el('header', 'view-head drag-region');
  head.append(el('h2', '', t('topics.header')));
  const newBtn = button('btn', t('topics.newTag'), () => toggleForm());
  const mergeBtn = button('btn', t('topics.mergeTags'), () => toggleMerge());
  newBtn.classList.add('new-tag');
  mergeBtn.classList.add('merge-tags');
  head.append(el('span', 'grow'), newBtn, mergeBtn);
  const form = el('form', 'new-tag-form');
  form.hidden = true;
  const list = el('div', 'topic-list');
  const bar = el('div', 'merge-bar');
  bar.hidden = true;
  root.append(head, form, list, bar);
  container.append(root);

  let data = null;
  let digests = null; // of the last drawn answers
  let first = true;
  let merging = false;
  let selected = [];
  let survivor = null;
  let armed = false;
  let mergeTitle = '';
  let closeQuestion = null;
  let dragId = null;
  let alive = true;

  // ---- loading ----
  // A quiet load (window focus) asks whether the space changed before it fetches anything.
  async function load({ quiet = false } = {}) {
    let seen;
    let texts;
    try {
      seen = await memo.check(foregroundSpace());
      if (!alive || (quiet && seen.unchanged)) return;
      texts = await Promise.all(['list_topics_full', 'list_tasks', 'list_board_columns'].map((c) => invokeRawInSpace(c)));
    } catch (e) {
      if (alive) showFailure(e);
      return;
    }
    if (!alive) return;
    seen.keep();
    const now = texts.map(textDigest);
    if (quiet && sameDigests(now, digests)) return;
    digests = now;
    const [tags, tasks, columns] = texts.map(answerValue);
    texts = null;
    const ids = new Set(tags.map((x) => x.id));
    for (const set of [kept.opened, kept.collapsed]) for (const id of [...set]) if (!ids.has(id)) set.delete(id);
    selected = selected.filter((id) => ids.has(id));
    if (!ids.has(survivor)) survivor = selected[0] || null;
    data = { tags, tasks, columns: new Map(columns.map((c) => [c.id, c.title])) };
    draw();
    if (first) { first = false; list.scrollTop = kept.scroll; }
  }

  function showFailure(e) {
    list.replaceChildren();
    const box = el('div', 'state failed');
    box.append(el('h3', '', t('topics.loadFailed')), el('p', 'error', errorText(e)),
      button('btn', t('topics.retry'), () => load()));
    list.append(box);
  }

  function tasksOf(tagId) {
    return data.tasks.filter((x) => (x.topics || []).some((tp) => tp.id === tagId));
  }

  // ---- drawing ----
  function draw() {
    list.replaceChildren();
    if (!data.tags.length) {
      if (merging) { setMerging(false); return; }
      const box = el('div', 'state empty');
      box.append(el('h3', '', t('topics.emptyTitle')), el('p', '', t('topics.emptyHint')));
      list.append(box);
      return;
    }
    const tree = tagTree(data.tags);
    const topIds = tree.map((n) => n.tag.id);
    for (const node of tree) {
      const group = el('div', 'topic-group');
      group.append(row(node, null, topIds));
      if (node.children.length) {
        const kids = el('div', 'topic-children');
        kids.hidden = !merging && kept.collapsed.has(node.tag.id);
        const siblingIds = node.children.map((n) => n.tag.id);
        for (const child of node.children) kids.append(row(child, node.tag, siblingIds));
        group.append(kids);
      }
      list.append(group);
    }
    drawBar();
  }

  function row(node, parent, siblingIds) {
    const tag = node.tag;
    const r = el('div', 'topic-row');
    r.dataset.id = tag.id;
    r.dataset.parent = parent ? parent.id : '';
    const h = el('div', 'topic-head');
    if (merging) {
      r.classList.toggle('selected', selected.includes(tag.id));
      h.append(el('span', 'select-mark', selected.includes(tag.id) ? '☑' : '☐'));
    }
    const handle = el('span', 'drag-handle', '⠿');
    handle.title = t('topics.dragHint');
    const open = kept.opened.has(tag.id);
    h.append(handle, el('span', 'caret', open ? '▾' : '▸'));
    const color = safeColor(tag.color);
    if (color) { const dot = el('span', 'dot'); dot.style.background = color; h.append(dot); }
    const title = el('span', 'topic-title', childLabel(tag.title, parent && parent.title));
    title.title = tag.title;
    h.append(title);
    if (tag.kind) h.append(el('span', 'kind-badge', tag.kind));
    h.append(el('span', 'counts', t('topics.counts', { ideas: (tag.notes || []).length, tasks: tasksOf(tag.id).length })));
    if (!parent && node.children.length && !merging) {
      const hidden = kept.collapsed.has(tag.id);
      const toggle = button('kids-toggle', `${hidden ? '▸' : '▾'} ${t('topics.kidCount', { n: node.children.length })}`, (e) => {
        e.stopPropagation();
        if (hidden) kept.collapsed.delete(tag.id); else kept.collapsed.add(tag.id);
        draw();
      }, t(hidden ? 'topics.expandKids' : 'topics.collapseKids'));
      h.append(toggle);
    }
    if (merging && tag.id === survivor) h.append(el('span', 'keep-badge', t('topics.keep')));
    h.addEventListener('click', () => {
      if (merging) { toggleSelected(tag.id); return; }
      if (open) kept.opened.delete(tag.id); else kept.opened.add(tag.id);
      draw();
    });
    r.append(h);
    if (!merging) r.append(actions(tag, r));
    if (open && !merging) r.append(drillDown(tag));
    wireDrag(r, tag.id, siblingIds);
    return r;
  }

  function actions(tag, r) {
    const area = el('div', 'topic-actions');
    const fail = (e) => {
      area.replaceChildren(el('span', 'error', t('topics.opFailed', { msg: errorText(e) })),
        button('btn', t('topics.gotIt'), () => draw()));
    };
    const run = (cmd, args) => invokeInSpace(cmd, { id: tag.id, ...args }).then(() => load(), fail);
    const plain = () => {
      area.replaceChildren(
        button('act color', t('topics.color'), () => colours()),
        button('act kind', t('topics.kind'), () => kind()),
        button('act rename', t('topics.rename'), () => rename()),
        button('act delete danger', t('topics.delete'), () => askDelete()));
    };
    const colours = () => {
      const current = safeColor(tag.color);
      const swatches = palette.map(([hex, key]) => {
        const s = button(`swatch${hex === current ? ' current' : ''}`, '', () => run('set_topic_color', { color: hex }), t(key));
        s.style.background = hex;
        s.dataset.color = hex;
        return s;
      });
      const none = button(`swatch none${current ? '' : ' current'}`, t('topics.none'), () => run('set_topic_color', { color: null }), t('topics.noColor'));
      area.replaceChildren(...swatches, none, button('btn', t('topics.done'), plain));
    };
    const kind = () => {
      const field = el('input', 'kind-field');
      field.value = tag.kind || '';
      field.placeholder = t('topics.kindPlaceholder');
      const save = () => run('set_topic_kind', { kind: field.value });
      field.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); save(); }
        if (e.key === 'Escape') { e.stopPropagation(); plain(); }
      });
      area.replaceChildren(field, button('btn primary', t('topics.save'), save),
        button('btn', t('topics.clear'), () => run('set_topic_kind', { kind: null })), button('btn', t('topics.cancel'), plain));
      field.focus();
    };
    const rename = () => {
      const box = el('div', 'rename-box');
      const field = el('input', 'rename-field');
      field.value = tag.title;
      const error = el('div', 'error');
      const save = () => invokeInSpace('update_topic', { id: tag.id, title: field.value })
        .then(() => load(), (e) => { error.textContent = errorText(e); });
      field.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); save(); }
        if (e.key === 'Escape') { e.stopPropagation(); plain(); }
      });
      box.append(el('span', 'label', t('topics.renameTitle')), field, button('btn', t('topics.cancel'), plain),
        button('btn primary', t('topics.save'), save), error);
      area.replaceChildren(box);
      field.focus();
      field.select();
    };
    const askDelete = () => {
      const cancel = () => { if (closeQuestion) { closeQuestion(); closeQuestion = null; } plain(); };
      area.replaceChildren(el('span', 'question', t('topics.deleteConfirm')), button('btn', t('topics.cancel'), cancel),
        button('btn danger confirm-delete', t('topics.delete'), () => { if (closeQuestion) closeQuestion(); closeQuestion = null; run('delete_topic', {}); }));
      if (closeQuestion) closeQuestion();
      closeQuestion = closeOnOutside(area, cancel);
    };
    plain();
    return area;
  }

  function drillDown(tag) {
    const box = el('div', 'drill');
    const notes = tag.notes || [];
    box.append(el('h4', '', t('topics.ideasCount', { n: notes.length })));
    if (!notes.length) box.append(el('p', 'none', t('topics.noIdeas')));
    for (const n of notes) {
      const line = el('div', 'drill-note');
      line.append(el('span', 'text', n.content), el('time', '', absoluteTime(n.created_at)));
      box.append(line);
    }
    const tasks = tasksOf(tag.id);
    box.append(el('h4', '', t('topics.tasksCount', { n: tasks.length })));
    if (!tasks.length) box.append(el('p', 'none', t('topics.noTasks')));
    for (const task of tasks) {
      if (!data.columns.has(task.status)) throw new Error(`task ${task.id} sits in unknown column ${task.status}`);
      const line = el('div', 'drill-task');
      line.append(el('span', 'text', task.title), el('span', 'column', data.columns.get(task.status)));
      if (task.due_on) line.append(el('span', 'due', task.due_on));
      if (task.priority) line.append(el('span', 'priority', t('topics.priority', { label: `P${task.priority}` })));
      line.append(copyButton(task.title, 'copy'));
      box.append(line);
    }
    return box;
  }

  // ---- reordering ----
  function wireDrag(r, id, siblingIds) {
    r.draggable = !merging;
    r.addEventListener('dragstart', (e) => {
      if (merging) { e.preventDefault(); return; }
      e.stopPropagation();
      dragId = id;
      e.dataTransfer.setData('text/plain', id);
      e.dataTransfer.effectAllowed = 'move';
    });
    r.addEventListener('dragend', () => { dragId = null; });
    r.addEventListener('dragover', (e) => {
      if (!dragId || !siblingIds.includes(dragId)) return;
      e.preventDefault();
      e.stopPropagation();
    });
    r.addEventListener('drop', (e) => {
      if (!dragId || !siblingIds.includes(dragId)) return;
      e.preventDefault();
      e.stopPropagation();
      const box = r.getBoundingClientRect();
      const after = e.clientY > box.top + box.height / 2;
      const moved = dragId;
      dragId = null;
      const n = dropNeighbours(siblingIds, moved, id, after);
      if (!n) return;
      invokeInSpace('reorder_topic', { id: moved, prevId: n.prevId, nextId: n.nextId })
        .then(() => load(), (err) => bottomToast(t('topics.reorderFailed', { msg: errorText(err) }), TOAST_MS));
    });
  }

  // ---- new tag ----
  function toggleForm(show = form.hidden) {
    if (show && merging) setMerging(false);
    form.hidden = !show;
    newBtn.classList.toggle('active', show);
    if (!show) return;
    const field = el('input', 'new-tag-field');
    field.placeholder = t('topics.namePlaceholder');
    const error = el('div', 'error');
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') { e.stopPropagation(); toggleForm(false); }
    });
    form.onsubmit = (e) => {
      e.preventDefault();
      if (!field.value.trim()) { error.textContent = t('topics.nameRequired'); return; }
      invokeInSpace('create_topic', { title: field.value }).then(() => {
        field.value = '';
        toggleForm(false);
        load();
      }, (err) => { error.textContent = errorText(err); });
    };
    const create = button('btn primary', t('topics.create'));
    create.type = 'submit';
    form.replaceChildren(field, create, button('btn', t('topics.cancel'), () => toggleForm(false)), error);
    field.focus();
  }

  // ---- merging ----
  function setMerging(on) {
    merging = on;
    selected = [];
    survivor = null;
    armed = false;
    mergeTitle = '';
    if (on) toggleForm(false);
    mergeBtn.textContent = t(on ? 'topics.done' : 'topics.mergeTags');
    bar.hidden = !on;
    if (data) draw();
  }

  function toggleMerge() { setMerging(!merging); }

  function titleOf(id) {
    const tag = data.tags.find((x) => x.id === id);
    return tag ? tag.title : null;
  }

  function setSurvivor(id) {
    survivor = id;
    mergeTitle = titleOf(id) || '';
    armed = false;
  }

  function toggleSelected(id) {
    if (selected.includes(id)) selected = selected.filter((x) => x !== id); else selected = [...selected, id];
    if (!selected.includes(survivor)) setSurvivor(selected[0] || null);
    armed = false;
    draw();
  }

  function drawBar() {
    if (!merging) return;
    const hint = el('div', 'merge-hint');
    if (selected.length >= 2) {
      hint.append(t('topics.mergeHintPre', { n: selected.length }), el('b', '', titleOf(survivor) || t('topics.deleted')),
        t('topics.mergeHintPost'));
    } else {
      hint.textContent = t(selected.length === 1 ? 'topics.mergeOne' : 'topics.mergePrompt');
    }
    const chips = el('div', 'merge-chips');
    for (const id of selected) {
      const chip = el('span', `merge-chip${id === survivor ? ' survivor' : ''}`);
      chip.dataset.id = id;
      chip.append(button('chip-title', titleOf(id) || t('topics.deleted'), () => { setSurvivor(id); draw(); }, t('topics.setKeep')));
      if (id === survivor) chip.append(el('span', 'keep-badge', t('topics.keep')));
      chip.append(button('chip-x', '✕', () => toggleSelected(id), t('topics.removeFromMerge')));
      chips.append(chip);
    }
    const go = button('btn primary merge-go', t(armed ? 'topics.mergeConfirm' : 'topics.merge', armed ? { n: selected.length } : {}), () => {
      if (selected.length < 2) return;
      if (!armed) { armed = true; drawBar(); return; }
      const args = mergeArgs(selected, survivor, mergeTitle, titleOf(survivor));
      invokeInSpace('merge_topics', args).then(() => { setMerging(false); load(); }, (err) => {
        armed = false;
        drawBar();
        bottomToast(t('topics.mergeFailed', { msg: errorText(err) }), TOAST_MS);
      });
    });
    go.disabled = selected.length < 2;
    const parts = [hint, chips];
    if (selected.length >= 2) {
      const field = el('input', 'merge-title');
      field.placeholder = t('topics.mergeRenamePlaceholder');
      field.value = mergeTitle;
      field.addEventListener('input', () => {
        mergeTitle = field.value;
        if (armed) { armed = false; go.textContent = t('topics.merge'); }
      });
      parts.push(field);
    }
    parts.push(go, button('btn', t('topics.cancel'), () => setMerging(false)));
    bar.replaceChildren(...parts);
  }

  const stopKeys = viewHotkeys([{ key: 'n', run: () => toggleForm() }, { key: 'm', run: () => toggleMerge() }]);
  load();

  return {
    unmount() {
      alive = false;
      kept.scroll = list.scrollTop;
      if (closeQuestion) { closeQuestion(); closeQuestion = null; }
      stopKeys();
      root.remove();
    },
    onFocus() { load({ quiet: true }); },
  };
}
