// Versions 29-37: bodies only. The runner wraps each in BEGIN IMMEDIATE ... COMMIT, checks foreign
// keys and writes the version; a body never manages transactions or the version itself.
#include <fmt/format.h>

#include "base/schema/board_seed.h"
#include "base/schema/epoch.h"
#include "base/schema/compose_int.h"
#include "base/schema/history.h"
#include "base/schema/item_schema_int.h"
#include "base/schema/oplog_history_int.h"

namespace qv::schema {
namespace {

constexpr std::string_view kV29 =
    "-- Takes every database once through the runner's own path before a real change depends on it.\n";

constexpr std::string_view kV30Head = "ALTER TABLE items ADD COLUMN done_at TEXT;\n";

// Topic positions are not filled here: the open-time self-heal assigns them and records each as an
// operation, so every device converges through the log.
constexpr std::string_view kV31 = R"sql(ALTER TABLE topics ADD COLUMN position TEXT;
ALTER TABLE topics ADD COLUMN kind TEXT;
)sql";

// A device-local cache, never synchronised; an ordinary rowid table because its rows are kilobytes.
constexpr std::string_view kV32 = R"sql(CREATE TABLE item_image_thumb (
  image_id TEXT NOT NULL PRIMARY KEY REFERENCES item_image(id) ON DELETE CASCADE,
  spec TEXT NOT NULL CHECK (typeof(spec) = 'text' AND length(spec) > 0),
  data BLOB NOT NULL CHECK (typeof(data) = 'blob' AND length(data) > 0 AND length(data) <= 131072),
  created_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kV33Tables = R"sql(CREATE TABLE device_profile (
  device_id TEXT PRIMARY KEY CHECK (length(device_id) = 26 AND device_id NOT GLOB '*[^0-9A-Z]*'),
  alias TEXT
) WITHOUT ROWID;
ALTER TABLE items ADD COLUMN born_device TEXT;
)sql";

// born_device recovered from each item's newest create operation when that names a canonical device
// id. The freeze of sealed rows would refuse this one-time step for sealed items, so it runs under
// the trusted-write flag; the only other item trigger an update of born_device meets is the birth
// freeze, dropped around the step.
constexpr std::string_view kV34 = R"sql(DROP TRIGGER trg_item_born_device_frozen;
INSERT INTO sync_replay_active (flag) VALUES (1);
UPDATE items SET born_device = newest.born_device
FROM (
  SELECT entity_id,
    json_type(payload, '$.born_device') AS value_type,
    json_extract(payload, '$.born_device') AS born_device
  FROM (
    SELECT entity_id, payload, ROW_NUMBER() OVER (PARTITION BY entity_id ORDER BY hlc DESC) AS recency
    FROM oplog
    WHERE entity = 'item' AND kind = 'create'
  )
  WHERE recency = 1
) AS newest
WHERE newest.entity_id = items.id
  AND items.born_device IS NULL
  AND newest.value_type = 'text'
  AND length(newest.born_device) = 26
  AND newest.born_device NOT GLOB '*[^0-9A-HJKMNP-TV-Z]*';
DELETE FROM sync_replay_active;
)sql";

constexpr std::string_view kV35Comments = R"sql(CREATE TABLE item_comment (
  id TEXT PRIMARY KEY CHECK (length(id) = 26 AND id NOT GLOB '*[^0-9A-Z]*'),
  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL CHECK (length(created_at) = 24),
  born_device TEXT CHECK (born_device IS NULL OR (length(born_device) = 26 AND born_device NOT GLOB '*[^0-9A-Z]*'))
);
CREATE INDEX idx_item_comment_item ON item_comment (item_id, created_at, id);
CREATE TRIGGER trg_comment_born_device_required
BEFORE INSERT ON item_comment
FOR EACH ROW
WHEN (NEW.born_device IS NULL
      OR NOT EXISTS (SELECT 1 FROM sync_meta WHERE key = 'device_id')
      OR NEW.born_device <> (SELECT value FROM sync_meta WHERE key = 'device_id'))
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '新留言必须如实记录出生设备(born_device = 本机 device_id)');
END;
CREATE TRIGGER trg_comment_immutable
BEFORE UPDATE ON item_comment
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, '留言不可编辑(只增与删),行是史实');
END;
)sql";

constexpr std::string_view kV36Board = R"sql(CREATE TABLE board_column (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('idea', 'task')),
  system INTEGER NOT NULL CHECK (system IN (0, 1)),
  position TEXT NOT NULL CHECK (position GLOB '[A-Za-z]*' AND position NOT GLOB '*[^0-9A-Za-z]*'),
  created_at TEXT NOT NULL,
  tombstoned_at TEXT CHECK (tombstoned_at IS NULL OR length(tombstoned_at) = 49),
  CHECK (system = 1 OR kind = 'task')
);
CREATE INDEX idx_board_column_position ON board_column (position);
CREATE TABLE sync_board_column_tombstone_apply (
  column_id TEXT NOT NULL PRIMARY KEY REFERENCES board_column(id),
  op_id TEXT NOT NULL,
  from_hlc TEXT,
  to_hlc TEXT NOT NULL,
  mode TEXT NOT NULL CHECK (mode IN ('apply_min', 'epoch_rebase'))
);
)sql";

