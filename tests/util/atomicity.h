// The atomicity check of every refusal test: a refused call leaves the space database exactly as it
// was, rows and op log alike, and no transaction open.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sql.h"

namespace qv::test {

// A digest of every row of every table, by table name, and the op log's row count.
struct DbState {
  std::map<std::string, size_t> table_hashes;
  int64_t oplog_count = 0;
  bool operator==(const DbState&) const = default;
};

// Rows are rendered cell by cell (storage class and bytes) and sorted, so the digest does not
// depend on scan order.
inline size_t table_hash(const Conn& conn, const std::string& table) {
  Stmt stmt(conn, "SELECT * FROM \"" + table + "\"");
  stmt.bind({});
  std::vector<std::string> rows;
  while (stmt.step()) {
    sqlite3_stmt* raw = stmt.raw();
    std::string row;
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      row += std::to_string(sqlite3_column_type(raw, i));
      const void* data = sqlite3_column_blob(raw, i);
      int size = sqlite3_column_bytes(raw, i);
      row += std::to_string(size) + ':';
      if (data) row.append(static_cast<const char*>(data), static_cast<size_t>(size));
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  std::string all;
  for (const std::string& row : rows) all += std::to_string(row.size()) + '|' + row;
  return std::hash<std::string>{}(all);
}

inline DbState db_state(const Conn& conn) {
  DbState state;
  std::vector<std::string> tables =
      query_rows(conn, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {},
                 [](const Row& r) { return r.text(0); });
  for (const std::string& table : tables) state.table_hashes[table] = table_hash(conn, table);
  state.oplog_count = query_int(conn, "SELECT COUNT(*) FROM oplog");
  return state;
}

// Runs body, which must throw qv::Error; returns its text. Adds a test failure when body threw
// nothing, when any table's rows or the op log count changed, or when a transaction stayed open.
inline std::string refused_unchanged(const Conn& conn, const std::function<void()>& body) {
  const DbState before = db_state(conn);
  std::string text;
  try {
    body();
    ADD_FAILURE() << "expected a refusal";
  } catch (const Error& e) {
    text = e.what();
  }
  EXPECT_FALSE(conn.in_transaction()) << text;
  const DbState after = db_state(conn);
  EXPECT_EQ(after.oplog_count, before.oplog_count) << text;
  for (const auto& [table, hash] : before.table_hashes)
    EXPECT_EQ(after.table_hashes.at(table), hash) << "table " << table << " changed after: " << text;
  return text;
}

// The op log's rows in stamp order from the given 0-based index on, as (entity, entity_id, kind,
// payload text): what a successful call recorded.
struct LoggedOp {
  std::string entity, entity_id, kind, payload;
  bool operator==(const LoggedOp&) const = default;
  // "entity kind" and, for a set_field, " field": "item set_field stage".
  std::string brief() const {
    std::string out = entity + " " + kind;
    if (kind == "set_field") out += " " + nlohmann::json::parse(payload).at("field").get<std::string>();
    return out;
  }
  friend std::ostream& operator<<(std::ostream& out, const LoggedOp& op) {
    return out << op.entity << " " << op.entity_id << " " << op.kind << " " << op.payload;
  }
};

inline std::vector<LoggedOp> ops_from(const Conn& conn, int64_t first) {
  return query_rows(conn, "SELECT entity, entity_id, kind, payload FROM oplog ORDER BY hlc LIMIT -1 OFFSET ?1",
                    {first}, [](const Row& r) { return LoggedOp{r.text(0), r.text(1), r.text(2), r.text(3)}; });
}

inline std::vector<std::string> briefs_from(const Conn& conn, int64_t first) {
  std::vector<std::string> out;
  for (const LoggedOp& op : ops_from(conn, first)) out.push_back(op.brief());
  return out;
}

inline int64_t op_count(const Conn& conn) { return query_int(conn, "SELECT COUNT(*) FROM oplog"); }

}  // namespace qv::test
