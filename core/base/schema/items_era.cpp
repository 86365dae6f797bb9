// Versions 15-28, on the legacy path like versions 1-14: every text holds its own transaction and
// writes its own version number before COMMIT.
#include "base/schema/epoch.h"
#include "base/schema/compose_int.h"
#include "base/schema/history.h"
#include "base/schema/item_schema_int.h"
#include "base/schema/oplog_history_int.h"

namespace qv::schema {
namespace {

// The column goes together with its data; SQLite refuses the drop while an index, trigger or view
// still uses it.
constexpr std::string_view kV15 = "ALTER TABLE topics DROP COLUMN summary;\n";

// The counter is kept apart from the pictures because MAX(seq) falls back when the newest one is
// deleted: with 3 of 3 removed it gives 2, while last_seq can still say 3. The typeof checks are
// needed because column affinity alone lets SQLite store a value of another type. Deleting an item
// cascades to its pictures and its counter.
constexpr std::string_view kV16 = R"sql(CREATE TABLE item_image_counter (
  item_id TEXT NOT NULL PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  last_seq INTEGER NOT NULL CHECK (typeof(last_seq) = 'integer' AND last_seq >= 0)
);
CREATE TABLE item_image (
  id TEXT NOT NULL PRIMARY KEY,
  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL CHECK (typeof(seq) = 'integer' AND seq >= 1),
  data BLOB NOT NULL CHECK (typeof(data) = 'blob' AND length(data) > 0),
  mime TEXT NOT NULL CHECK (mime IN ('image/png', 'image/jpeg', 'image/webp', 'image/gif')),
  created_at TEXT NOT NULL,
  UNIQUE (item_id, seq)
);
CREATE TRIGGER trg_item_image_immutable
BEFORE UPDATE ON item_image
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'item_image 只追加 / 删除,不可修改(换图请删旧加新)');
END;
)sql";

// The position index is dropped so that it can return under the same name with sealed_at in its
// WHERE clause. Sealed rows then no longer occupy a position, and an unsealed task may take the
// same one. Existing rows start with NULL, that is, unsealed.
constexpr std::string_view kV17Head = R"sql(ALTER TABLE items ADD COLUMN sealed_at TEXT;
DROP INDEX idx_items_stage_position;
)sql";

// Rows that already exist keep NULL here for good: the freeze compares with IS NOT, so a change
// from NULL to a stage counts as a rewrite and is refused too.
constexpr std::string_view kV18Head = "ALTER TABLE items ADD COLUMN born_stage TEXT;\n";

constexpr std::string_view kV19Table = R"sql(CREATE TABLE sync_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";
// Complements the update freeze: without it, deleting the row and inserting another would change
// the identity although no UPDATE ran. Rows with other keys are not affected.
constexpr std::string_view kSyncMetaDeviceIdNoDelete = R"sql(CREATE TRIGGER trg_sync_meta_device_id_no_delete
BEFORE DELETE ON sync_meta
FOR EACH ROW
WHEN OLD.key = 'device_id'
BEGIN
  SELECT RAISE(ABORT, '设备身份不可删除');
END)sql";

