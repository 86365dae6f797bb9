// The op log's schema texts, kept in one place because two writers create the op log: the last
// migration and compaction (which drops the log and creates it again). Both must produce the same
// sqlite_schema rows, so both execute these texts and nothing else.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qv::epoch {

// The CREATE TABLE statement of the op log with "{name}" where the table name stands (once).
// It begins "CREATE TABLE {name}" with no leading comment, because SQLite stores a table's text from
// its name on, prefixed with "CREATE TABLE "; the comments inside the statement are stored as written.
inline constexpr std::string_view OPLOG_TABLE_DDL = R"sql(CREATE TABLE {name} (
  op_id TEXT NOT NULL PRIMARY KEY,
  hlc TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL CHECK (json_valid(payload)),
  -- the origin device's own running number: 1, 2, 3, ... without gaps
  origin_seq INTEGER NOT NULL CHECK (origin_seq >= 1),
  -- the origin device, read from the stamp after its wall-clock and counter parts; never stored
  origin TEXT GENERATED ALWAYS AS (substr(hlc, 24)) VIRTUAL,
  CHECK (
    (entity IN ('item', 'topic') AND kind IN ('create', 'set_field', 'tombstone'))
    OR (entity = 'link' AND kind IN ('link_add', 'link_remove'))
    OR (entity = 'image' AND kind IN ('image_add', 'image_tombstone'))
    OR (entity = 'space' AND kind = 'set_field')
    OR (entity = 'device' AND kind = 'set_field')
    OR (entity = 'comment' AND kind IN ('create', 'tombstone'))
    OR (entity = 'board_column' AND kind IN ('create', 'set_field', 'tombstone'))
  )
))sql";

// OPLOG_TABLE_DDL with "oplog" put in for "{name}".
std::string render_oplog_ddl();

// The op log's indexes, in the order they are created: one stamp per operation, an object's history,
// and the backstop of the per-origin numbering.
inline constexpr std::array<std::string_view, 3> OPLOG_INDEX_DDL = {
    "CREATE UNIQUE INDEX idx_oplog_hlc ON oplog (hlc)",
    "CREATE INDEX idx_oplog_entity ON oplog (entity, entity_id)",
    "CREATE UNIQUE INDEX idx_oplog_origin_seq ON oplog (origin, origin_seq)",
};

// The op log is append-only: both triggers are unconditional and ignore the trusted-write flag.
inline constexpr std::array<std::string_view, 2> OPLOG_TRIGGER_DDL = {
    R"sql(CREATE TRIGGER trg_oplog_immutable
BEFORE UPDATE ON oplog
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'op 是史实,不可改写');
END)sql",
    R"sql(CREATE TRIGGER trg_oplog_no_delete
BEFORE DELETE ON oplog
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'op 是史实,不可删除');
END)sql",
};

// The freeze of this device's identity. Compaction drops it, gives the space a new device id and
// creates it again with this same text.
inline constexpr std::string_view SYNC_META_DEVICE_ID_FROZEN_DDL = R"sql(CREATE TRIGGER trg_sync_meta_device_id_frozen
BEFORE UPDATE ON sync_meta
FOR EACH ROW
WHEN OLD.key = 'device_id'
BEGIN
  SELECT RAISE(ABORT, '设备身份不可改写');
END)sql";

}  // namespace qv::epoch
