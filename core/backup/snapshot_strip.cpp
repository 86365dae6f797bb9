#include "backup/snapshot_strip.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/db.h"
#include "base/sql.h"

namespace qv::sync::boot {

std::optional<std::string> strip_derived_from_snapshot(const std::string& path) {
  Conn conn;
  try {
    // Read-write without CREATE: a missing copy is a failure, not a fresh empty database.
    conn = Conn::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  } catch (const SqlError& e) {
    return fmt::format("打开快照剥派生数据失败:{}", db::sql_error_text(e));
  }
  try {
    // The copy needs no durability: after a crash it is a leftover that the start-up sweep deletes,
    // so the strip's writes skip their syncs.
    exec_batch(conn, "PRAGMA synchronous = OFF; DELETE FROM item_image_thumb; VACUUM;");
  } catch (const SqlError& e) {
    return fmt::format("剥快照里的派生数据失败:{}", db::sql_error_text(e));
  }
  conn.close();  // errors on closing change nothing the caller can act on
  return std::nullopt;
}

}  // namespace qv::sync::boot
