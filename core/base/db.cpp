#include "base/db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace qv::db {

namespace {

// SQLite's message for a SQLite failure, the rendering otherwise.
std::string database_text(const SqlError& error) {
  return error.kind() == SqlErrorKind::Sqlite ? error.message() : error.what();
}

// The text of the failure as the user is shown it: the program's words first when the disk is full.
std::string shown(const SqlError& error, std::string text) {
  if (error.kind() == SqlErrorKind::Sqlite && error.primary_code() == SQLITE_FULL)
    return fmt::format("{}:{}", kDiskFullWords, text);
  return text;
}

}  // namespace

std::string sql_error_text(const SqlError& error) {
  if (const auto* step = dynamic_cast<const StepFailure*>(&error))
    return fmt::format("{}:{}", step->context(), database_text(error));
  return database_text(error);
}

std::string shown_storage_text(const SqlError& error) { return shown(error, sql_error_text(error)); }

std::string failure_text(std::string_view context, const SqlError& error) {
  return fmt::format("{}:{}", context, sql_error_text(error));
}

std::string shown_failure_text(std::string_view context, const SqlError& error) {
  return shown(error, failure_text(context, error));
}

}  // namespace qv::db

namespace qv {

void throw_sql_as_error(const SqlError& error) { throw Error(db::shown_storage_text(error)); }

}  // namespace qv

