// Versions 1-14. Ideas ("notes") and tasks lived in two tables; version 14 merged them into items.
// Every text holds its own transaction and writes its own version number before COMMIT, so a text
// interrupted anywhere is either wholly applied and recorded or not applied at all.
#include <fmt/format.h>

#include "base/schema/compose_int.h"
#include "base/schema/history.h"
#include "base/schema/item_schema_int.h"

namespace qv::schema {
namespace {

// SQLite cannot alter a CHECK in place, so changing one of these status lists means rebuilding the
// table, as versions 10 and 13 do for tasks. The cascades in the two link tables remove just the
// link: deleting a note leaves its topics and tasks in place. At this version a note may have
// several tasks and a task several notes, because the key of task_note is the pair; version 12
// narrows that.
constexpr std::string_view kV1 = R"sql(CREATE TABLE notes (
  id TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('inbox', 'processed', 'archived')),
  created_at TEXT NOT NULL
);
CREATE TABLE topics (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  summary TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE note_topic (
  note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  topic_id TEXT NOT NULL REFERENCES topics(id) ON DELETE CASCADE,
  PRIMARY KEY (note_id, topic_id)
);
CREATE TABLE tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('suggested', 'todo', 'doing', 'done')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE task_note (
  task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  PRIMARY KEY (task_id, note_id)
);
CREATE TABLE rejected_suggestions (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL CHECK (type IN ('task', 'topic')),
  fingerprint TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (type, fingerprint)
);
CREATE INDEX idx_notes_status_created_at ON notes (status, created_at);
CREATE INDEX idx_tasks_status_updated_at ON tasks (status, updated_at);
CREATE INDEX idx_note_topic_topic_id ON note_topic (topic_id);
CREATE INDEX idx_task_note_note_id ON task_note (note_id);
)sql";

constexpr std::string_view kV2 = R"sql(CREATE TRIGGER trg_task_no_demote_to_suggested
BEFORE UPDATE OF status ON tasks
FOR EACH ROW
WHEN OLD.status <> 'suggested' AND NEW.status = 'suggested'
BEGIN
  SELECT RAISE(ABORT, '不可把已采纳的任务退回 suggested(用户态不得被重置)');
END;
CREATE TRIGGER trg_task_no_delete_user_state
BEFORE DELETE ON tasks
FOR EACH ROW
WHEN OLD.status <> 'suggested'
BEGIN
  SELECT RAISE(ABORT, '不可删除已采纳的任务(只可硬删 suggested,其余走软归档)');
END;
)sql";

// Version 3 created these two; version 11 creates them again where they are missing.
constexpr std::string_view kNoteArchiveOnEdit = R"sql(trg_note_archive_on_edit
BEFORE UPDATE OF content ON notes
FOR EACH ROW
WHEN NEW.content <> OLD.content
BEGIN
  INSERT INTO note_revisions (note_id, content, archived_at)
  VALUES (OLD.id, OLD.content, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END)sql";
// There is no WHEN clause, so even an update that writes the same values aborts. Deletes are not
// covered, which lets the cascade from notes remove a deleted note's revisions.
constexpr std::string_view kNoteRevisionImmutable = R"sql(trg_note_revision_immutable
BEFORE UPDATE ON note_revisions
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, '历史版本不可修改(note_revisions 只追加)');
END)sql";

// revision_id is an alias of the rowid, so the archiving trigger can leave it out and SQLite
// assigns it on insert. Later code takes it as the age order of revisions: version 14 copies them
// sorted by it.
constexpr std::string_view kV3Table = R"sql(CREATE TABLE note_revisions (
  revision_id INTEGER PRIMARY KEY,
  note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  content TEXT NOT NULL,
  archived_at TEXT NOT NULL
);
CREATE INDEX idx_note_revisions_note_id ON note_revisions (note_id, revision_id);
)sql";

// Deleting a processed note therefore takes two steps, first an update to archived and then the
// delete. Inbox notes can be deleted directly.
constexpr std::string_view kV4 = R"sql(CREATE TRIGGER trg_note_no_delete_processed
BEFORE DELETE ON notes
FOR EACH ROW
WHEN OLD.status = 'processed'
BEGIN
  SELECT RAISE(ABORT, '已整理的想法不可硬删:请先移入回收站(archived)再彻底删除');
END;
)sql";