// Positions become fractional keys. Each stage's rows are numbered n = 0, 1, 2, ... in their old
// order (trash and archive included) and get 'a' + one base-62 digit below 62, 'b' + two digits below
// 3906; beyond that the key is NULL, which the task CHECK refuses, failing the whole version.
constexpr std::string_view kV21Rebuild = R"sql(DROP TABLE IF EXISTS items_new;
CREATE TABLE items_new (
  id TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  stage TEXT NOT NULL CHECK (stage IN ('inbox', 'filed', 'todo', 'doing', 'confirming', 'done')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  due_on TEXT CHECK (due_on IS NULL OR (date(due_on, '+0 days') IS NOT NULL AND date(due_on, '+0 days') = due_on)),
  priority INTEGER CHECK (priority IS NULL OR priority IN (1, 2, 3)),
  position TEXT,
  sealed_at TEXT,
  born_stage TEXT,
  CHECK (
    stage NOT IN ('todo', 'doing', 'confirming', 'done')
    OR (typeof(position) = 'text' AND position GLOB '[A-Za-z]*' AND position NOT GLOB '*[^0-9A-Za-z]*')
  ),
  CHECK (stage NOT IN ('inbox', 'filed') OR position IS NULL),
  CHECK (stage NOT IN ('inbox', 'filed') OR (due_on IS NULL AND priority IS NULL))
);
INSERT INTO items_new
  (id, content, stage, created_at, updated_at, archived_at, due_on, priority, position, sealed_at, born_stage)
SELECT id, content, stage, created_at, updated_at, archived_at, due_on, priority,
  CASE
    WHEN position IS NULL THEN NULL
    WHEN n < 62 THEN 'a' || substr(digits, n + 1, 1)
    WHEN n < 3906 THEN 'b' || substr(digits, (n - 62) / 62 + 1, 1) || substr(digits, (n - 62) % 62 + 1, 1)
  END,
  sealed_at, born_stage
FROM (
  SELECT *,
    ROW_NUMBER() OVER (PARTITION BY stage ORDER BY position, id) - 1 AS n,
    '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz' AS digits
  FROM items
);
DROP TABLE items;
ALTER TABLE items_new RENAME TO items;
)sql";

// The coupling CHECKs become triggers that trusted writes are exempt from.
constexpr std::string_view kV22Rebuild = R"sql(CREATE TABLE sync_replay_active (
  flag INTEGER NOT NULL PRIMARY KEY CHECK (flag = 1)
);
DROP TABLE IF EXISTS items_new;
CREATE TABLE items_new (
  id TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  stage TEXT NOT NULL CHECK (stage IN ('inbox', 'filed', 'todo', 'doing', 'confirming', 'done')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  due_on TEXT CHECK (due_on IS NULL OR (date(due_on, '+0 days') IS NOT NULL AND date(due_on, '+0 days') = due_on)),
  priority INTEGER CHECK (priority IS NULL OR priority IN (1, 2, 3)),
  position TEXT CHECK (position IS NULL OR (position GLOB '[A-Za-z]*' AND position NOT GLOB '*[^0-9A-Za-z]*')),
  sealed_at TEXT,
  born_stage TEXT
);
INSERT INTO items_new
  (id, content, stage, created_at, updated_at, archived_at, due_on, priority, position, sealed_at, born_stage)
SELECT id, content, stage, created_at, updated_at, archived_at, due_on, priority, position, sealed_at, born_stage
FROM items;
DROP TABLE items;
ALTER TABLE items_new RENAME TO items;
)sql";

constexpr std::string_view kStagePositionCoupledInsert = R"sql(CREATE TRIGGER trg_item_stage_position_coupled_insert
BEFORE INSERT ON items
FOR EACH ROW
WHEN NOT (
    (NEW.stage IN ('todo', 'doing', 'confirming', 'done') AND NEW.position IS NOT NULL)
    OR (NEW.stage IN ('inbox', 'filed') AND NEW.position IS NULL))
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, 'stage 与 position 耦合:任务态必须有排序键,灵感态必须没有');
END)sql";
constexpr std::string_view kStagePositionCoupledUpdate = R"sql(CREATE TRIGGER trg_item_stage_position_coupled_update
BEFORE UPDATE OF stage, position ON items
FOR EACH ROW
WHEN NOT (
    (NEW.stage IN ('todo', 'doing', 'confirming', 'done') AND NEW.position IS NOT NULL)
    OR (NEW.stage IN ('inbox', 'filed') AND NEW.position IS NULL))
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, 'stage 与 position 耦合:任务态必须有排序键,灵感态必须没有');
END)sql";
// Takes over the table CHECK of version 21 on due_on and priority, which the rebuild of version 22
// leaves out.
constexpr std::string_view kIdeaNoTaskAttrsInsert = R"sql(CREATE TRIGGER trg_item_idea_no_task_attrs_insert
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.stage IN ('inbox', 'filed') AND (NEW.due_on IS NOT NULL OR NEW.priority IS NOT NULL)
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '灵感态不携带截止/优先级');
END)sql";
// stage is in the column list because a move alone can break the rule: a task with priority 2 that
// goes to 'filed' must have its priority cleared in the same UPDATE.
constexpr std::string_view kIdeaNoTaskAttrsUpdate = R"sql(CREATE TRIGGER trg_item_idea_no_task_attrs_update
BEFORE UPDATE OF stage, due_on, priority ON items
FOR EACH ROW
WHEN NEW.stage IN ('inbox', 'filed') AND (NEW.due_on IS NOT NULL OR NEW.priority IS NOT NULL)
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '灵感态不携带截止/优先级');
END)sql";

