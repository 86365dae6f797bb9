// Space database files: opening with the connection settings every module relies on, the migration
// runner, and open-time housekeeping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/sql.h"

namespace qv::db {

// ---- Storage failures as the user is shown them ----
//
// A step that meets a storage failure does not turn it into a qv::Error: it lets the SqlError travel,
// or names itself with in_step, and with_storage_text (below; the write frame of notebook/write_frame.h
// runs its bodies in it) is the one place that turns either into the user's text, sql_error_text.

// The text a failed statement is shown with: SQLite's own message for a SQLite failure (for a
// constraint or trigger failure that is SQLite's message, such as a trigger's RAISE text), the
// rendering of the failure otherwise; for a StepFailure that text after "{context}:".
std::string sql_error_text(const SqlError& error);

// The text a storage failure reaches the user with where no other text is set (a refused write, a sync
// session's end): sql_error_text, with the program's own words first when the disk is full, which
// say what failed and what to do about it.
std::string shown_storage_text(const SqlError& error);

// The words a full disk is shown with, before the storage text.
inline constexpr std::string_view kDiskFullWords = "磁盘空间不足,没能写入(腾出磁盘空间后再试)";

// "{context}:{sql_error_text}": the one form of a storage failure shown in a step's context (also for
// a text that is returned rather than thrown, such as a refused close).
std::string failure_text(std::string_view context, const SqlError& error);
// failure_text as shown_storage_text shows it: after the program's words when the disk is full.
std::string shown_failure_text(std::string_view context, const SqlError& error);

// A SqlError met by a named step: kind, codes and message unchanged, so callers that tell failures
// apart by kind still can, plus the context the user is shown it in.
class StepFailure : public SqlError {
 public:
  StepFailure(const SqlError& cause, std::string context) : SqlError(cause), context_(std::move(context)) {}
  const std::string& context() const { return context_; }

 private:
  std::string context_;
};

// Runs step; a SqlError from it is thrown on as a StepFailure with the context, given as a text or as
// a callable that builds the text only on failure. A nested step's StepFailure passes unchanged: the
// innermost step names the failure.
template <class Context, class Step>
decltype(auto) in_step(Context&& context, Step&& step) {
  try {
    return step();
  } catch (const StepFailure&) {
    throw;
  } catch (const SqlError& e) {
    if constexpr (std::is_invocable_v<Context&>)
      throw StepFailure(e, std::string(context()));
    else
      throw StepFailure(e, std::string(context));
  }
}

}  // namespace qv::db

namespace qv {

// Throws the storage failure as a qv::Error carrying db::shown_storage_text(error).
[[noreturn]] void throw_sql_as_error(const SqlError& error);

// Runs body (no transaction of its own) and returns what it returns; a SqlError becomes qv::Error
// as above. Other exceptions pass unchanged.
template <class Body>
decltype(auto) with_storage_text(Body&& body) {
  try {
    return body();
  } catch (const SqlError& e) {
    throw_sql_as_error(e);
  }
}

// with_storage_text for one named step: its failure is shown as "{context}:{text}" (context as for
// db::in_step: a text, or a callable that builds it).
template <class Context, class Body>
decltype(auto) step_or_error(Context&& context, Body&& body) {
  return with_storage_text([&]() -> decltype(auto) { return db::in_step(context, body); });
}

}  // namespace qv

namespace qv::db {

// The schema version this program writes; a file above it is refused.
inline constexpr int64_t kCurrentVersion = 37;
// The first version whose transaction, version number and foreign-key switch belong to the runner.
inline constexpr int64_t kFirstRunnerVersion = 29;

enum class ForeignKeys {
  Enforced,            // foreign keys stay on while the body runs
  DisabledDuringBody,  // off before BEGIN, whole-database check before COMMIT, restored after
};
std::string_view to_string(ForeignKeys mode);

struct Migration {
  int64_t version;
  ForeignKeys foreign_keys;
  std::string_view sql;
};

// The program's migration table, versions 1 to kCurrentVersion in order (append-only).
std::span<const Migration> migrations();

// Applies every entry of table whose version v satisfies current < v <= target. The versions applied
// before a failure stay applied. REQUIRES: foreign keys on (open() turns them on).
// Throws SqlError; the runner's own refusals carry code 21, a foreign-key violation left by a body 787.
void migrate(const Conn& conn, int64_t target = std::numeric_limits<int64_t>::max(),
             std::span<const Migration> table = migrations());

// Opens (creating when missing, with mode 0600) and configures a space database, refuses a newer
// one before any write, migrates it and runs the housekeeping. Throws SqlError.
Conn open(const std::filesystem::path& path, std::span<const Migration> table = migrations());

// The housekeeping figures of a database and what the open does about them: reclaim only when more
// than 8 MiB and more than 30 % of the pages are free; report the free space when over 8 MiB.
struct PageFigures {
  int64_t page_size, page_count, freelist_count;
};
enum class Housekeeping { Reclaim, ReportIdle, Silent };
Housekeeping plan_housekeeping(const PageFigures& figures);

// Reclaims free pages when it pays and truncates the WAL; never fails, reports one stderr line.
void open_maintenance(const Conn& conn);

// Settings of every read-write connection the program opens: busy timeout 5 s and
// recursive_triggers off (Debian's SQLite turns them on by default).
void apply_base_settings(const Conn& conn);

// The authorizer installed while a runner-path body runs: it denies transaction control,
// savepoints, ATTACH, DETACH and the user_version pragma.
int migration_authorizer(void* ctx, int action, const char* arg1, const char* arg2, const char* db,
                         const char* trigger);

}  // namespace qv::db
