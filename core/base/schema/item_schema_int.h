// Texts of the items table's indexes and triggers that several migrations create: every rebuild of
// items drops them with the old table and creates them again. Where a trigger changed over time,
// each form that was released has its own constant. An exempt trigger does nothing while
// sync_replay_active holds its row (a trusted write: replay, bootstrap import, moved comments).
#pragma once

#include <string_view>

namespace qv::schema {

inline constexpr std::string_view ITEMS_STAGE_CREATED_INDEX =
    "CREATE INDEX idx_items_stage_created ON items (stage, created_at)";
inline constexpr std::string_view ITEMS_STAGE_UPDATED_INDEX =
    "CREATE INDEX idx_items_stage_updated ON items (stage, updated_at)";
// Unique while positions were integers and then keys made on one device.
inline constexpr std::string_view ITEMS_STAGE_POSITION_UNIQUE_INDEX =
    "CREATE UNIQUE INDEX idx_items_stage_position ON items (stage, position)\n"
    "WHERE archived_at IS NULL AND sealed_at IS NULL AND position IS NOT NULL";
// Not unique once keys merge from several devices: two devices inserting into the same gap compute
// the same key, and readers order by position and then id.
inline constexpr std::string_view ITEMS_STAGE_POSITION_INDEX =
    "CREATE INDEX idx_items_stage_position ON items (stage, position)\n"
    "WHERE archived_at IS NULL AND sealed_at IS NULL AND position IS NOT NULL";

// Every real change of content archives the old text; never exempt, so replayed edits archive too.
inline constexpr std::string_view ITEM_ARCHIVE_ON_EDIT = R"sql(CREATE TRIGGER trg_item_archive_on_edit
BEFORE UPDATE OF content ON items
FOR EACH ROW
WHEN NEW.content <> OLD.content
BEGIN
  INSERT INTO item_revisions (item_id, content, archived_at)
  VALUES (OLD.id, OLD.content, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
END)sql";

inline constexpr std::string_view ITEM_REVISION_IMMUTABLE = R"sql(CREATE TRIGGER trg_item_revision_immutable
BEFORE UPDATE ON item_revisions
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, '历史版本不可修改(item_revisions 只追加)');
END)sql";

inline constexpr std::string_view ITEM_NO_DELETE_LIVE_ORGANIZED = R"sql(CREATE TRIGGER trg_item_no_delete_live_organized
BEFORE DELETE ON items
FOR EACH ROW
WHEN OLD.archived_at IS NULL AND OLD.stage <> 'inbox'
BEGIN
  SELECT RAISE(ABORT, '只有未归类(inbox)灵感可直接硬删:其余请先移入回收站再彻底删除');
END)sql";
inline constexpr std::string_view ITEM_NO_DELETE_LIVE_ORGANIZED_EXEMPT =
    R"sql(CREATE TRIGGER trg_item_no_delete_live_organized
BEFORE DELETE ON items
FOR EACH ROW
WHEN OLD.archived_at IS NULL AND OLD.stage <> 'inbox'
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '只有未归类(inbox)灵感可直接硬删:其余请先移入回收站再彻底删除');
END)sql";

inline constexpr std::string_view ITEM_NO_INSERT_SEALED = R"sql(CREATE TRIGGER trg_item_no_insert_sealed
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.sealed_at IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, '新条目不能直接带归档标记');
END)sql";
inline constexpr std::string_view ITEM_NO_INSERT_SEALED_EXEMPT = R"sql(CREATE TRIGGER trg_item_no_insert_sealed
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.sealed_at IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '新条目不能直接带归档标记');
END)sql";

inline constexpr std::string_view ITEM_SEAL_ONLY_DONE = R"sql(CREATE TRIGGER trg_item_seal_only_done
BEFORE UPDATE OF sealed_at ON items
FOR EACH ROW
WHEN NEW.sealed_at IS NOT NULL AND OLD.sealed_at IS NULL
  AND (OLD.stage <> 'done' OR OLD.archived_at IS NOT NULL)
BEGIN
  SELECT RAISE(ABORT, '只有「已完成」且不在回收站的任务可以归档');
END)sql";
inline constexpr std::string_view ITEM_SEAL_ONLY_DONE_EXEMPT = R"sql(CREATE TRIGGER trg_item_seal_only_done
BEFORE UPDATE OF sealed_at ON items
FOR EACH ROW
WHEN NEW.sealed_at IS NOT NULL AND OLD.sealed_at IS NULL
  AND (OLD.stage <> 'done' OR OLD.archived_at IS NOT NULL)
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '只有「已完成」且不在回收站的任务可以归档');
END)sql";

