// The task board's pure rules: column names, the reorder a drop asks for, due chips, the Markdown
// copy of the board and the archive's week count.

const CANONICAL = { todo: 'board.colTodo', doing: 'board.colDoing', confirming: 'board.colConfirming', done: 'board.colDone' };

export function columnName(col, t) {
  if (col.title_overridden) return col.title;
  const key = CANONICAL[col.id];
  if (!key) throw new Error(`board column ${col.id} is canonical-named but has no local name`);
  return t(key);
}

// Task columns that are not deleted, plus deleted ones that still hold live items.
export function shownColumns(cols) {
  return (cols || []).filter((c) => c.kind === 'task' && (!c.deleted || c.live_items > 0));
}

// The reorder of dropping `id` (from column `fromStatus`) into `toStatus` before `beforeId`
// (null: at the end). `targetIds` are the ids shown in the target column now. Null when the card
// stays where it is.
export function dropPlan({ id, fromStatus, toStatus, targetIds, beforeId }) {
  const base = [...targetIds];
  const rest = base.filter((x) => x !== id);
  let at = beforeId == null ? rest.length : rest.indexOf(beforeId);
  if (at < 0) at = rest.length;
  const after = [...rest.slice(0, at), id, ...rest.slice(at)];
  if (fromStatus === toStatus && after.length === base.length && after.every((x, i) => x === base[i])) return null;
  return { base, after };
}

const dayNumber = (ymd) => {
  const [y, m, d] = String(ymd).split('-').map(Number);
  return Math.round(Date.UTC(y, m - 1, d) / 86400000);
};

// {text, cls} of a due date (YYYY-MM-DD) against today's local date text.
export function dueChip(dueOn, today, t) {
  const diff = dayNumber(dueOn) - dayNumber(today);
  const cls = diff < 0 ? 'overdue' : diff === 0 ? 'today' : 'future';
  let text;
  if (diff === 0) text = t('tasktime.today');
  else if (diff === 1) text = t('tasktime.tomorrow');
  else if (diff === -1) text = t('tasktime.yesterday');
  else if (diff < 0) text = t('tasktime.overdueDays', { n: -diff });
  else if (diff <= 7) text = t('tasktime.inDays', { n: diff });
  else { const [, m, d] = String(dueOn).split('-').map(Number); text = `${m}/${d}`; }
  return { text, cls };
}

export function priorityText(p, t) {
  const key = { 1: 'tasktime.priLow', 2: 'tasktime.priMid', 3: 'tasktime.priHigh' }[p];
  return key ? t('tasktime.priorityChip', { p: t(key) }) : null;
}

const oneLine = (s) => String(s).replace(/\s*[\r\n]+\s*/g, ' ').trim();

// columns: [{id, name, tasks}] → the Markdown of every non-empty column.
export function boardMarkdown(columns) {
  return columns.filter((c) => c.tasks.length).map((c) => columnMarkdown(c)).join('\n\n');
}

export function columnMarkdown(c) {
  const box = c.id === 'done' ? '[x]' : '[ ]';
  return [`## ${c.name}`, ...c.tasks.map((task) => `- ${box} ${oneLine(task.title)}`)].join('\n');
}

// The time that counts for an archived task: its done time, else its seal time.
export const sealedTime = (task) => task.done_at || task.sealed_at;

export function sealedWeekCount(tasks, monday) {
  return tasks.filter((x) => new Date(sealedTime(x)) >= monday).length;
}
