// The parts of a note card and a task card that both views wire alike: the top row with the card
// menu, double-click to edit, the author and comment line, the copy actions, the half-done move
// notice, the move form and the inline editor's frame. Each view keeps its own texts and commands.
import { itemImageStrip, pasteAttach, clearMovePartial } from './theme-mode.js';
import { authorChip, commentBadge, openComments, tagChip } from './cards.js';
import { el, button, copyWithToast, moveForm } from './view-common.js';

// The card's top row: its text and the "⋯" menu of its actions, which also answer their keys while
// the card is active. editorOpen(): whether the card's editor has the keys.
export function cardTop(card, hotkeys, textEl, actions, editorOpen) {
  const reg = hotkeys.register(card, actions, editorOpen);
  const top = el('div', 'card-top');
  top.append(textEl, reg.menu());
  return top;
}

// A double-click on the card opens its editor, except on what has its own click (links, buttons,
// fields, pictures, the menu, and `alsoSkip`).
export function editOnDoubleClick(card, edit, alsoSkip = '') {
  const skip = `a, button, input, textarea, .img-strip, .card-menu${alsoSkip ? `, ${alsoSkip}` : ''}`;
  card.addEventListener('dblclick', (e) => {
    if (e.target.closest(skip)) return;
    edit();
  });
}

// Opens the item's comment panel; a change there reloads the view quietly.
export function commentsOpener(space, itemId, identity, reload) {
  return () => openComments(space, itemId, () => reload({ quiet: true }), { identity });
}

// The author chip and the comment badge (when the item has comments), appended to `meta`.
export function authorAndComments(meta, { identity, born, count, openPanel }) {
  const a = authorChip(identity, born);
  if (a) meta.append(a);
  const badge = commentBadge(count, openPanel);
  if (badge) meta.append(badge);
}

// The menu's copy actions: the item's text ("c") and its deep link ("k").
export function copyActions({ text, link, labels }) {
  return [
    { key: 'c', label: labels.copy, run: () => copyWithToast(text, labels.copied, labels.failed) },
    { key: 'k', label: labels.copyLink, run: () => copyWithToast(link(), labels.linkCopied, labels.failed) },
  ];
}

// What a move that copied the item but kept its source left on the card, with the button that
// says the user has handled it.
export function movePartialNotice(text, doneText, { space, itemId, reload }) {
  const p = el('div', 'move-partial');
  p.append(el('span', '', text), button('btn', doneText, () => { clearMovePartial(space, itemId); reload(); }));
  return p;
}

// The move form in the card's action area; cancel empties the area.
export function openMoveForm(actionsArea, options) {
  actionsArea.replaceChildren(moveForm({ ...options, onCancel: () => actionsArea.replaceChildren() }));
}

// The inline editor's frame: the text area over the item's tags (read only) and its editable
// picture strip; a pasted picture attaches to the item. The caller adds its keys and saving.
export function inlineEditor({ className, space, itemId, text, topics, selectAll = false }) {
  const ed = el('div', className);
  const area = el('textarea', 'edit-input');
  area.value = text;
  const readTags = el('div', 'card-tags');
  for (const topic of topics) readTags.append(tagChip(topic));
  const editStrip = itemImageStrip(itemId, { editable: true, spaceId: space });
  const stripErr = el('div', 'strip-err');
  ed.append(area, readTags, editStrip, stripErr);
  // begin(): once the frame is on screen, focuses the text and wires pasting.
  const begin = () => {
    area.focus();
    if (selectAll) area.select(); else area.setSelectionRange(area.value.length, area.value.length);
    pasteAttach(area, itemId, () => editStrip.reload(), (m) => { stripErr.textContent = String(m); }, space);
  };
  return { ed, area, begin };
}

// Enter (without Shift, outside a composition) commits the editor; Escape closes it unsaved.
export function editorKeys(area, commit, close) {
  area.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); commit(); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); close(); }
  });
}
