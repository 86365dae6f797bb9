#include "spaces/db_hook.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <exception>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/sql.h"

namespace qv::sync::transport {
namespace {

// The hook's reference to the signal.
struct HookHolder {
  std::shared_ptr<OplogSignal> signal;
};

// SQLite keeps no destructor for an update hook's argument. A SQL function registered with the same
// argument carries one: SQLite runs it when the function is replaced (by the next install) or the
// connection closes, which is exactly the hook's lifetime. The function itself does nothing.
constexpr const char* kHolderFunction = "qv_oplog_hook_holder";

void destroy_holder(void* holder) { delete static_cast<HookHolder*>(holder); }

void holder_function(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

void update_hook(void* holder, int action, const char* database, const char* table, sqlite3_int64 rowid) {
  // No exception may unwind through SQLite's C frames.
  try {
    on_db_update(*static_cast<HookHolder*>(holder)->signal, action, database, table, rowid);
  } catch (const Panic&) {
    clear_panicking();  // the hook has reported it; the panic ends here, not in the writer's locks
  } catch (const std::exception& e) {
    log_warn(fmt::format("op log wake signal not raised: {}", e.what()));
  }
}

}  // namespace

void on_db_update(OplogSignal& signal, int, const char*, const char* table, int64_t) {
  if (table && std::string_view(table) == "oplog") signal.raise();
}

void install_db_hook(const Conn& conn, std::shared_ptr<OplogSignal> signal) {
  if (!signal) panic("install_db_hook without a signal");
  auto* holder = new HookHolder{std::move(signal)};
  // On failure SQLite has already destroyed the new holder; the earlier hook stays in place.
  int rc = sqlite3_create_function_v2(conn.raw(), kHolderFunction, 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, holder,
                                      holder_function, nullptr, nullptr, destroy_holder);
  if (rc != SQLITE_OK) throw_last_error(conn, rc);
  sqlite3_update_hook(conn.raw(), update_hook, holder);
}

}  // namespace qv::sync::transport