constexpr std::string_view kV5 = R"sql(ALTER TABLE tasks ADD COLUMN archived_at TEXT;
CREATE TRIGGER trg_task_frozen_while_archived
BEFORE UPDATE OF status ON tasks
FOR EACH ROW
WHEN OLD.archived_at IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, '已归档的任务须先还原才能改变状态(回收站中的任务已冻结)');
END;
CREATE TRIGGER trg_task_archived_only_done_insert
BEFORE INSERT ON tasks
FOR EACH ROW
WHEN NEW.archived_at IS NOT NULL AND NEW.status <> 'done'
BEGIN
  SELECT RAISE(ABORT, '只有「已完成」的任务可被归档(archived_at 仅在 status=done 时允许)');
END;
CREATE TRIGGER trg_task_archived_only_done_update
BEFORE UPDATE ON tasks
FOR EACH ROW
WHEN NEW.archived_at IS NOT NULL AND NEW.status <> 'done'
BEGIN
  SELECT RAISE(ABORT, '只有「已完成」的任务可被归档(archived_at 仅在 status=done 时允许)');
END;
DROP TRIGGER trg_task_no_delete_user_state;
CREATE TRIGGER trg_task_no_delete_user_state
BEFORE DELETE ON tasks
FOR EACH ROW
WHEN OLD.status <> 'suggested' AND OLD.archived_at IS NULL
BEGIN
  SELECT RAISE(ABORT, '不可删除活跃的用户态任务(只可硬删 suggested 或回收站中已归档的任务)');
END;
)sql";

// A due day must read back unchanged through date(due_on, '+0 days'). The modifier makes SQLite
// normalise the day, so an impossible day such as 2026-02-29 reads back as 2026-03-01 and fails;
// date(due_on) alone gives such a day back as written. The same check recurs in every later rebuild.
constexpr std::string_view kV6 = R"sql(ALTER TABLE tasks ADD COLUMN due_on TEXT
  CHECK (due_on IS NULL OR (date(due_on, '+0 days') IS NOT NULL AND date(due_on, '+0 days') = due_on));
ALTER TABLE tasks ADD COLUMN priority INTEGER CHECK (priority IS NULL OR priority IN (1, 2, 3));
CREATE TRIGGER trg_task_meta_frozen_while_archived
BEFORE UPDATE OF due_on, priority ON tasks
FOR EACH ROW
WHEN OLD.archived_at IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, '已归档的任务须先还原才能修改截止日期或优先级(回收站中的任务已冻结)');
END;
)sql";

// Deleting a topic clears the field and keeps its tasks. A task holds at most one topic here,
// whereas a note may have several through note_topic; version 14 brings both into item_topic.
constexpr std::string_view kV7 =
    R"sql(ALTER TABLE tasks ADD COLUMN topic_id TEXT REFERENCES topics(id) ON DELETE SET NULL;
CREATE INDEX idx_tasks_topic_id ON tasks (topic_id);
)sql";

// Manual order: within each status, dated tasks first (earliest first), then by priority (highest
// first), then the most recently updated, ties broken by id.
constexpr std::string_view kV8 = R"sql(ALTER TABLE tasks ADD COLUMN position INTEGER;
UPDATE tasks SET position = ranked.n
FROM (
  SELECT id, ROW_NUMBER() OVER (
    PARTITION BY status
    ORDER BY due_on IS NULL, due_on, priority IS NULL, priority DESC, updated_at DESC, id
  ) - 1 AS n
  FROM tasks
) AS ranked
WHERE ranked.id = tasks.id;
CREATE UNIQUE INDEX idx_tasks_status_position ON tasks (status, position) WHERE archived_at IS NULL;
CREATE TRIGGER trg_task_position_valid_insert
BEFORE INSERT ON tasks
FOR EACH ROW
WHEN typeof(NEW.position) <> 'integer' OR NEW.position < 0
BEGIN
  SELECT RAISE(ABORT, 'task.position 必须为非负整数');
END;
CREATE TRIGGER trg_task_position_valid_update
BEFORE UPDATE OF position ON tasks
FOR EACH ROW
WHEN typeof(NEW.position) <> 'integer' OR NEW.position < 0
BEGIN
  SELECT RAISE(ABORT, 'task.position 必须为非负整数');
END;
)sql";

