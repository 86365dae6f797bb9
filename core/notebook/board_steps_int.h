// Statement steps of the board column writes and audits, and the texts their failures are shown
// with. A step runs one statement on the caller's connection: it neither begins nor ends a
// transaction, records no operation and decides nothing; the caller checks the counts it returns.
// Failures are the SqlError itself unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fwd.h"

namespace qv::board {

// ---- write steps: each returns the rows changed ----

// A custom column: kind is always 'task' and system always 0.
int64_t insert_column_row(const Conn& conn, std::string_view id, std::string_view title, std::string_view position,
                          std::string_view created_at);
int64_t update_column_title(const Conn& conn, std::string_view id, std::string_view title);
// The register row that authorises the first tombstone of a column (mode 'apply_min', from NULL).
// REQUIRES: the tombstone operation is already in the op log; the column update follows.
int64_t register_column_tombstone(const Conn& conn, std::string_view column_id, std::string_view op_id,
                                  std::string_view hlc);

// The two column fields a column write changes through execute_column_update.
enum class ColumnUpdate {
  TombstonedAt,  // the tombstone operation's stamp (needs the register row)
  Position,      // a new key
};
int64_t execute_column_update(const Conn& conn, ColumnUpdate update, std::string_view column_id,
                              std::string_view value);

// ---- read steps ----

// A neighbour's key when a column is reordered: nothing without an id (the database is not read);
// a column that no longer exists is the Error "{}的列已不存在,已忽略本次排序,请重试" with label
// ("前一个" or "后一个"); any other failure is the Error with the database's text.
std::optional<std::string> column_position(const Conn& conn, std::string_view label,
                                           std::optional<std::string_view> column_id);

// The audit steps run statements their callers build (column_field_winner_sql, column_field_sql,
// counts), prefixed with the schema they audit.
// The winner's value, none when it is NULL; no row is the SqlError NoRow.
std::optional<std::string> audit_distinct_query(const Conn& conn, std::string_view sql, std::string_view column_id,
                                                std::string_view field);
// The field's value; no row is the SqlError NoRow.
std::string audit_value_query(const Conn& conn, std::string_view sql, std::string_view column_id);
// One COUNT(*); a failure is the Error with the database's text.
int64_t audit_count_query(const Conn& conn, std::string_view sql);

// ---- contexts of failed column writes ----

// The context a failed column write is shown in ("建列失败({id})", then ":" and the database's
// text: db::in_step).
enum class ColumnWrite { Create, RegisterTombstone, Delete, Rename, Reorder };
std::string column_write_context(ColumnWrite write, std::string_view column_id);

}  // namespace qv::board