// The stage now names a board column; the column order stays, so every stored stage finds its seed.
// (The due-day check with '+0 days' is explained with version 6.)
constexpr std::string_view kV36Items = R"sql(DROP TABLE IF EXISTS items_new;
CREATE TABLE items_new (
  id TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  stage TEXT NOT NULL REFERENCES board_column(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  due_on TEXT CHECK (due_on IS NULL OR (date(due_on, '+0 days') IS NOT NULL AND date(due_on, '+0 days') = due_on)),
  priority INTEGER CHECK (priority IS NULL OR priority IN (1, 2, 3)),
  position TEXT CHECK (position IS NULL OR (position GLOB '[A-Za-z]*' AND position NOT GLOB '*[^0-9A-Za-z]*')),
  sealed_at TEXT,
  born_stage TEXT,
  done_at TEXT,
  born_device TEXT
);
INSERT INTO items_new (id, content, stage, created_at, updated_at, archived_at, due_on, priority, position,
  sealed_at, born_stage, done_at, born_device)
SELECT id, content, stage, created_at, updated_at, archived_at, due_on, priority, position,
  sealed_at, born_stage, done_at, born_device
FROM items;
DROP TABLE items;
ALTER TABLE items_new RENAME TO items;
)sql";

// A task column needs a key; an idea column carries no key, due date or priority. A stage that names
// no column fails both arms locally; a trusted write passes here and still meets the foreign key.
constexpr std::string_view kStageKindCouplingInsert = R"sql(CREATE TRIGGER trg_item_stage_kind_coupling_insert
BEFORE INSERT ON items
FOR EACH ROW
WHEN NOT (
    (NEW.position IS NOT NULL
     AND EXISTS (SELECT 1 FROM board_column WHERE id = NEW.stage AND kind = 'task'))
    OR (NEW.position IS NULL AND NEW.due_on IS NULL AND NEW.priority IS NULL
        AND EXISTS (SELECT 1 FROM board_column WHERE id = NEW.stage AND kind = 'idea')))
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, 'stage 与列的 kind 耦合:任务列必须有排序键,灵感列必须没有排序键/截止/优先级');
END)sql";
constexpr std::string_view kStageKindCouplingUpdate = R"sql(CREATE TRIGGER trg_item_stage_kind_coupling_update
BEFORE UPDATE OF stage, position, due_on, priority ON items
FOR EACH ROW
WHEN NOT (
    (NEW.position IS NOT NULL
     AND EXISTS (SELECT 1 FROM board_column WHERE id = NEW.stage AND kind = 'task'))
    OR (NEW.position IS NULL AND NEW.due_on IS NULL AND NEW.priority IS NULL
        AND EXISTS (SELECT 1 FROM board_column WHERE id = NEW.stage AND kind = 'idea')))
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, 'stage 与列的 kind 耦合:任务列必须有排序键,灵感列必须没有排序键/截止/优先级');
END)sql";

// The tombstone marker of a column changes only through an announced write: a register row that
// names the current and the new marker, in a mode whose direction the change keeps ('apply_min'
// lowers or sets the first marker, 'epoch_rebase' raises), backed by the column's tombstone
// operation in the log. Writing the same marker again needs no announcement; a column never revives.
constexpr std::string_view kV36BoardTriggers = R"sql(CREATE TRIGGER trg_board_column_no_tombstone_nonempty
BEFORE UPDATE OF tombstoned_at ON board_column
FOR EACH ROW
WHEN NEW.tombstoned_at IS NOT NULL AND OLD.tombstoned_at IS NULL
  AND EXISTS (SELECT 1 FROM items WHERE stage = OLD.id AND archived_at IS NULL AND sealed_at IS NULL)
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '该列还有未归档条目,请先移走再删除');
END;
CREATE TRIGGER trg_board_column_system_no_tombstone
BEFORE UPDATE OF tombstoned_at ON board_column
FOR EACH ROW
WHEN OLD.system = 1 AND NEW.tombstoned_at IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, '系统列不可删除');
END;
CREATE TRIGGER trg_board_column_birth_immutable
BEFORE UPDATE OF kind, system ON board_column
FOR EACH ROW
WHEN OLD.kind IS NOT NEW.kind OR OLD.system IS NOT NEW.system
BEGIN
  SELECT RAISE(ABORT, 'kind/system 是出生字段,不可改写');
END;
CREATE TRIGGER trg_board_column_tombstone_reject
BEFORE UPDATE OF tombstoned_at ON board_column
FOR EACH ROW
WHEN NEW.tombstoned_at IS NULL
  OR (NEW.tombstoned_at IS NOT OLD.tombstoned_at
      AND NOT EXISTS (
        SELECT 1 FROM sync_board_column_tombstone_apply AS a
        WHERE a.column_id = OLD.id
          AND a.from_hlc IS OLD.tombstoned_at
          AND a.to_hlc IS NEW.tombstoned_at
          AND ((a.mode = 'apply_min' AND (a.from_hlc IS NULL OR a.to_hlc < a.from_hlc COLLATE BINARY))
               OR (a.mode = 'epoch_rebase' AND a.to_hlc > a.from_hlc COLLATE BINARY))
          AND EXISTS (
            SELECT 1 FROM oplog AS o
            WHERE o.op_id = a.op_id
              AND o.entity = 'board_column'
              AND o.kind = 'tombstone'
              AND o.entity_id = OLD.id
              AND o.hlc IS a.to_hlc)))