// The two triggers dropped here may be missing (a database may have passed version 5 before they
// were part of it), hence IF EXISTS.
constexpr std::string_view kV9 = R"sql(DROP TRIGGER IF EXISTS trg_task_archived_only_done_insert;
DROP TRIGGER IF EXISTS trg_task_archived_only_done_update;
CREATE TRIGGER trg_task_archived_not_suggested_insert
BEFORE INSERT ON tasks
FOR EACH ROW
WHEN NEW.archived_at IS NOT NULL AND NEW.status = 'suggested'
BEGIN
  SELECT RAISE(ABORT, '建议态任务不可归档(archived_at 仅用户态任务允许;suggested 走 dismiss)');
END;
CREATE TRIGGER trg_task_archived_not_suggested_update
BEFORE UPDATE ON tasks
FOR EACH ROW
WHEN NEW.archived_at IS NOT NULL AND (NEW.status = 'suggested' OR OLD.status = 'suggested')
BEGIN
  SELECT RAISE(ABORT, '建议态任务不可归档(archived_at 仅用户态任务允许;suggested 走 dismiss)');
END;
)sql";

// The rebuilt tasks table of versions 10 and 13; only the admitted statuses differ.
std::string tasks_new_table(std::string_view statuses) {
  // The statuses are spliced in as raw SQL, so the caller passes a quoted, comma-separated list. A
  // literal brace added to this text would have to be doubled for fmt. The typeof test on position
  // matters because INTEGER is just an affinity in SQLite: 1.5 would otherwise be stored as a
  // real. It also takes over the work of version 8's position triggers, which disappear with the
  // old table.
  return fmt::format(R"sql(DROP TABLE IF EXISTS tasks_new;
CREATE TABLE tasks_new (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ({})),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  due_on TEXT CHECK (due_on IS NULL OR (date(due_on, '+0 days') IS NOT NULL AND date(due_on, '+0 days') = due_on)),
  priority INTEGER CHECK (priority IS NULL OR priority IN (1, 2, 3)),
  topic_id TEXT REFERENCES topics(id) ON DELETE SET NULL,
  position INTEGER NOT NULL CHECK (typeof(position) = 'integer' AND position >= 0)
);
)sql",
                     statuses);
}

// Runs after the copy, since it destroys the source rows. The drop frees the name for the rename
// and removes the old indexes, so their names can be used again. With foreign keys enforced, DROP
// TABLE would first delete the rows and cascade into task_note, emptying the links; hence the
// fk_off wrapper around both rebuilds. The foreign key in task_note refers to tasks by name and so
// finds the renamed table.
constexpr std::string_view kTasksSwapAndIndex = R"sql(DROP TABLE tasks;
ALTER TABLE tasks_new RENAME TO tasks;
CREATE INDEX idx_tasks_status_updated_at ON tasks (status, updated_at);
CREATE INDEX idx_tasks_topic_id ON tasks (topic_id);
CREATE UNIQUE INDEX idx_tasks_status_position ON tasks (status, position) WHERE archived_at IS NULL;
)sql";

// Suggested tasks become todo tasks, placed after the live todo tasks already there; tasks in the
// trash keep their old position (the unique position index leaves them out).
constexpr std::string_view kV10Copy = R"sql(INSERT INTO tasks_new
  (id, title, status, created_at, updated_at, archived_at, due_on, priority, topic_id, position)
SELECT id, title, new_status, created_at, updated_at, archived_at, due_on, priority, topic_id,
  CASE WHEN archived_at IS NULL
    THEN ROW_NUMBER() OVER (
      PARTITION BY new_status, archived_at IS NULL
      ORDER BY was_suggested, old_position, updated_at DESC, id
    ) - 1
    ELSE old_position
  END
FROM (
  SELECT *,
    CASE WHEN status = 'suggested' THEN 'todo' ELSE status END AS new_status,
    status = 'suggested' AS was_suggested,
    CASE WHEN typeof(position) = 'integer' AND position >= 0 THEN position ELSE 0 END AS old_position
  FROM tasks
);
)sql";

