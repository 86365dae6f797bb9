/*
 * Binds the values of a column write or an audit to a single SQL statement and hands the row count
 * or the value read straight back. The writes all go through step::write. The reads differ in how
 * a database failure surfaces: the position read and the count pass through with_storage_text,
 * while the two value queries let the statement's own exception through.
 */
#include "notebook/board_steps_int.h"

#include <fmt/format.h>

#include "notebook/board.h"
#include "base/error.h"
#include "base/db.h"
#include "base/sql.h"
#include "notebook/write_frame.h"
#include "notebook/write_step.h"

namespace qv::board {

int64_t insert_column_row(const Conn& conn, std::string_view id, std::string_view title, std::string_view position,
                          std::string_view created_at) {
  return step::write(conn,
                     "INSERT INTO board_column (id, title, kind, system, position, created_at) "
                     "VALUES (?1, ?2, 'task', 0, ?3, ?4)",
                     {id, title, position, created_at});
}

int64_t update_column_title(const Conn& conn, std::string_view id, std::string_view title) {
  return step::write(conn, "UPDATE board_column SET title = ?2 WHERE id = ?1", {id, title});
}

int64_t register_column_tombstone(const Conn& conn, std::string_view column_id, std::string_view op_id,
                                  std::string_view hlc) {
  // Takes the same stamp that the TombstonedAt update writes next, so to_hlc and the column's
  // tombstoned_at agree.
  return step::write(conn,
                     "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) "
                     "VALUES (?1, ?2, NULL, ?3, 'apply_min')",
                     {column_id, op_id, hlc});
}

int64_t execute_column_update(const Conn& conn, ColumnUpdate update, std::string_view column_id,
                              std::string_view value) {
  // Both statements number the id ?1 and the value ?2, so one bind list serves either.
  const std::string_view sql = update == ColumnUpdate::TombstonedAt
                                   ? "UPDATE board_column SET tombstoned_at = ?2 WHERE id = ?1"
                                   : "UPDATE board_column SET position = ?2 WHERE id = ?1";
  return step::write(conn, sql, {column_id, value});
}

std::optional<std::string> column_position(const Conn& conn, std::string_view label,
                                           std::optional<std::string_view> column_id) {
  if (!column_id) return std::nullopt;
  std::optional<std::string> position;
  // The row check sits after the wrapped read, so a vanished column gets the label's text and a
  // database failure keeps its own. An empty result therefore means only that no neighbour id was
  // given.
  position = with_storage_text([&] { return select_column_position(conn, *column_id); });
  if (!position) throw Error(fmt::format("{}的列已不存在,已忽略本次排序,请重试", label));
  return position;
}

std::optional<std::string> audit_distinct_query(const Conn& conn, std::string_view sql, std::string_view column_id,
                                                std::string_view field) {
  return query_row(conn, sql, {column_id, field}, [](const Row& r) { return r.text_or_null(0); });
}

std::string audit_value_query(const Conn& conn, std::string_view sql, std::string_view column_id) {
  return query_row(conn, sql, {column_id}, [](const Row& r) { return r.text(0); });
}

int64_t audit_count_query(const Conn& conn, std::string_view sql) {
  // Nothing is bound here, so the schema and every constant must already be part of sql.
  return with_storage_text([&] { return query_int(conn, sql); });
}

std::string column_write_context(ColumnWrite write, std::string_view column_id) {
  std::string_view action;
  switch (write) {
    case ColumnWrite::Create: action = "建列失败"; break;
    case ColumnWrite::RegisterTombstone: action = "登记列墓碑授权失败"; break;
    case ColumnWrite::Delete: action = "删列失败"; break;
    case ColumnWrite::Rename: action = "改列名失败"; break;
    case ColumnWrite::Reorder: action = "列排序写入失败"; break;
  }
  // Delete with the id c1 gives "删列失败(c1)".
  return fmt::format("{}({})", action, column_id);
}

}  // namespace qv::board
