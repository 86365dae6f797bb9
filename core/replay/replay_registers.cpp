/*
 * Writes creates, field changes and deletions of items, topics, comments and profiles into their
 * tables, judging them against the log. A create or field change of an entity that can be deleted
 * asks for tombstones before it looks for the rows it depends on. A field change finally asks
 * field_winner whether a newer stamp has already written the field. The op under way is itself in
 * the log, so counts and maxima include it.
 */
#include "replay/replay_registers.h"

#include <fmt/format.h>

#include "oplog/remote_op.h"
#include "replay/replay_steps_int.h"
#include "replay/replay_typed_op.h"

namespace qv::replay {

bool row_exists(const Conn& conn, std::string_view table, std::string_view id) {
  return storage_read([&] { return query_exists(conn, fmt::format("SELECT 1 FROM {} WHERE id = ?1", table), {id}); });
}

bool is_tombstoned(const Conn& conn, std::string_view entity, std::string_view entity_id) {
  // Pictures are deleted by a kind of their own, so asking for a plain tombstone would miss it.
  std::string_view kind = entity == "image" ? "image_tombstone" : "tombstone";
  return storage_read([&] {
    return query_exists(conn, "SELECT 1 FROM oplog WHERE entity = ?1 AND entity_id = ?2 AND kind = ?3 LIMIT 1",
                        {entity, entity_id, kind});
  });
}

std::optional<std::string> select_field_max_hlc(const Conn& conn, std::string_view entity, std::string_view entity_id,
                                                std::string_view field) {
  // MAX over no matching op still yields one row, holding NULL. A create counts for every field,
  // even one its payload does not carry, so a set_field stamped before the create loses.
  return storage_read([&] {
    return query_row(conn,
                     "SELECT MAX(hlc) FROM oplog WHERE entity = ?1 AND entity_id = ?2 AND (kind = 'create' OR "
                     "(kind = 'set_field' AND json_extract(payload, '$.field') = ?3))",
                     {entity, entity_id, field}, [](const Row& r) { return r.text_or_null(0); });
  });
}

bool field_winner(const Conn& conn, std::string_view entity, std::string_view entity_id, std::string_view field,
                  std::string_view hlc) {
  auto newest = select_field_max_hlc(conn, entity, entity_id, field);
  // With stamps A < B < C in the log, B's op arriving last still finds C as the maximum and is
  // superseded.
  return newest && *newest == hlc;
}

void require_column(const Conn& conn, std::string_view column_id, std::string_view label, std::string_view item_id) {
  if (!row_exists(conn, "board_column", column_id))
    throw_dependency(fmt::format("回放依赖未到:item {} 的 {} 指向本机还没有的看板列 {}(引擎挂起重试,§4.2)", item_id,
                                 label, column_id));
}

namespace {
using Kind = ApplyOutcome::Kind;
}

ApplyOutcome apply_item_create(const Conn& conn, const RemoteOp& op, const ItemCreate& item) {
  const std::string& id = op.entity_id;
  // A create that arrives after its tombstone must not bring the row back.
  if (is_tombstoned(conn, "item", id)) return ApplyOutcome::of(Kind::Tombstoned);
  if (row_exists(conn, "items", id)) throw_invalid(fmt::format("回放异常:item {} 的 create 撞上已存在的行", id));
  require_column(conn, item.stage, "create.stage", id);
  guarded_write(fmt::format("回放 item create 失败({})", id), [&] {
    // ?4 fills both created_at and updated_at. A set_field throws while there is no row, so none
    // can have landed yet and the values go in without asking field_winner.
    exec(conn,
         "INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, due_on, priority, position, "
         "sealed_at, born_stage, born_device) VALUES (?1, ?2, ?3, ?4, ?4, NULL, ?5, ?6, ?7, NULL, ?8, ?9)",
         {id, item.content, item.stage, item.created_at, item.due_on, item.priority, item.position, item.born_stage,
          item.born_device});
  });
  return ApplyOutcome::of(Kind::Applied);
}

ApplyOutcome apply_topic_create(const Conn& conn, const RemoteOp& op, const TopicCreate& topic) {
  const std::string& id = op.entity_id;
  if (is_tombstoned(conn, "topic", id)) return ApplyOutcome::of(Kind::Tombstoned);
  if (row_exists(conn, "topics", id)) throw_invalid(fmt::format("回放异常:topic {} 的 create 撞上已存在的行", id));
  guarded_write(fmt::format("回放 topic create 失败({})", id), [&] {
    exec(conn, "INSERT INTO topics (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
         {id, topic.title, topic.created_at});
  });
  return ApplyOutcome::of(Kind::Applied);
}

ApplyOutcome apply_comment_create(const Conn& conn, const RemoteOp& op, const CommentCreate& comment) {
  const std::string& id = op.entity_id;
  const std::string& item_id = comment.item_id;
  // This op is already logged, so 1 means itself alone and 2 means an earlier create. Counting the
  // log, and doing so before the tombstone checks, also refuses a repeat after the comment was
  // deleted.
  int64_t creates = storage_read([&] {
    return query_int(conn, "SELECT COUNT(*) FROM oplog WHERE entity = 'comment' AND entity_id = ?1 AND kind = 'create'",
                     {id});
  });
  if (creates != 1) throw_invalid(fmt::format("回放异常:comment {} 已有 create,重复的 create 拒收", id));
  if (is_tombstoned(conn, "comment", id)) return ApplyOutcome::of(Kind::Tombstoned);
  // A deleted host will not come back, so the comment is given up here; only a host without a
  // tombstone is worth waiting for below.
  if (is_tombstoned(conn, "item", item_id)) return ApplyOutcome::of(Kind::HostTombstoned);
  if (!row_exists(conn, "items", item_id))
    throw_dependency(
        fmt::format("回放依赖未到:comment {} 的宿主 item {} 行缺失且无 tombstone(引擎挂起重试,§5.3)", id, item_id));
  if (row_exists(conn, "item_comment", id))
    throw_invalid(fmt::format("回放异常:comment {} 的 create 撞上已存在的行", id));
  guarded_write(fmt::format("回放 comment create 失败({})", id), [&] {
    exec(conn, "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES (?1, ?2, ?3, ?4, ?5)",
         {id, item_id, comment.content, comment.created_at, comment.born_device});
  });
  return ApplyOutcome::of(Kind::Applied);
}

namespace {

// The common steps of the item and topic set_field arms.
struct EntityRegister {
  std::string_view entity, table;
};

ApplyOutcome apply_entity_set_field(const Conn& conn, const RemoteOp& op, const EntityRegister& reg,
                                    const std::string& field, const FieldValue& value) {
  const std::string& id = op.entity_id;
  // The deleted row is gone, so asking for the row first would make the op wait for a create that
  // can no longer insert it.
  if (is_tombstoned(conn, reg.entity, id)) return ApplyOutcome::of(Kind::Tombstoned);
  if (!row_exists(conn, reg.table, id))
    throw_dependency(fmt::format("回放依赖未到:{} {} 的 set_field 先于 create(引擎挂起重试,§5.3)", reg.entity, id));
  // Asked before field_winner, so even a stage change that would lose waits for its column.
  // std::get holds because item_stage gives a text.
  if (reg.entity == "item" && field == "stage")
    require_column(conn, std::get<std::string>(value), "set_field{stage}", id);
  if (!field_winner(conn, reg.entity, id, field, op.hlc)) return ApplyOutcome::of(Kind::Superseded);
  // The field is spliced in only because the shape check limited it to the register's whitelist.
  std::string sql = reg.entity == "item"
                        ? fmt::format("UPDATE items SET {} = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                                      "WHERE id = ?2",
                                      field)
                        : fmt::format("UPDATE topics SET {} = ?1 WHERE id = ?2", field);
  // Any item change also sets updated_at to this device's time of replay; a topic's updated_at is
  // a register of its own and is left alone unless it is the field being set.
  guarded_write(fmt::format("回放 {} set_field {} 失败({})", reg.entity, field, id),
                [&] { exec(conn, sql, {to_param(value), id}); });
  return ApplyOutcome::of(Kind::Applied);
}

// The profile registers have no create and no tombstone; their value is a text or NULL.
ApplyOutcome apply_profile_set_field(const Conn& conn, const RemoteOp& op, std::string_view entity,
                                     std::string_view upsert, bool bind_entity_id, const std::string& field,
                                     const FieldValue& value) {
  if (!field_winner(conn, entity, op.entity_id, field, op.hlc)) return ApplyOutcome::of(Kind::Superseded);
  // The order must match the upsert's placeholders: for a device the id is ?1 and the value ?2,
  // for the space the value is ?1.
  Params params = bind_entity_id ? Params{op.entity_id, to_param(value)} : Params{to_param(value)};
  guarded_write(fmt::format("回放 {} set_field 失败", entity), [&] { exec(conn, upsert, params); });
  return ApplyOutcome::of(Kind::Applied);
}

}  // namespace

ApplyOutcome apply_item_set_field(const Conn& conn, const RemoteOp& op, const ItemSetField& set) {
  return apply_entity_set_field(conn, op, {"item", "items"}, set.field, set.value);
}

ApplyOutcome apply_topic_set_field(const Conn& conn, const RemoteOp& op, const TopicSetField& set) {
  return apply_entity_set_field(conn, op, {"topic", "topics"}, set.field, set.value);
}

// The row's key is the constant 'profile', so entity_id is not bound; check_space_set_field has
// already required that very id.
ApplyOutcome apply_space_set_field(const Conn& conn, const RemoteOp& op, const SpaceSetField& set) {
  return apply_profile_set_field(
      conn, op, "space",
      "INSERT INTO space_profile (key, name) VALUES ('profile', ?1) ON CONFLICT(key) DO UPDATE SET name = excluded.name",
      false, set.field, set.value);
}

ApplyOutcome apply_device_set_field(const Conn& conn, const RemoteOp& op, const DeviceSetField& set) {
  return apply_profile_set_field(conn, op, "device",
                                 "INSERT INTO device_profile (device_id, alias) VALUES (?1, ?2) "
                                 "ON CONFLICT(device_id) DO UPDATE SET alias = excluded.alias",
                                 true, set.field, set.value);
}

// When the tombstone arrives before the create, this deletes nothing, and the later create finds
// the tombstone in the log.
ApplyOutcome apply_entity_tombstone(const Conn& conn, std::string_view table, std::string_view entity_id) {
  guarded_write(fmt::format("回放 tombstone 失败({} {})", table, entity_id),
                [&] { exec(conn, fmt::format("DELETE FROM {} WHERE id = ?1", table), {entity_id}); });
  return ApplyOutcome::of(Kind::Applied);
}

}  // namespace qv::replay
