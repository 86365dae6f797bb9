// Stand-in for the program's schema until its migrations exist: the oplog and sync_meta tables in
// their final shape (vocabulary CHECK, generated origin, unique indexes, immutability triggers).
#pragma once

#include "db.h"

namespace qv::test {

// origin is cut from hlc starting at its 24th character and computed on read, so an insert leaves
// it out. The unique index on (origin, origin_seq) lets two origins both use sequence 1 but
// rejects a second 1 from the same origin. The triggers abort updates and deletes on oplog and on
// the device_id row of sync_meta, so a test has to insert those rows with their final values.
inline constexpr std::string_view kOplogFixtureDdl = R"(
CREATE TABLE oplog (
  op_id TEXT NOT NULL PRIMARY KEY,
  hlc TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL CHECK (json_valid(payload)),
  origin_seq INTEGER NOT NULL CHECK (origin_seq >= 1),
  origin TEXT GENERATED ALWAYS AS (substr(hlc, 24)) VIRTUAL,
  CHECK ((entity IN ('item', 'topic') AND kind IN ('create', 'set_field', 'tombstone'))
      OR (entity = 'link' AND kind IN ('link_add', 'link_remove'))
      OR (entity = 'image' AND kind IN ('image_add', 'image_tombstone'))
      OR (entity IN ('space', 'device') AND kind = 'set_field')
      OR (entity = 'comment' AND kind IN ('create', 'tombstone'))
      OR (entity = 'board_column' AND kind IN ('create', 'set_field', 'tombstone')))
);
CREATE UNIQUE INDEX idx_oplog_hlc ON oplog(hlc);
CREATE INDEX idx_oplog_entity ON oplog(entity, entity_id);
CREATE UNIQUE INDEX idx_oplog_origin_seq ON oplog(origin, origin_seq);
CREATE TRIGGER trg_oplog_immutable BEFORE UPDATE ON oplog BEGIN SELECT RAISE(ABORT, 'op 是史实,不可改写'); END;
CREATE TRIGGER trg_oplog_no_delete BEFORE DELETE ON oplog BEGIN SELECT RAISE(ABORT, 'op 是史实,不可删除'); END;
CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TRIGGER trg_sync_meta_device_id_frozen BEFORE UPDATE ON sync_meta WHEN OLD.key = 'device_id'
BEGIN SELECT RAISE(ABORT, '设备身份不可改写'); END;
CREATE TRIGGER trg_sync_meta_device_id_no_delete BEFORE DELETE ON sync_meta WHEN OLD.key = 'device_id'
BEGIN SELECT RAISE(ABORT, '设备身份不可删除'); END;
)";

inline Conn open_oplog_fixture(const std::filesystem::path& path) {
  // A single entry brings in both tables, their indexes and triggers in one step. The array is
  // static, so it is built once and outlives the call.
  static const db::Migration table[] = {{29, db::ForeignKeys::Enforced, kOplogFixtureDdl}};
  return db::open(path, table);
}

}  // namespace qv::test
