/*
 * Writes the effect of column operations on board_column, inside the transaction apply_remote_op
 * opened and after the op has gone into the log. Each arm first tests the stored state and then
 * either returns an outcome, which keeps the log row, or throws, which rolls it back. Creates
 * insert a row, field writes go through the per-field winner test, and tombstones only mark the
 * row.
 */
#include "replay/replay_columns.h"

#include <fmt/format.h>

#include "oplog/remote_op.h"
#include "replay/replay_registers.h"
#include "replay/replay_steps_int.h"
#include "replay/replay_typed_op.h"

namespace qv::replay {

using Kind = ApplyOutcome::Kind;

std::optional<ColumnSystemTombstone> select_column_system_tombstone(const Conn& conn, std::string_view column_id) {
  return query_row_opt(conn, "SELECT system, tombstoned_at FROM board_column WHERE id = ?1", {column_id},
                       [](const Row& r) { return ColumnSystemTombstone{r.integer(0) == 1, r.text_or_null(1)}; });
}

ApplyOutcome apply_column_create(const Conn& conn, const RemoteOp& op, const ColumnCreate& column) {
  const std::string& id = op.entity_id;
  // The tombstone test comes before the duplicate test because a column's row stays after its
  // tombstone; in the other order a create for such a column would be refused instead of recorded.
  if (is_tombstoned(conn, "board_column", id)) return ApplyOutcome::of(Kind::Tombstoned);
  if (row_exists(conn, "board_column", id))
    throw_invalid(fmt::format("回放异常:board_column {} 的 create 撞上已存在的行", id));
  guarded_write(fmt::format("回放 board_column create 失败({})", id), [&] {
    exec(conn,
         "INSERT INTO board_column (id, title, kind, system, position, created_at) VALUES (?1, ?2, ?3, 0, ?4, ?5)",
         {id, column.title, column.kind, column.position, column.created_at});
  });
  return ApplyOutcome::of(Kind::Applied);
}

ApplyOutcome apply_column_set_field(const Conn& conn, const RemoteOp& op, const ColumnSetField& set) {
  const std::string& id = op.entity_id;
  if (!row_exists(conn, "board_column", id))
    throw_dependency(fmt::format("回放依赖未到:board_column {} 的 set_field 先于 create(引擎挂起重试,§5.3)", id));
  const std::string& field = set.field;
  // A losing write still returns normally, so its op stays in the log and only the row keeps the
  // newer value.
  if (!field_winner(conn, "board_column", id, field, op.hlc)) return ApplyOutcome::of(Kind::Superseded);
  guarded_write(fmt::format("回放 board_column set_field {} 失败({})", field, id), [&] {
    // SQL cannot bind a column name, so the field goes into the statement text while the value and
    // id are bound.
    exec(conn, fmt::format("UPDATE board_column SET {} = ?1 WHERE id = ?2", field), {to_param(set.value), id});
  });
  return ApplyOutcome::of(Kind::Applied);
}

ApplyOutcome apply_column_tombstone(const Conn& conn, const RemoteOp& op) {
  const std::string& id = op.entity_id;
  auto column = storage_read([&] { return select_column_system_tombstone(conn, id); });
  if (!column)
    throw_dependency(fmt::format("回放依赖未到:board_column {} 的 tombstone 先于 create(引擎挂起重试,§5.3)", id));
  if (column->system)
    throw_invalid(fmt::format("回放异常:board_column {} 是系统列却收到 tombstone(库损坏?系统列不可删)", id));
  // Byte order is stamp order; the smallest tombstone stamp wins on every device.
  if (column->tombstoned_at && *column->tombstoned_at <= op.hlc) return ApplyOutcome::of(Kind::Superseded);
  // This row has to be in place before the UPDATE below, whose change of the marker it authorises.
  // from_hlc is the marker being replaced, null for the first tombstone, and to_hlc is the exact
  // stamp the UPDATE writes.
  guarded_write(fmt::format("登记列墓碑授权失败({})", id), [&] {
    exec(conn,
         "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) "
         "VALUES (?1, ?2, ?3, ?4, 'apply_min')",
         {id, op.op_id, column->tombstoned_at, op.hlc});
  });
  guarded_write(fmt::format("回放 board_column tombstone 失败({})", id), [&] {
    exec(conn, "UPDATE board_column SET tombstoned_at = ?1 WHERE id = ?2", {op.hlc, id});
  });
  return ApplyOutcome::of(Kind::Applied);
}

}  // namespace qv::replay
