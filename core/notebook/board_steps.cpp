#include "notebook/board_steps_int.h"

#include <fmt/format.h>

#include "notebook/board.h"
#include "base/error.h"
#include "base/db.h"
#include "base/sql.h"
#include "notebook/write_step_int.h"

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
  return step::write(conn,
                     "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) "
                     "VALUES (?1, ?2, NULL, ?3, 'apply_min')",
                     {column_id, op_id, hlc});
}

int64_t execute_column_update(const Conn& conn, ColumnUpdate update, std::string_view column_id,
                              std::string_view value) {
  const std::string_view sql = update == ColumnUpdate::TombstonedAt
                                   ? "UPDATE board_column SET tombstoned_at = ?2 WHERE id = ?1"
                                   : "UPDATE board_column SET position = ?2 WHERE id = ?1";
  return step::write(conn, sql, {column_id, value});
}

std::optional<std::string> column_position(const Conn& conn, std::string_view label,
                                           std::optional<std::string_view> column_id) {
  if (!column_id) return std::nullopt;
  std::optional<std::string> position;
  try {
    position = select_column_position(conn, *column_id);
  } catch (const SqlError& e) {
    throw Error(db::sql_error_text(e));
  }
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
  try {
    return query_int(conn, sql);
  } catch (const SqlError& e) {
    throw Error(db::sql_error_text(e));
  }
}

std::string err_create_column(std::string_view column_id, const SqlError& error) {
  return fmt::format("建列失败({}):{}", column_id, db::sql_error_text(error));
}

std::string err_register_tombstone(std::string_view column_id, const SqlError& error) {
  return fmt::format("登记列墓碑授权失败({}):{}", column_id, db::sql_error_text(error));
}

std::string err_delete_column(std::string_view column_id, const SqlError& error) {
  return fmt::format("删列失败({}):{}", column_id, db::sql_error_text(error));
}

std::string err_rename_column(std::string_view column_id, const SqlError& error) {
  return fmt::format("改列名失败({}):{}", column_id, db::sql_error_text(error));
}

std::string err_reorder_column(std::string_view column_id, const SqlError& error) {
  return fmt::format("列排序写入失败({}):{}", column_id, db::sql_error_text(error));
}

}  // namespace qv::board