// One task per note: a link survives only when it is the oldest link of its note and of its task.
constexpr std::string_view kV12 = R"sql(DROP TABLE IF EXISTS task_note_new;
CREATE TABLE task_note_new (
  task_id TEXT PRIMARY KEY REFERENCES tasks(id) ON DELETE CASCADE,
  note_id TEXT NOT NULL UNIQUE REFERENCES notes(id) ON DELETE CASCADE
);
INSERT INTO task_note_new (task_id, note_id)
SELECT link.task_id, link.note_id FROM task_note AS link
WHERE link.rowid = (SELECT MIN(rowid) FROM task_note WHERE note_id = link.note_id)
  AND link.rowid = (SELECT MIN(rowid) FROM task_note WHERE task_id = link.task_id);
DROP TABLE task_note;
ALTER TABLE task_note_new RENAME TO task_note;
)sql";

// Nothing is renumbered: the statuses admitted since version 10 are all in the new list, and
// positions that were unique among live tasks stay so when the index is created again.
constexpr std::string_view kV13Copy = R"sql(INSERT INTO tasks_new
  (id, title, status, created_at, updated_at, archived_at, due_on, priority, topic_id, position)
SELECT id, title, status, created_at, updated_at, archived_at, due_on, priority, topic_id, position
FROM tasks;
)sql";

// Notes and tasks become items. A linked pair is one item with the note's id and birth and the
// task's title and state; the note's own text, when it differs, becomes the newest revision. A task
// without a note keeps its id, so a task id equal to a note id fails the whole version.
constexpr std::string_view kV14 = R"sql(DROP TABLE IF EXISTS items;
DROP TABLE IF EXISTS item_topic;
DROP TABLE IF EXISTS item_revisions;
CREATE TABLE items (
  id TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  stage TEXT NOT NULL CHECK (stage IN ('inbox', 'filed', 'todo', 'doing', 'confirming', 'done')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  due_on TEXT CHECK (due_on IS NULL OR (date(due_on, '+0 days') IS NOT NULL AND date(due_on, '+0 days') = due_on)),
  priority INTEGER CHECK (priority IS NULL OR priority IN (1, 2, 3)),
  position INTEGER,
  CHECK (
    (stage IN ('todo', 'doing', 'confirming', 'done') AND typeof(position) = 'integer' AND position >= 0)
    OR (stage IN ('inbox', 'filed') AND position IS NULL)
  ),
  CHECK (stage NOT IN ('inbox', 'filed') OR (due_on IS NULL AND priority IS NULL))
);
CREATE TABLE item_topic (
  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  topic_id TEXT NOT NULL REFERENCES topics(id) ON DELETE CASCADE,
  PRIMARY KEY (item_id, topic_id)
);
CREATE TABLE item_revisions (
  revision_id INTEGER PRIMARY KEY,
  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  content TEXT NOT NULL,
  archived_at TEXT NOT NULL
);
INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, due_on, priority, position)
SELECT n.id, t.title, t.status, n.created_at, t.updated_at, t.archived_at, t.due_on, t.priority, t.position
FROM task_note AS link
JOIN tasks AS t ON t.id = link.task_id
JOIN notes AS n ON n.id = link.note_id;
INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, due_on, priority, position)
SELECT t.id, t.title, t.status, t.created_at, t.updated_at, t.archived_at, t.due_on, t.priority, t.position
FROM tasks AS t
WHERE NOT EXISTS (
  SELECT 1 FROM task_note AS link JOIN notes AS n ON n.id = link.note_id WHERE link.task_id = t.id
);
INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, due_on, priority, position)
SELECT n.id, n.content,
  CASE WHEN n.status = 'inbox' THEN 'inbox' ELSE 'filed' END,
  n.created_at, n.created_at,
  CASE WHEN n.status = 'archived' THEN n.created_at END,
  NULL, NULL, NULL
FROM notes AS n
WHERE NOT EXISTS (
  SELECT 1 FROM task_note AS link JOIN tasks AS t ON t.id = link.task_id WHERE link.note_id = n.id
);
INSERT INTO item_topic (item_id, topic_id)
SELECT note_id, topic_id FROM note_topic;
INSERT OR IGNORE INTO item_topic (item_id, topic_id)
SELECT COALESCE(
    (SELECT n.id FROM task_note AS link JOIN notes AS n ON n.id = link.note_id WHERE link.task_id = t.id),
    t.id),
  t.topic_id
