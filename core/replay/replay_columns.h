// Replay of board columns.
//
// A column replicates like a topic (a create with its birth snapshot; title and position are
// last-writer-wins registers), but its row is never removed: a tombstone sets tombstoned_at to the
// stamp of the tombstone op, and of several tombstones the smallest stamp wins. The marker may only
// change through a row of sync_board_column_tombstone_apply naming the authorising op, which the
// table's triggers check and consume.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "replay/replay.h"

namespace qv::replay {

struct ColumnCreate;
struct ColumnSetField;

ApplyOutcome apply_column_create(const Conn& conn, const RemoteOp& op, const ColumnCreate& column);
// No tombstone test: a tombstoned column still takes renames and moves.
ApplyOutcome apply_column_set_field(const Conn& conn, const RemoteOp& op, const ColumnSetField& set);
// Superseded when the stored marker is already smaller than or equal to the op's stamp.
ApplyOutcome apply_column_tombstone(const Conn& conn, const RemoteOp& op);

struct ColumnSystemTombstone {
  bool system = false;
  std::optional<std::string> tombstoned_at;
};
// The column's system flag and marker; nothing when the column has no row. Throws SqlError.
std::optional<ColumnSystemTombstone> select_column_system_tombstone(const Conn& conn, std::string_view column_id);

}  // namespace qv::replay
