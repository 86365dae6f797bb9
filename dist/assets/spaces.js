// Space names, sync dots, move outcomes and partial-move notes, shared by the views of both pages.
import { translate as t } from './i18n.js';
import { invoke, invokeInSpace, foregroundSpace, setForegroundSpace, LAST_SPACE_KEY } from './ipc.js';

// ---- the space commands ----
export const listSpaces = () => invoke('list_spaces');
export const createSpace = (name) => invoke('create_space', { name });
export const renameSpace = (spaceId, name) => invoke('rename_space', { spaceId, name });
export const joinSpace = (serverUrl, code, attemptId) => invoke('join_space', { serverUrl, code, attemptId });
export const joinSpaceCancel = () => invoke('join_space_cancel');
export const resetSpace = (spaceId) => invoke('reset_space', { spaceId });
export const moveItemToSpace = (targetSpaceId, itemId) =>
  invokeInSpace('move_item_to_space', { targetSpaceId, itemId });

export function spaceDisplayName(space) {
  if (space && typeof space.name === 'string' && space.name) return space.name;
  if (space && space.id === 'main') return t('space.defaultName');
  return t('space.unnamedName', { id: String(space && space.id || '').slice(-4) });
}

// id → display name; names shown more than once are told apart (the main space by its suffix,
// the others by the end of their id).
export function spaceDisplayNames(spaces) {
  const base = spaces.map((s) => [s.id, spaceDisplayName(s)]);
  const seen = new Map();
  for (const [, name] of base) seen.set(name, (seen.get(name) || 0) + 1);
  return new Map(base.map(([id, name]) => {
    if (seen.get(name) < 2) return [id, name];
    return [id, id === 'main' ? name + t('space.mainSuffix') : `${name} · ${id.slice(-6)}`];
  }));
}

export function syncDotClass(status) {
  if (!status || !status.configured) return 'off';
  if (status.error || (Array.isArray(status.frozen) && status.frozen.length) || status.skew) return 'err';
  if (status.state === 'online') return 'on';
  if (status.state === 'connecting' || status.state === 'booting') return 'busy';
  return 'err';
}

export function moveOutcomeText(result, targetName) {
  switch (result && result.outcome) {
    case 'moved': return t('space.moved', { name: targetName });
    case 'copied_but_source_kept': return t('space.copiedSourceKept', { reason: result.reason });
    case 'copied_but_source_unconfirmed': return t('space.copiedSourceUnconfirmed', { error: result.error });
    case 'images_pending': return t('space.imagesPending', { count: result.count });
    case 'dangling_refs':
      return t('space.danglingRefs', {
        refs: (result.seqs || []).map((n) => t('space.imageRef', { n })).join(t('space.listSep')),
      });
    default: return String(result && result.outcome);
  }
}

// At the notebook window's start: the last space chosen there comes back when it is still alive;
// a remembered space that is gone or not alive is forgotten.
export async function restoreLastSpace() {
  let last = null;
  try { last = localStorage.getItem(LAST_SPACE_KEY); } catch (_) { return; }
  if (!last || last === 'main') return;
  let spaces;
  try { spaces = await listSpaces(); } catch (_) { return; }
  const found = Array.isArray(spaces) && spaces.find((s) => s.id === last);
  if (found && found.alive) {
    if (foregroundSpace() !== last) await setForegroundSpace(last);
  } else {
    try { localStorage.removeItem(LAST_SPACE_KEY); } catch (_) { /* ignored */ }
  }
}

// ---- unfinished moves: "{space}/{itemId}" → the text to show on the card ----
const PARTIAL_KEY = 'quorvel.move-partial';

function readPartial() {
  try {
    const v = JSON.parse(localStorage.getItem(PARTIAL_KEY) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (_) { return {}; }
}

function writePartial(all) {
  try {
    if (Object.keys(all).length) localStorage.setItem(PARTIAL_KEY, JSON.stringify(all));
    else localStorage.removeItem(PARTIAL_KEY);
  } catch (_) { /* ignored */ }
}

export function setMovePartial(space, itemId, text) {
  const all = readPartial();
  all[`${space}/${itemId}`] = text;
  writePartial(all);
}

export function getMovePartial(space, itemId) {
  const v = readPartial()[`${space}/${itemId}`];
  return typeof v === 'string' ? v : null;
}

export function clearMovePartial(space, itemId) {
  const all = readPartial();
  delete all[`${space}/${itemId}`];
  writePartial(all);
}

// The sync dot of a space row: a span whose class comes from the fixed set above.
export function syncDot(status) {
  const dot = document.createElement('span');
  dot.className = `sync-dot ${syncDotClass(status)}`;
  return dot;
}