FROM tasks AS t
WHERE t.topic_id IS NOT NULL;
INSERT INTO item_revisions (item_id, content, archived_at)
SELECT note_id, content, archived_at FROM note_revisions ORDER BY revision_id;
INSERT INTO item_revisions (item_id, content, archived_at)
SELECT n.id, n.content, t.updated_at
FROM task_note AS link
JOIN tasks AS t ON t.id = link.task_id
JOIN notes AS n ON n.id = link.note_id
WHERE n.content <> t.title
ORDER BY t.updated_at, n.id;
DROP TABLE note_topic;
DROP TABLE task_note;
DROP TABLE note_revisions;
DROP TABLE tasks;
DROP TABLE notes;
CREATE INDEX idx_items_stage_created ON items (stage, created_at);
CREATE INDEX idx_items_stage_updated ON items (stage, updated_at);
CREATE UNIQUE INDEX idx_items_stage_position ON items (stage, position)
WHERE archived_at IS NULL AND position IS NOT NULL;
CREATE INDEX idx_item_topic_topic_id ON item_topic (topic_id);
CREATE INDEX idx_item_revisions_item_id ON item_revisions (item_id, revision_id);
)sql";

}  // namespace

// Returns the texts in version order, version 1 first. Each builds on the schema its predecessors
// left, so they cannot be reordered or skipped.
std::vector<std::string> notes_era_texts() {
  // The shared trigger texts start at the trigger's name, so either form of CREATE can be put in
  // front. IF NOT EXISTS compares names alone: a trigger already present under that name is kept
  // whatever its body.
  const std::string archive_on_edit = fmt::format("CREATE TRIGGER {}", kNoteArchiveOnEdit);
  const std::string revision_immutable = fmt::format("CREATE TRIGGER {}", kNoteRevisionImmutable);
  const std::string missing_archive_on_edit = fmt::format("CREATE TRIGGER IF NOT EXISTS {}", kNoteArchiveOnEdit);
  const std::string missing_revision_immutable = fmt::format("CREATE TRIGGER IF NOT EXISTS {}", kNoteRevisionImmutable);

  std::vector<std::string> texts;
  texts.push_back(own_transaction(1, kV1));
  texts.push_back(own_transaction(2, kV2));
  // The table comes first because a trigger cannot be created on a table that does not exist yet.
  texts.push_back(own_transaction(3, std::string(kV3Table) + statements({archive_on_edit, revision_immutable})));
  texts.push_back(own_transaction(4, kV4));
  texts.push_back(own_transaction(5, kV5));
  // The IS NOT NULL arm of the due day check is needed because SQLite accepts a CHECK that
  // evaluates to NULL. For 'soon', date() gives NULL, and the comparison alone would let it in.
  texts.push_back(own_transaction(6, kV6));
  texts.push_back(own_transaction(7, kV7));
  texts.push_back(own_transaction(8, kV8));
  texts.push_back(own_transaction(9, kV9));
  texts.push_back(own_transaction_fk_off(10, tasks_new_table("'todo', 'doing', 'done'") + std::string(kV10Copy) +
                                                 std::string(kTasksSwapAndIndex) +
                                                 "DROP TABLE IF EXISTS rejected_suggestions;\n"));
  texts.push_back(own_transaction(11, statements({missing_archive_on_edit, missing_revision_immutable})));
  // Take the links A-n1, A-n2 and B-n2, oldest first. A-n1 stays; A-n2 goes because A has an older
  // link; B-n2 goes because n2 has an older link, even though that one is dropped too. B and n2
  // end up unlinked, and version 14 makes each an item of its own.
  texts.push_back(own_transaction_fk_off(12, kV12));
  texts.push_back(own_transaction_fk_off(13, tasks_new_table("'todo', 'doing', 'confirming', 'done'") +
                                                 std::string(kV13Copy) + std::string(kTasksSwapAndIndex)));
  // The item triggers are created last, so they do not act on the copied rows. A note 'milk'
  // linked to a task 'buy milk' becomes an item reading 'buy milk' with 'milk' as a revision,
  // inserted after the older revisions so that it gets the highest revision_id. An unlinked
  // archived note becomes filed, with its creation time as archived_at because notes stored no
  // archiving time. OR IGNORE covers a task whose topic its note already had.
  texts.push_back(own_transaction_fk_off(
      14,
      std::string(kV14) + statements({ITEM_ARCHIVE_ON_EDIT, ITEM_REVISION_IMMUTABLE, ITEM_NO_DELETE_LIVE_ORGANIZED})));
  return texts;
}

}  // namespace qv::schema