// Replay may renumber a picture (its seq alone); the counter is repaired so that no number that was
// ever given can be given again.
constexpr std::string_view kV23 = R"sql(DROP TRIGGER trg_item_image_immutable;
CREATE TRIGGER trg_item_image_immutable
BEFORE UPDATE ON item_image
FOR EACH ROW
WHEN NOT EXISTS (SELECT 1 FROM sync_replay_active)
  OR NEW.id IS NOT OLD.id
  OR NEW.item_id IS NOT OLD.item_id
  OR NEW.data IS NOT OLD.data
  OR NEW.mime IS NOT OLD.mime
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
  SELECT RAISE(ABORT, 'item_image 只追加 / 删除,不可修改(换图请删旧加新;回放顺延仅改 seq)');
END;
INSERT INTO item_image_counter (item_id, last_seq)
SELECT item_id, MAX(seq) FROM item_image
WHERE item_id NOT IN (SELECT item_id FROM item_image_counter)
GROUP BY item_id;
UPDATE item_image_counter
SET last_seq = (SELECT MAX(seq) FROM item_image WHERE item_image.item_id = item_image_counter.item_id)
WHERE last_seq < (SELECT MAX(seq) FROM item_image WHERE item_image.item_id = item_image_counter.item_id);
)sql";

// Version 22 created these two in their strict form, which refuses a trusted insert of a sealed
// row, or of a row whose stage differs from its born_stage. SQLite cannot alter a trigger, and the
// exempt forms reuse the names, so the old ones must go first.
constexpr std::string_view kV25Drops = R"sql(DROP TRIGGER trg_item_no_insert_sealed;
DROP TRIGGER trg_item_born_stage_required;
)sql";

constexpr std::string_view kV26 = "ALTER TABLE topics ADD COLUMN color TEXT;\n";

// With origin as the key, an origin has at most one operation here; a second one conflicts unless
// it replaces the row. The operation may be kept as its bytes, as a hash, or as both, but a row
// with neither is refused.
constexpr std::string_view kV27 = R"sql(CREATE TABLE sync_quarantine (
  origin TEXT PRIMARY KEY,
  op_id TEXT NOT NULL,
  origin_seq INTEGER NOT NULL,
  op_blob BLOB,
  op_sha256 TEXT,
  reason TEXT NOT NULL,
  error_stage TEXT NOT NULL CHECK (error_stage IN ('shape', 'apply')),
  relay_from_first TEXT,
  relay_from_last TEXT,
  validator_ver INTEGER NOT NULL,
  at TEXT NOT NULL,
  CHECK (op_blob IS NOT NULL OR op_sha256 IS NOT NULL)
);
)sql";

// The retired sync_meta key 'space_name' stays: moving it into the op stream needs a clock stamp,
// which the spaces layer's open-time self-heal provides.
constexpr std::string_view kV28Profile = R"sql(CREATE TABLE space_profile (
  key TEXT PRIMARY KEY CHECK (key = 'profile'),
  name TEXT
) WITHOUT ROWID;
)sql";

