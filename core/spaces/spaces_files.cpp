// The writing side of the data directory: building space files under staging names, the main reset
// and its journal, removals, the writer lock and the start-up sweeps.
#include <fmt/format.h>
#include <sqlite3.h>

#include "oplog/clock.h"
#include "base/db.h"
#include "base/error.h"
#include "base/log.h"
#include "spaces/spaces.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "base/util/ulid.h"
#include "notebook/write_frame.h"

namespace qv::spaces {

namespace {

platform::Files& fs() { return platform::files(); }

bool is_absence(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Deletes a staging database and its companions, ignoring every failure (the sweeps catch what stays).
void discard_quietly(const Path& db_path) {
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"})
    remove_if_present(db_path.string() + std::string(suffix));
}


}  // namespace

std::vector<std::string> read_data_dir(const Path& data_dir) {
  platform::DirListing listing = fs().list_dir(data_dir);
  if (listing.failure == platform::DirListing::Failure::Open)
    throw Error(fmt::format("读空间目录失败 {}:{}", data_dir.string(), listing.error.message()));
  if (listing.failure == platform::DirListing::Failure::Read)
    throw Error(fmt::format("读空间目录项失败:{}", listing.error.message()));
  return std::move(listing.names);
}

std::error_code remove_if_present(const Path& path) {
  std::error_code error = fs().remove(path);
  return is_absence(error) ? std::error_code() : error;
}

Path space_db_path(const Path& data_dir, std::string_view space_id) {
  if (space_id == kMainSpaceId) return data_dir / std::string(kMainFileName);
  return data_dir / fmt::format("{}{}", space_id, kSpaceFileSuffix);
}

void close_checked(Conn& conn) {
  if (conn) conn.drop_cached_statements();  // only statements in use remain to refuse the close
  if (conn && sqlite3_next_stmt(conn.raw(), nullptr) != nullptr)
    throw SqlError::sqlite(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY));
  conn.close();
}

Conn open_staging_db(const Path& staging_path, const StagingTexts& texts) {
  if (std::error_code error = fs().create_exclusive(staging_path))
    throw Error(fmt::format(fmt::runtime(texts.create), staging_path.string(), error.message()));
  Conn conn;
  try {
    conn = step_or_error(texts.open, [&] {
      return Conn::open(staging_path.string(),
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    });
    with_storage_text([&] {
      db::apply_base_settings(conn);
      exec(conn, "PRAGMA foreign_keys = 1");
    });
    step_or_error(texts.migrate, [&] { db::migrate(conn); });
  } catch (...) {
    conn = Conn();
    discard_quietly(staging_path);
    throw;
  }
  return conn;
}

// ---- Creation ----

namespace {

constexpr StagingTexts kSpaceStagingTexts{"创建空间暂存库失败 {}:{}", "建空间库失败", "建空间库迁移失败"};

// Builds a complete database under staging_name and links it to final_name, both in data_dir. The
// final name appears only once the database is migrated, has its device id (and its name, when
// given) and is closed; the directory is flushed before the staging name goes, so a crash leaves
// either no final name or a complete one.
Path build_and_link(const Path& data_dir, const std::string& staging_name, const std::string& final_name,
                    const std::optional<std::string>& name) {
  const Path final_path = data_dir / final_name;
  const Path staging = data_dir / staging_name;
  std::error_code probe;
  if (fs().exists(final_path, probe)) throw Error(fmt::format("空间库文件已存在 {}(撞名?)", final_path.string()));

  Conn conn = open_staging_db(staging, kSpaceStagingTexts);
  try {
    clock::Clock clock = with_storage_text([&] { return clock::Clock::load(conn); });
    if (name) set_space_name(conn, clock, *name);
    step_or_error("关空间暂存库失败", [&] { close_checked(conn); });
  } catch (...) {
    conn = Conn();
    discard_quietly(staging);
    throw;
  }

  auto link_failed = [&](const std::error_code& error) {
    return Error(fmt::format("空间库归位失败 {} → {}:{}", staging.string(), final_path.string(), error.message()));
  };
  if (std::error_code error = fs().link(staging, final_path)) {
    remove_if_present(staging);
    throw link_failed(error);
  }
  if (std::error_code error = fs().sync_dir(data_dir)) {
    // The new name might not survive a crash: take it back rather than report a space that may vanish.
    fs().remove(final_path);
    remove_if_present(staging);
    throw link_failed(error);
  }
  remove_if_present(staging);  // a failure is left to the creation sweep
  return final_path;
}

}  // namespace

CreatedSpace create_space(const Path& data_dir, std::string_view name) {
  if (!util::is_valid_utf8(name)) throw Error("空间名不是合法 UTF-8");
  std::string trimmed(util::trim_white_space(name));
  if (trimmed.empty()) throw Error("空间名不能为空");
  std::string id = ulid::mint();
  Path path = build_and_link(data_dir, fmt::format("{}{}{}", kCreatingPrefix, id, kSpaceFileSuffix),
                             fmt::format("{}{}", id, kSpaceFileSuffix), trimmed);
  return {std::move(id), std::move(path)};
}

Path build_fresh_main(const Path& data_dir) {
  return build_and_link(data_dir, std::string(kCreatingMainName), std::string(kMainFileName), std::nullopt);
}

// ---- Writer lock ----

WriterLease acquire_writer_lock(const Path& lock_file) {
  platform::LockAttempt attempt = fs().lock_exclusive(lock_file);
  switch (attempt.status) {
    case platform::LockStatus::Locked:
      return WriterLease(std::move(attempt.lock));
    case platform::LockStatus::Held:
      throw Error(
          fmt::format("另一个澄屿进程正在使用此数据目录(写者锁被占:{})——请先退出那个进程再启动", lock_file.string()));
    case platform::LockStatus::OpenFailed:
      throw Error(fmt::format("开写者锁文件失败 {}:{}", lock_file.string(), attempt.error.message()));
    case platform::LockStatus::LockFailed:
      break;
  }
  throw Error(fmt::format("取写者锁失败 {}:{}", lock_file.string(), attempt.error.message()));
}

// ---- Sweeps ----

namespace {

bool has_prefix_name(const std::string& name, std::string_view prefix) {
  return util::is_valid_utf8(name) && name.size() >= prefix.size() && name.starts_with(prefix);
}

}  // namespace

void sweep_joining_leftovers(const Path& data_dir) {
  std::vector<std::string> failures;
  for (const std::string& name : read_data_dir(data_dir)) {
    if (!has_prefix_name(name, kJoiningPrefix)) continue;
    const Path path = data_dir / name;
    if (std::error_code error = remove_if_present(path))
      failures.push_back(fmt::format("{}:{}", path.string(), error.message()));
  }
  if (!failures.empty())
    throw Error(fmt::format("加入空间的暂存库删除失败(含账户密钥材料,不可残留):{}", joined(failures, ";")));
}

std::vector<std::string> sweep_creating_leftovers(const Path& data_dir) {
  std::vector<std::string> deleted;
  platform::DirListing listing = fs().list_dir(data_dir);  // a failure leaves what was read (or nothing)
  for (const std::string& name : listing.names) {
    const Path path = data_dir / name;
    bool doomed = has_prefix_name(name, kCreatingPrefix);
    if (!doomed && (name.ends_with("-wal") || name.ends_with("-shm"))) {
      std::error_code error;
      bool base_exists = fs().exists(data_dir / name.substr(0, name.size() - 4), error);
      doomed = !base_exists && !error;  // a base that cannot be checked is kept
    }
    if (doomed && !fs().remove(path)) deleted.push_back(name);
  }
  return deleted;
}

// ---- Main reset ----

bool finish_pending_main_reset(const Path& data_dir) {
  const Path journal = data_dir / std::string(kResetMainJournalName);
  std::error_code error;
  if (!fs().exists(journal, error)) {
    if (error) throw Error(fmt::format("读重置 journal 失败 {}:{}", journal.string(), error.message()));
    return false;
  }
  reset_main_files(data_dir);
  return true;
}

Path reset_main(const Path& data_dir) {
  const Path journal = data_dir / std::string(kResetMainJournalName);
  if (std::error_code error = fs().create_empty(journal))
    throw Error(fmt::format("写重置 journal 失败 {}:{}", journal.string(), error.message()));
  // The journal must be on disk, name included, before anything of the old main goes.
  std::error_code error = fs().sync_file(journal);
  if (!error) error = fs().sync_dir(data_dir);
  if (error) throw Error(fmt::format("journal fsync 失败:{}", error.message()));
  return reset_main_files(data_dir);
}

Path reset_main_files(const Path& data_dir) {
  const Path main = data_dir / std::string(kMainFileName);
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    const Path path = main.string() + std::string(suffix);
    if (std::error_code error = remove_if_present(path))
      throw Error(fmt::format("删旧主库失败 {}:{}", path.string(), error.message()));
  }
  fs().remove(data_dir / std::string(kCreatingMainName));
  Path fresh = build_fresh_main(data_dir);
  // The journal's removal is flushed too: were it lost in a crash, the next start would "finish"
  // the reset again and wipe whatever was written into the new main meanwhile.
  std::error_code error = fs().remove(data_dir / std::string(kResetMainJournalName));
  if (!error) error = fs().sync_dir(data_dir);
  if (error) throw Error(fmt::format("清重置 journal 失败:{}", error.message()));
  return fresh;
}

// ---- Removals ----

void remove_space_files(const Path& data_dir, std::string_view space_id) {
  if (space_id == kMainSpaceId) throw Error("main 空间走 reset_main_files(原地重建空库,不可摘除)");
  if (!is_canonical_ulid(space_id)) throw Error(fmt::format("空间 id 形态不对:{}", space_id));
  const Path db_path = space_db_path(data_dir, space_id);
  if (std::error_code error = remove_if_present(db_path))
    throw Error(fmt::format("删空间库失败 {}:{}", db_path.string(), error.message()));
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const Path path = db_path.string() + std::string(suffix);
    if (std::error_code error = remove_if_present(path))
      throw Error(fmt::format("删空间附属文件失败 {}:{}", path.string(), error.message()));
  }
  fs().sync_dir(data_dir);  // best effort: a removal lost in a crash only brings the space back
}

void delete_db_files(const Path& db_path) {
  std::vector<std::string> failures;
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    const Path path = db_path.string() + std::string(suffix);
    if (std::error_code error = remove_if_present(path))
      failures.push_back(fmt::format("{}:{}", path.string(), error.message()));
  }
  if (!failures.empty())
    throw Error(fmt::format("加入空间的暂存库删除失败(含账户密钥材料,不可残留):{}", joined(failures, ";")));
}

}  // namespace qv::spaces