namespace qv::db {

namespace {

constexpr int64_t kFreeFloorBytes = 8'388'608;
constexpr int64_t kFreeShareThreshold = 30;

[[noreturn]] void refuse(std::string message) { throw SqlError::sqlite(SQLITE_MISUSE, std::move(message)); }

std::string newer_message(int64_t stored) {
  return fmt::format("库版本 v{} 比本程序(v{})新——请安装新版澄屿,不支持降级打开", stored, kCurrentVersion);
}

bool read_foreign_keys(const Conn& conn) { return pragma_int(conn, std::nullopt, "foreign_keys") != 0; }

void set_foreign_keys(const Conn& conn, bool on) { exec(conn, on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF"); }

void set_user_version(const Conn& conn, int64_t v) { exec(conn, fmt::format("PRAGMA user_version = {}", v)); }

void rollback_quietly(const Conn& conn) {
  if (conn.in_transaction()) sqlite3_exec(conn.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
  return out;
}

// Rolls back and restores foreign keys when a body leaves by an unexpected path (a panic).
class FkGuard {
 public:
  FkGuard(const Conn& conn, bool saved) : conn_(conn), saved_(saved) {}
  FkGuard(const FkGuard&) = delete;
  FkGuard& operator=(const FkGuard&) = delete;
  ~FkGuard() {
    if (!armed_) return;
    rollback_quietly(conn_);
    sqlite3_exec(conn_.raw(), saved_ ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF", nullptr, nullptr,
                 nullptr);
  }
  void disarm() { armed_ = false; }

 private:
  const Conn& conn_;
  bool saved_;
  bool armed_ = true;
};

// Removes the authorizer whatever the body does. The connection drops its cached statements on
// both changes, so the authorizer sees every statement prepared while it is installed.
class AuthorizerScope {
 public:
  explicit AuthorizerScope(const Conn& conn) : conn_(conn) { conn.set_authorizer(migration_authorizer, nullptr); }
  ~AuthorizerScope() { conn_.set_authorizer(nullptr, nullptr); }

 private:
  const Conn& conn_;
};

void run_legacy(const Conn& conn, const Migration& m) {
  if (m.foreign_keys == ForeignKeys::DisabledDuringBody)
    refuse(fmt::format("迁移 {:04} 声明了 {},但 v{} 以前的老路径不消费外键声明位(事务在 SQL 文件自己手里)——这条声明只会被静默忽略",
                       m.version, to_string(m.foreign_keys), kFirstRunnerVersion));
  try {
    exec_batch(conn, m.sql);
  } catch (const SqlError&) {
    // A text that failed halfway leaves its own transaction open: close it, so the caller's
    // connection is usable and the version stays where it was.
    rollback_quietly(conn);
    throw;
  }
  set_user_version(conn, m.version);
}

// Steps 2-6 of the runner path: the body, the foreign-key check and the version in one transaction.
std::optional<SqlError> run_body_in_transaction(const Conn& conn, const Migration& m) {
  try {
    exec(conn, "BEGIN IMMEDIATE");
  } catch (const SqlError& e) {
    return e;
  }
  try {
    AuthorizerScope auth(conn);
    exec_batch(conn, m.sql);
  } catch (const SqlError& e) {
    rollback_quietly(conn);
    return e;
  }
  try {
    auto table = query_row_opt(conn, "PRAGMA foreign_key_check", {}, [](const Row& r) { return r.text(0); });
    if (table) {
      rollback_quietly(conn);
      return SqlError::sqlite(SQLITE_CONSTRAINT_FOREIGNKEY,
                              fmt::format("迁移 {:04} 留下外键违例(表 {}),已回滚", m.version, *table));
    }
    set_user_version(conn, m.version);
  } catch (const SqlError& e) {
    rollback_quietly(conn);
    return e;
  }
  try {
    exec(conn, "COMMIT");
  } catch (const SqlError& e) {
    rollback_quietly(conn);
    return e;
  }
  return std::nullopt;
}

// Puts foreign keys back after a migration; returns the restore failure text, if any.
std::optional<std::string> restore_foreign_keys(const Conn& conn, bool saved) {
  bool forced_rollback = false;
  if (conn.in_transaction()) {
    sqlite3_exec(conn.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    forced_rollback = true;
  }
  try {
    set_foreign_keys(conn, saved);
    if (read_foreign_keys(conn) != saved)
      return fmt::format("迁移收尾:SQLite 拒绝把 foreign_keys 归位成 {}", saved ? "true" : "false");
  } catch (const SqlError& e) {
    return std::string(e.what());
  }
  if (forced_rollback) return std::string("迁移收尾:归位外键时事务仍悬挂(已强制回滚并归位)");
  return std::nullopt;
}

void run_runner_path(const Conn& conn, const Migration& m) {
  std::optional<bool> saved;
  std::optional<FkGuard> guard;
  if (m.foreign_keys == ForeignKeys::DisabledDuringBody) {
    if (conn.in_transaction())
      refuse(fmt::format("迁移 {:04} 声明 DisabledDuringBody,但进来时连接已在事务中——事务内 PRAGMA foreign_keys 是静默 no-op,拒绝在这种状态下开跑",
                         m.version));
    bool before = read_foreign_keys(conn);
    set_foreign_keys(conn, false);
    if (read_foreign_keys(conn)) refuse(fmt::format("迁移 {:04}:SQLite 拒绝关闭 foreign_keys", m.version));
    saved = before;
    guard.emplace(conn, before);
  } else if (!read_foreign_keys(conn)) {
    refuse(fmt::format("迁移 {:04} 声明 Enforced,但这条连接上 foreign_keys 是关的——调用方必须先开外键再跑迁移", m.version));
  }

  std::optional<SqlError> failure = run_body_in_transaction(conn, m);
  if (!saved) {
    if (failure) throw *failure;
    return;
  }
  std::optional<std::string> restore_failure = restore_foreign_keys(conn, *saved);
  guard->disarm();
  if (restore_failure) {
    std::string own = failure ? fmt::format(";该迁移本身也失败了:{}", failure->what()) : std::string();
    refuse(fmt::format("迁移 {:04} 之后外键归位失败:{}{}", m.version, *restore_failure, own));
  }
  if (failure) throw *failure;
}

std::string read_failure(const char* pragma, const SqlError& e) { return fmt::format("读 {} 失败:{}", pragma, e.what()); }

}  // namespace

Housekeeping plan_housekeeping(const PageFigures& f) {
  int64_t free_bytes = saturating_mul(f.page_size, f.freelist_count);
  if (free_bytes <= kFreeFloorBytes) return Housekeeping::Silent;
  bool share_over = saturating_mul(f.freelist_count, 100) > saturating_mul(f.page_count, kFreeShareThreshold);
  return share_over ? Housekeeping::Reclaim : Housekeeping::ReportIdle;
}

std::string_view to_string(ForeignKeys mode) {
  return mode == ForeignKeys::Enforced ? "Enforced" : "DisabledDuringBody";
}

int migration_authorizer(void*, int action, const char* arg1, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      return arg1 && strcasecmp(arg1, "user_version") == 0 ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

void migrate(const Conn& conn, int64_t target, std::span<const Migration> table) {
  int64_t current = pragma_int(conn, std::nullopt, "user_version");
  if (current > kCurrentVersion) refuse(newer_message(current));
  for (const Migration& m : table) {
    if (m.version <= current || m.version > target) continue;
    if (m.version < kFirstRunnerVersion)
      run_legacy(conn, m);
    else
      run_runner_path(conn, m);
  }
}

void apply_base_settings(const Conn& conn) {
  sqlite3_busy_timeout(conn.raw(), 5000);
  exec(conn, "PRAGMA recursive_triggers = OFF");
}

Conn open(const std::filesystem::path& path, std::span<const Migration> table) {
  const std::string name = path.string();
  // Space files hold keys: create them owner-only before SQLite does (its -wal and -shm files take
  // the main file's mode). An existing file is never opened here: closing a descriptor of a file that
  // SQLite has open in this process would drop its POSIX locks.
  if (name.rfind("file:", 0) != 0 && name != ":memory:" && !name.empty()) {
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // Durability: space databases keep SQLite's synchronous = FULL (the build's default, in WAL mode
  // too), so every COMMIT is flushed before it returns. An op pushed to peers must survive a power
  // cut: a lost one would have its number reused by the next op, and peers would quarantine the
  // device. That fsync per commit is the floor of every write's cost; it is never lowered for speed.
  Conn conn = Conn::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  apply_base_settings(conn);
  int64_t stored = pragma_int(conn, std::nullopt, "user_version");
  if (stored > kCurrentVersion) refuse(newer_message(stored));
  std::string mode = query_row(conn, "PRAGMA journal_mode = WAL", {}, [](const Row& r) { return r.text(0); });
  if (mode != "wal") refuse(fmt::format("SQLite refused WAL mode (journal_mode={})", mode));
  set_foreign_keys(conn, true);
  migrate(conn, std::numeric_limits<int64_t>::max(), table);
  open_maintenance(conn);
  return conn;
}

void open_maintenance(const Conn& conn) {
  struct Sizes {
    int64_t before, after;
  };
  std::optional<Sizes> sizes;
  std::optional<std::string> failure;
  PageFigures figures{};
  Housekeeping plan = Housekeeping::Silent;

  const char* reading = "page_size";
  try {
    figures.page_size = pragma_int(conn, std::nullopt, "page_size");
    reading = "page_count";
    figures.page_count = pragma_int(conn, std::nullopt, "page_count");
    reading = "freelist_count";
    figures.freelist_count = pragma_int(conn, std::nullopt, "freelist_count");
    plan = plan_housekeeping(figures);
  } catch (const SqlError& e) {
    failure = read_failure(reading, e);
  }

  if (plan == Housekeeping::Reclaim) {
    int64_t before = saturating_mul(figures.page_size, figures.page_count);
    try {
      exec(conn, "VACUUM");
      try {
        int64_t after_pages = pragma_int(conn, std::nullopt, "page_count");
        sizes = Sizes{before, saturating_mul(figures.page_size, after_pages)};
      } catch (const SqlError& e) {
        failure = fmt::format("VACUUM 已完成但量不出结果:{}", read_failure("page_count", e));
      }
    } catch (const SqlError& e) {
      failure = fmt::format("VACUUM 失败:{}", e.what());
    }
  }

  try {
    int64_t busy = query_int(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (busy != 0) log_info("收 WAL 时库正忙,本次未截断(下次开库再收)");
  } catch (const SqlError& e) {
    failure = failure ? fmt::format("{};收 WAL 失败:{}", *failure, e.what()) : fmt::format("收 WAL 失败:{}", e.what());
  }

  if (failure) {
    log_warn(fmt::format("开库回收空页失败(不影响使用):{}", *failure));
  } else if (sizes) {
    log_info(fmt::format("开库回收空页:{} MiB → {} MiB(省下 {} MiB)", sizes->before >> 20, sizes->after >> 20,
                         (sizes->before - sizes->after) >> 20));
  } else if (plan == Housekeeping::ReportIdle) {
    int64_t free_bytes = saturating_mul(figures.page_size, figures.freelist_count);
    int64_t share = figures.page_count < 1 ? 0 : saturating_mul(figures.freelist_count, 100) / figures.page_count;
    log_info(fmt::format("库里有 {} MiB 空页(占 {}%),未达回收占比闸({}%),这次不回收", free_bytes >> 20, share,
                         kFreeShareThreshold));
  }
}

}  // namespace qv::db
