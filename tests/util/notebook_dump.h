// A text dump of a notebook's tables, for tests that compare two replicas row by row.
#pragma once

#include <sqlite3.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "base/sql.h"

namespace qv::test {

// The rows of every query in turn, each value followed by "|", each row by a line break, each
// query by "--". A NULL is shown as NULL.
inline std::string dump_rows(const Conn& conn, const std::vector<std::string>& queries) {
  std::string out;
  for (const std::string& sql : queries) {
    Stmt stmt(conn, sql);
    while (stmt.step()) {
      for (int i = 0; i < stmt.row().column_count(); ++i) {
        const char* v = reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), i));
        out += v ? v : "NULL";
        out += '|';
      }
      out += '\n';
    }
    out += "--\n";
  }
  return out;
}

// The notebook tables without what is per device by design (revisions, updated_at), followed by
// the caller's own queries (pictures, the op log).
inline std::string dump_notebook(const Conn& conn, std::initializer_list<std::string_view> more = {}) {
  std::vector<std::string> queries = {
      "SELECT id, content, stage, created_at, archived_at, due_on, priority, position, sealed_at, born_stage, "
      "born_device, done_at FROM items ORDER BY id",
      "SELECT * FROM topics ORDER BY id",
      "SELECT * FROM item_topic ORDER BY item_id, topic_id",
      "SELECT * FROM board_column ORDER BY id",
      "SELECT * FROM item_comment ORDER BY id",
      "SELECT * FROM space_profile",
      "SELECT * FROM device_profile ORDER BY device_id",
  };
  for (std::string_view sql : more) queries.emplace_back(sql);
  return dump_rows(conn, queries);
}

}  // namespace qv::test