// Indexes and triggers of items after versions 21 and 22; version 22 makes the position index
// non-unique and the guards of trash and archive exempt for trusted writes.
std::string item_objects_v21() {
  // These run after the rename, when items means the rebuilt table. Had the insert guards existed
  // on items_new, its sealed rows could not have been copied. Whatever this list omits is gone
  // after the version, since dropping the old table removed its indexes and triggers.
  // ITEM_REVISION_IMMUTABLE is not needed because item_revisions is not rebuilt.
  return statements({ITEMS_STAGE_CREATED_INDEX, ITEMS_STAGE_UPDATED_INDEX, ITEMS_STAGE_POSITION_UNIQUE_INDEX,
                     ITEM_ARCHIVE_ON_EDIT, ITEM_NO_DELETE_LIVE_ORGANIZED, ITEM_NO_INSERT_SEALED, ITEM_SEAL_ONLY_DONE,
                     ITEM_SEALED_FROZEN, ITEM_SEALED_NO_DELETE, ITEM_BORN_STAGE_REQUIRED, ITEM_BORN_STAGE_FROZEN});
}
std::string item_objects_v22() {
  // ITEM_NO_INSERT_SEALED and ITEM_BORN_STAGE_REQUIRED stay strict here; version 25 replaces them.
  return statements({ITEMS_STAGE_CREATED_INDEX, ITEMS_STAGE_UPDATED_INDEX, ITEMS_STAGE_POSITION_INDEX,
                     ITEM_ARCHIVE_ON_EDIT, ITEM_NO_INSERT_SEALED, ITEM_BORN_STAGE_REQUIRED, ITEM_BORN_STAGE_FROZEN,
                     ITEM_NO_DELETE_LIVE_ORGANIZED_EXEMPT, ITEM_SEAL_ONLY_DONE_EXEMPT, ITEM_SEALED_FROZEN_EXEMPT,
                     ITEM_SEALED_NO_DELETE_EXEMPT, kStagePositionCoupledInsert, kStagePositionCoupledUpdate,
                     kIdeaNoTaskAttrsInsert, kIdeaNoTaskAttrsUpdate});
}

}  // namespace

// The literal passed to each wrapper is what gets written to user_version, so it must match the
// entry's place: the first entry is 15 and each later one is one higher.
std::vector<std::string> items_era_texts() {
  std::vector<std::string> texts;
  texts.push_back(own_transaction(15, kV15));
  texts.push_back(own_transaction(16, kV16));
  // The head must run first, because the index and the triggers name sealed_at.
  texts.push_back(own_transaction(
      17, std::string(kV17Head) + statements({ITEMS_STAGE_POSITION_UNIQUE_INDEX, ITEM_NO_INSERT_SEALED,
                                              ITEM_SEAL_ONLY_DONE, ITEM_SEALED_FROZEN, ITEM_SEALED_NO_DELETE})));
  texts.push_back(
      own_transaction(18, std::string(kV18Head) + statements({ITEM_BORN_STAGE_REQUIRED, ITEM_BORN_STAGE_FROZEN})));
  texts.push_back(own_transaction(
      19, std::string(kV19Table) + statements({epoch::SYNC_META_DEVICE_ID_FROZEN_DDL, kSyncMetaDeviceIdNoDelete})));
  texts.push_back(own_transaction(20, oplog_first_form()));
  // With foreign keys on, DROP TABLE items would delete its rows implicitly and cascade to the
  // pictures and counters. As for the new keys, n = 0 gives 'a0', 61 gives 'az', 62 gives 'b00'
  // and 3905 gives 'bzz'. They are distinct within a stage, so the unique index can be built
  // afterwards.
  texts.push_back(own_transaction_fk_off(21, std::string(kV21Rebuild) + item_objects_v21()));
  // The rebuild also creates sync_replay_active, which the exempt triggers read when they fire.
  texts.push_back(own_transaction_fk_off(22, std::string(kV22Rebuild) + item_objects_v22()));
  // The repair has two steps: items with pictures but no counter get one, then counters that lag
  // are raised. With pictures 1 and 4, a last_seq of 3 becomes 4, while a last_seq of 6 stays.
  texts.push_back(own_transaction(23, kV23));
  texts.push_back(own_transaction(24, oplog_rebuild(24, true)));
  texts.push_back(own_transaction(
      25, std::string(kV25Drops) + statements({ITEM_NO_INSERT_SEALED_EXEMPT, ITEM_BORN_STAGE_REQUIRED_EXEMPT})));
  texts.push_back(own_transaction(26, kV26));
  texts.push_back(own_transaction(27, kV27));
  // The profile table can hold one row at most: the CHECK admits a single key, and WITHOUT ROWID
  // makes the primary key refuse NULL, which the CHECK alone would let pass.
  texts.push_back(own_transaction(28, oplog_rebuild(28, false) + std::string(kV28Profile)));
  return texts;
}

}  // namespace qv::schema
