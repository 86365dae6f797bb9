// The rules of the tags view that need no page: the tree from "a/b" titles, the neighbours a drop
// sends, and the arguments of a merge.

// [{tag, children: [{tag, children: []}]}] in the native order. A tag titled "<parent>/<rest>" sits
// under the tag titled "<parent>" when that tag exists; nesting is one level deep, by the longest
// existing parent title.
export function tagTree(tags) {
  const byTitle = new Map(tags.map((t) => [t.title, t]));
  const parentOf = new Map();
  for (const t of tags) {
    const cut = t.title.lastIndexOf('/');
    for (let i = cut; i > 0; i = t.title.lastIndexOf('/', i - 1)) {
      const parent = byTitle.get(t.title.slice(0, i));
      if (parent && parent !== t) { parentOf.set(t.id, parent.id); break; }
    }
  }
  // A parent that is itself a child stays a top-level row: the tree has two levels.
  for (const [child, parent] of [...parentOf]) if (parentOf.has(parent)) parentOf.delete(child);
  const nodes = new Map(tags.map((t) => [t.id, { tag: t, children: [], parentId: parentOf.get(t.id) || null }]));
  const roots = [];
  for (const t of tags) {
    const node = nodes.get(t.id);
    if (node.parentId) nodes.get(node.parentId).children.push(node); else roots.push(node);
  }
  return roots;
}

// The label of a row: a child shows only the part after its parent's title and the slash.
export function childLabel(title, parentTitle) {
  return parentTitle && title.startsWith(`${parentTitle}/`) ? title.slice(parentTitle.length + 1) : title;
}

// The neighbours of `movedId` dropped before or after `targetId` among `siblingIds` (its current
// order, the moved one included): {prevId, nextId}, or null when nothing would change.
export function dropNeighbours(siblingIds, movedId, targetId, after) {
  if (movedId === targetId || !siblingIds.includes(movedId) || !siblingIds.includes(targetId)) return null;
  const at = siblingIds.indexOf(movedId);
  const oldPrev = at > 0 ? siblingIds[at - 1] : null;
  const oldNext = at < siblingIds.length - 1 ? siblingIds[at + 1] : null;
  const rest = siblingIds.filter((id) => id !== movedId);
  const t = rest.indexOf(targetId);
  const prevId = after ? targetId : (t > 0 ? rest[t - 1] : null);
  const nextId = after ? (t < rest.length - 1 ? rest[t + 1] : null) : targetId;
  if (prevId === oldPrev && nextId === oldNext) return null;
  return { prevId, nextId };
}

// The "merge_topics" arguments for the selection (in selection order) and its survivor.
export function mergeArgs(selected, survivorId, typedTitle, survivorTitle) {
  const title = String(typedTitle || '').trim();
  return {
    sourceIds: selected.filter((id) => id !== survivorId),
    targetId: survivorId,
    newTitle: title && title !== survivorTitle ? title : null,
  };
}