// A sealed row is frozen in every column; a local update passes only when it unseals the row.
inline constexpr std::string_view ITEM_SEALED_FROZEN = R"sql(CREATE TRIGGER trg_item_sealed_frozen
BEFORE UPDATE ON items
FOR EACH ROW
WHEN OLD.sealed_at IS NOT NULL AND NEW.sealed_at IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, '已归档的成就不可修改:请先取消归档');
END)sql";
inline constexpr std::string_view ITEM_SEALED_FROZEN_EXEMPT = R"sql(CREATE TRIGGER trg_item_sealed_frozen
BEFORE UPDATE ON items
FOR EACH ROW
WHEN OLD.sealed_at IS NOT NULL AND NEW.sealed_at IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '已归档的成就不可修改:请先取消归档');
END)sql";

inline constexpr std::string_view ITEM_SEALED_NO_DELETE = R"sql(CREATE TRIGGER trg_item_sealed_no_delete
BEFORE DELETE ON items
FOR EACH ROW
WHEN OLD.sealed_at IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, '已归档的成就不可删除:先「取消归档」回看板,再走回收站');
END)sql";
inline constexpr std::string_view ITEM_SEALED_NO_DELETE_EXEMPT = R"sql(CREATE TRIGGER trg_item_sealed_no_delete
BEFORE DELETE ON items
FOR EACH ROW
WHEN OLD.sealed_at IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '已归档的成就不可删除:先「取消归档」回看板,再走回收站');
END)sql";

inline constexpr std::string_view ITEM_BORN_STAGE_REQUIRED = R"sql(CREATE TRIGGER trg_item_born_stage_required
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.born_stage IS NULL OR NEW.born_stage <> NEW.stage
BEGIN
  SELECT RAISE(ABORT, '新条目必须如实记录出生态(born_stage = 插入时的 stage)');
END)sql";
inline constexpr std::string_view ITEM_BORN_STAGE_REQUIRED_EXEMPT = R"sql(CREATE TRIGGER trg_item_born_stage_required
BEFORE INSERT ON items
FOR EACH ROW
WHEN (NEW.born_stage IS NULL OR NEW.born_stage <> NEW.stage)
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '新条目必须如实记录出生态(born_stage = 插入时的 stage)');
END)sql";

// Birth fields are history: no path rewrites them, imports included.
inline constexpr std::string_view ITEM_BORN_STAGE_FROZEN = R"sql(CREATE TRIGGER trg_item_born_stage_frozen
BEFORE UPDATE OF born_stage ON items
FOR EACH ROW
WHEN OLD.born_stage IS NOT NEW.born_stage
BEGIN
  SELECT RAISE(ABORT, '出生态是史实,不可修改');
END)sql";

inline constexpr std::string_view ITEM_NO_INSERT_DONE_AT = R"sql(CREATE TRIGGER trg_item_no_insert_done_at
BEFORE INSERT ON items
FOR EACH ROW
WHEN NEW.done_at IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '新条目不能直接带完成时间(done_at 由进入「已完成」时盖)');
END)sql";

// The device_id row is tested for existence on its own: without it the comparison would be NULL and
// let any value pass.
inline constexpr std::string_view ITEM_BORN_DEVICE_REQUIRED = R"sql(CREATE TRIGGER trg_item_born_device_required
BEFORE INSERT ON items
FOR EACH ROW
WHEN (NEW.born_device IS NULL
      OR NOT EXISTS (SELECT 1 FROM sync_meta WHERE key = 'device_id')
      OR NEW.born_device <> (SELECT value FROM sync_meta WHERE key = 'device_id'))
  AND NOT EXISTS (SELECT 1 FROM sync_replay_active)
BEGIN
  SELECT RAISE(ABORT, '新条目必须如实记录出生设备(born_device = 本机 device_id)');
END)sql";

inline constexpr std::string_view ITEM_BORN_DEVICE_FROZEN = R"sql(CREATE TRIGGER trg_item_born_device_frozen
BEFORE UPDATE OF born_device ON items
FOR EACH ROW
WHEN OLD.born_device IS NOT NEW.born_device
BEGIN
  SELECT RAISE(ABORT, '出生设备是史实,不可修改');
END)sql";

}  // namespace qv::schema
