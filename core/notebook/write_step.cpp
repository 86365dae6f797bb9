/*
 * Runs one bound statement and returns its change count; a statement that yields a row is refused.
 */
#include "notebook/write_step.h"

#include <sqlite3.h>

namespace qv::step {

int64_t write(const Conn& conn, std::string_view sql, const Params& params) {
  Stmt stmt(conn, sql);
  stmt.bind(params);
  if (stmt.step()) throw SqlError::sqlite(SQLITE_MISUSE, "a write step's statement returned rows");
  return conn.changes();
}

}  // namespace qv::step