BEGIN
  SELECT RAISE(ABORT, '列的墓碑只能由登记的 tombstone writer 改写');
END;
CREATE TRIGGER trg_board_column_tombstone_consume
AFTER UPDATE OF tombstoned_at ON board_column
FOR EACH ROW
WHEN NEW.tombstoned_at IS NOT OLD.tombstoned_at
BEGIN
  DELETE FROM sync_board_column_tombstone_apply WHERE column_id = OLD.id;
END;
CREATE TRIGGER trg_board_column_no_delete
BEFORE DELETE ON board_column
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, '列是史实,只可 tombstone 不可删行');
END;
)sql";

// The seed rows come from board::SEED_COLUMNS, the table the notebook domain reads too.
constexpr bool seeds_need_no_quoting() {
  for (const auto& c : board::SEED_COLUMNS)
    for (std::string_view field : {c.id, c.title, c.kind, c.position, c.created_at})
      if (field.find('\'') != std::string_view::npos) return false;
  return true;
}
static_assert(seeds_need_no_quoting(), "seed values are spliced between single quotes");

std::string seed_insert() {
  std::string out = "INSERT INTO board_column (id, title, kind, system, position, created_at, tombstoned_at) VALUES\n";
  for (size_t i = 0; i < board::SEED_COLUMNS.size(); ++i) {
    const auto& c = board::SEED_COLUMNS[i];
    out += fmt::format("  ('{}', '{}', '{}', {}, '{}', '{}', NULL){}\n", c.id, c.title, c.kind, c.system ? 1 : 0,
                       c.position, c.created_at, i + 1 < board::SEED_COLUMNS.size() ? "," : ";");
  }
  return out;
}

// The op log is named by a board_column trigger, so it cannot be rebuilt by rename (renaming
// re-checks every trigger while oplog is missing). Its rows wait in a bare carrier table instead,
// and the table is created again under its final name. Nothing touches board_column.tombstoned_at
// while oplog is missing.
constexpr std::string_view kV37Carry = R"sql(DROP TABLE IF EXISTS oplog_carry;
CREATE TABLE oplog_carry (
  op_id TEXT NOT NULL,
  hlc TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  origin_seq INTEGER NOT NULL
);
INSERT INTO oplog_carry (op_id, hlc, entity, entity_id, kind, payload, origin_seq)
SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog;
DROP TABLE oplog;
)sql";
constexpr std::string_view kV37Refill =
    R"sql(INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq)
SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog_carry ORDER BY rowid;
DROP TABLE oplog_carry;
)sql";

}  // namespace

std::vector<std::string> runner_era_texts() {
  std::vector<std::string> texts;
  texts.emplace_back(kV29);
  texts.push_back(std::string(kV30Head) + statements({ITEM_NO_INSERT_DONE_AT}));
  texts.emplace_back(kV31);
  texts.emplace_back(kV32);
  texts.push_back(oplog_rebuild(33, false) + std::string(kV33Tables) +
                  statements({ITEM_BORN_DEVICE_REQUIRED, ITEM_BORN_DEVICE_FROZEN}));
  texts.push_back(std::string(kV34) + statements({ITEM_BORN_DEVICE_FROZEN}));
  texts.push_back(oplog_rebuild(35, false) + std::string(kV35Comments));
  texts.push_back(std::string(kV36Board) + seed_insert() + std::string(kV36Items) +
                  statements({ITEMS_STAGE_CREATED_INDEX, ITEMS_STAGE_UPDATED_INDEX, ITEMS_STAGE_POSITION_INDEX,
                              ITEM_ARCHIVE_ON_EDIT, ITEM_NO_INSERT_SEALED_EXEMPT, ITEM_BORN_STAGE_REQUIRED_EXEMPT,
                              ITEM_BORN_STAGE_FROZEN, ITEM_NO_DELETE_LIVE_ORGANIZED_EXEMPT, ITEM_SEAL_ONLY_DONE_EXEMPT,
                              ITEM_SEALED_FROZEN_EXEMPT, ITEM_SEALED_NO_DELETE_EXEMPT, ITEM_NO_INSERT_DONE_AT,
                              ITEM_BORN_DEVICE_REQUIRED, ITEM_BORN_DEVICE_FROZEN, kStageKindCouplingInsert,
                              kStageKindCouplingUpdate}) +
                  std::string(kV36BoardTriggers));
  texts.push_back(std::string(kV37Carry) + statements({epoch::render_oplog_ddl()}) + std::string(kV37Refill) +
                  oplog_indexes_and_triggers());
  return texts;
}

}  // namespace qv::schema
