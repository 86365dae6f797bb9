#include "backup/stripped_copy.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <vector>

#include "backup/snapshot_strip.h"
#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"

namespace qv::backup::engine {
namespace {

// Objects only SQLite recreates: a virtual table (rootpage 0) and the internal tables other than
// sqlite_sequence, which CREATE TABLE refuses to make (the statistics of ANALYZE).
constexpr std::string_view kUnplainObject =
    "type = 'table' AND (rootpage = 0 OR (name LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> 'sqlite_sequence'))";

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::vector<std::string> texts(const Conn& conn, std::string_view sql) {
  return query_rows(conn, sql, {}, [](const Row& r) { return r.text(0); });
}

// The columns a row of the table stores, as a list for INSERT and SELECT: every column but the
// generated ones, and the rowid of a rowid table, so that rowids stay what they are.
std::string stored_columns(const Conn& copy, const std::string& table) {
  const bool rowid =
      !query_exists(copy, "SELECT 1 FROM pragma_table_list WHERE schema = 'live' AND name = ?1 AND wr = 1", {table});
  std::string list = rowid ? "rowid" : "";
  for (const std::string& column : query_rows(copy, "SELECT name FROM pragma_table_xinfo(?1, 'live') WHERE hidden = 0",
                                              {table}, [](const Row& r) { return r.text(0); }))
    list += (list.empty() ? "" : ", ") + quoted_name(column);
  return list;
}

// The copy follows VACUUM: the tables, then the indexes, so that each table's pages come out where
// VACUUM puts them; then the rows, table by table in the order the tables were created, by SQLite's
// bulk transfer (INSERT INTO ... SELECT * between tables of one definition copies the stored
// records and each index in key order: no CHECK, trigger or foreign key runs); then the views and
// triggers, which hold no rows; last the header values VACUUM carries over.
//
// Outside VACUUM that transfer cannot be prepared for a table with generated columns and an index
// (SQLite prepares the row-by-row form beside it, which counts the generated columns as values).
// Such a table (the op log) is copied row by row with its stored columns, and its own indexes are
// made after its rows, so that each is built in one sorted pass as the transfer builds the others.
void copy_in_one_transaction(const Conn& copy) {
  Transaction tx(copy, Transaction::Mode::Deferred);
  // The first read of the live database starts its read transaction: everything below sees the
  // one state of the database that was current then.
  if (query_exists(copy, fmt::format("SELECT 1 FROM live.sqlite_schema WHERE {}", kUnplainObject)))
    throw Error("库里有只有 SQLite 自己能重建的对象(虚表或统计表)");
  const std::string generated =
      "(SELECT t.name FROM live.sqlite_schema t, pragma_table_xinfo(t.name, 'live') c "
      "WHERE t.type = 'table' AND c.hidden IN (2, 3))";
  const std::string objects = "FROM live.sqlite_schema WHERE sql IS NOT NULL AND ";
  // sqlite_sequence is made by SQLite with the first AUTOINCREMENT table; its rows come last.
  for (const std::string& sql :
       texts(copy, "SELECT sql " + objects + "type = 'table' AND name <> 'sqlite_sequence' ORDER BY rowid"))
    exec_batch(copy, sql);
  for (const std::string& sql :
       texts(copy, "SELECT sql " + objects + "type = 'index' AND tbl_name NOT IN " + generated + " ORDER BY rowid"))
    exec_batch(copy, sql);
  for (const auto& [table, row_by_row] : query_rows(
           copy,
           "SELECT name, name IN " + generated +
               " FROM main.sqlite_schema WHERE type = 'table' AND rootpage > 0 AND name NOT IN (?1, 'sqlite_sequence') "
               "ORDER BY rowid",
           {sync::boot::kDerivedTable}, [](const Row& r) { return std::pair{r.text(0), r.boolean(1)}; })) {
    const std::string name = quoted_name(table);
    if (!row_by_row) {
      exec(copy, fmt::format("INSERT INTO main.{0} SELECT * FROM live.{0}", name));
      continue;
    }
    const std::string columns = stored_columns(copy, table);
    exec(copy, fmt::format("INSERT INTO main.{0} ({1}) SELECT {1} FROM live.{0}", name, columns));
    for (const std::string& sql :
         query_rows(copy, "SELECT sql " + objects + "type = 'index' AND tbl_name = ?1 ORDER BY rowid", {table},
                    [](const Row& r) { return r.text(0); }))
      exec_batch(copy, sql);
  }
  // Copying an AUTOINCREMENT table has set its counter from the rows copied; the live counters
  // (which deleted rows may have left higher) replace them.
  if (query_exists(copy, "SELECT 1 FROM main.sqlite_schema WHERE name = 'sqlite_sequence'"))
    exec_batch(copy,
               "DELETE FROM main.sqlite_sequence; INSERT INTO main.sqlite_sequence SELECT * FROM live.sqlite_sequence");
  for (const std::string& sql : texts(copy, "SELECT sql " + objects + "type IN ('view', 'trigger') ORDER BY rowid"))
    exec_batch(copy, sql);
  for (const char* value : {"user_version", "application_id"})
    exec(copy, fmt::format("PRAGMA main.{} = {}", value, pragma_int(copy, "live", value)));
  tx.commit();
}

}  // namespace

bool holds_only_plain_objects(const Conn& live) {
  return !query_exists(live, fmt::format("SELECT 1 FROM sqlite_schema WHERE {}", kUnplainObject));
}

std::optional<std::string> write_stripped_snapshot(const platform::Path& live_path, const platform::Path& snapshot_path) {
  // Created empty and 0600 here: the copy's connection opens it without CREATE, and so its
  // ATTACH of the live database cannot create a missing one either.
  if (std::error_code error = platform::files().create_exclusive(snapshot_path))
    return fmt::format("取快照失败:{}", error.message());
  try {
    Conn copy = Conn::open(snapshot_path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(copy.raw(), 5000);
    // The copy needs no journal and no sync: after a crash it is a leftover the sweep deletes.
    exec_batch(copy, "PRAGMA main.journal_mode = OFF; PRAGMA main.synchronous = OFF");
    // Rows are copied as they are stored, as VACUUM copies them: no constraint of the schema is
    // checked again (a row that an older schema admitted stays), and no foreign key is followed.
    exec_batch(copy, "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON");
    exec(copy, "ATTACH DATABASE ?1 AS live", {live_path.native()});
    // The page layout VACUUM INTO keeps: set while the copy is still empty.
    for (const char* value : {"page_size", "auto_vacuum"})
      exec(copy, fmt::format("PRAGMA main.{} = {}", value, pragma_int(copy, "live", value)));
    copy_in_one_transaction(copy);
    exec(copy, "DETACH DATABASE live");
    copy.close();
  } catch (const SqlError& e) {
    return fmt::format("取快照失败:{}", db::sql_error_text(e));
  } catch (const Error& e) {
    return fmt::format("取快照失败:{}", e.what());
  }
  return std::nullopt;
}

}  // namespace qv::backup::engine
