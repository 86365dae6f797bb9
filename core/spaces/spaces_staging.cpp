// The join staging slot's life: create, lend, close, publish, discard or abandon.
#include "spaces/spaces_staging.h"

#include <fmt/format.h>

#include "base/error.h"
#include "syncconf/config.h"
#include "base/util/ulid.h"
#include "notebook/write_frame.h"

namespace qv::spaces {

namespace {

constexpr StagingTexts kJoinStagingTexts{"创建加入暂存库失败 {}:{}", "建加入暂存库失败", "加入暂存库迁移失败"};

// The connection gets its shared cell here twice over: when the slot is created, and again when a
// failed close has to give the slot its connection back.
StagingDb share_db(Conn conn) { return sync::supervisor::make_shared_db(std::move(conn)); }

// Takes the connection out of a cell whose sole holder the caller is. Locking the cell orders the
// last user's writes before whatever the caller does next with the connection.
Conn take_conn(StagingDb& db) {
  // The guard is a temporary that unlocks at the end of this statement, so the reset below never
  // destroys a cell whose mutex is still held.
  Conn conn = std::move(*db->lock());
  db.reset();
  return conn;
}

}  // namespace

void check_fresh_staging_db(const Conn& conn) {
  with_storage_text([&] {
    const std::string mode = pragma_journal_mode(conn);
    if (mode != "delete") throw Error(fmt::format("加入暂存库 journal_mode={}(必须 delete,槽不变量被破坏)", mode));
    // A name can sit in the materialized row or only in the log, so both places are counted and
    // one hit in either is enough to refuse.
    const int64_t profiles = query_int(conn, "SELECT COUNT(*) FROM space_profile");
    const int64_t space_ops = query_int(conn, "SELECT COUNT(*) FROM oplog WHERE entity = 'space'");
    if (profiles != 0 || space_ops != 0)
      throw Error(fmt::format("加入暂存库带出生名字(profile {} 行 / space op {} 条)——占位名会压过账户名,槽必须零名字",
                              profiles, space_ops));
    if (sync::transport::load_identity(conn)) throw Error("加入暂存库天生带同步配置(必是 bug)");
  });
}

StagingSlot::StagingSlot(std::string space_id, Path path, StagingDb db, StagingClock clock)
    : space_id_(std::move(space_id)), path_(std::move(path)), db_(std::move(db)), clock_(std::move(clock)) {}

// The source is marked done, so its destructor returns at once instead of deleting files that now
// belong to the new slot. Moving from a finished slot gives a finished slot.
StagingSlot::StagingSlot(StagingSlot&& other) noexcept
    : space_id_(std::move(other.space_id_)),
      path_(std::move(other.path_)),
      db_(std::move(other.db_)),
      clock_(std::move(other.clock_)),
      done_(std::exchange(other.done_, true)) {}

// The old slot is ended first, which deletes its files if it was not done, and the new state is
// then built in the same storage. Without the self check, a slot assigned to itself would delete
// its own files. The move constructor cannot throw, so no half-built object is left behind.
StagingSlot& StagingSlot::operator=(StagingSlot&& other) noexcept {
  if (this != &other) {
    this->~StagingSlot();
    new (this) StagingSlot(std::move(other));
  }
  return *this;
}

StagingSlot::~StagingSlot() {
  if (done_) return;
  clock_.reset();
  db_.reset();  // closes the connection unless a reference is still out
  run_cleanup([&] { delete_db_files(path_); });  // the start-up join sweep removes what stays
}

StagingSlot StagingSlot::create_joining(const Path& data_dir) {
  std::string id = ulid::mint();
  // The id goes between prefix and suffix, so publish can build the final name from the id and the
  // suffix alone.
  Path path = data_dir / fmt::format("{}{}{}", kJoiningPrefix, id, kSpaceFileSuffix);
  Conn conn = open_staging_db(path, kJoinStagingTexts);
  // Optional because the clock is loaded inside the try block but handed to the slot after it.
  std::optional<clock::Clock> clock;
  try {
    with_storage_text([&] { clock.emplace(clock::Clock::load(conn)); });
    check_fresh_staging_db(conn);
  } catch (...) {
    // Replacing the connection lets go of the database before its files are deleted. An Error from
    // the deletion is swallowed so that the caller sees the first failure.
    conn = Conn();
    try {
      delete_db_files(path);
    } catch (const Error&) {
    }
    throw;
  }
  return StagingSlot(std::move(id), std::move(path), share_db(std::move(conn)),
                     sync::supervisor::make_shared_clock(std::move(*clock)));
}

// A slot that close handed back over a leftover companion file has neither cell any more, so both
// this and clock() panic on it.
StagingDb StagingSlot::conn() const {
  if (!db_) panic("活槽恒持连接");
  return db_;
}

StagingClock StagingSlot::clock() const {
  if (!clock_) panic("活槽恒持时钟");
  return clock_;
}

Refused<StagingSlot> StagingSlot::refuse(StagingSlot&& slot, std::string error) {
  return Refused<StagingSlot>{std::move(slot), std::move(error)};
}

// A refusal moves the slot back with done_ still false, so a caller that drops the refused slot
// deletes its files.
CloseResult StagingSlot::close(StagingSlot&& slot) {
  if (slot.db_) {
    // One holder is the slot itself. With a second one, take_conn would move the connection out
    // from under that holder.
    if (slot.db_.holders() > 1) return refuse(std::move(slot), "槽库连接仍被引用(transport 未收干净),拒绝关闭");
    if (!slot.clock_) panic("连接在则时钟在");
    if (slot.clock_.holders() > 1) return refuse(std::move(slot), "槽时钟仍被引用(写编排未收干净),拒绝关闭");
    Conn conn = take_conn(slot.db_);
    try {
      close_checked(conn);
    } catch (const SqlError& e) {
      // The connection is still usable after a failed close, so it goes into a new cell. The clock
      // has not been reset yet, which makes the returned slot live again and lets the caller
      // retry.
      slot.db_ = share_db(std::move(conn));
      return refuse(std::move(slot), db::failure_text("关闭槽库连接失败", e));
    }
    slot.clock_.reset();
  }
  // The suffix is added to the whole file name, so "x.sqlite3" is checked as "x.sqlite3-wal" and
  // "x.sqlite3-shm".
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const Path companion = slot.path_.string() + std::string(suffix);
    std::error_code error;
    if (platform::files().exists(companion, error))
      return refuse(std::move(slot),
                    fmt::format("槽库关闭后仍有 {} 残留(DELETE journal 合同被破坏)", companion.string()));
  }
  // From here the slot's destructor leaves the files alone, and the returned record is what names
  // them.
  slot.done_ = true;
  return ClosedStagingSlot{slot.space_id_, slot.path_};
}

void StagingSlot::abandon(StagingSlot&& slot) {
  StagingSlot owned(std::move(slot));
  // Set before anything below can throw, so the local slot's destructor does not try the deletion
  // again after an error.
  owned.done_ = true;
  owned.clock_.reset();
  if (owned.db_) {
    if (owned.db_.holders() > 1) throw Error("放弃槽时连接仍被引用(文件未删,启动清扫兜底)");
    Conn conn = take_conn(owned.db_);
    step_or_error("放弃槽时关连接失败(文件未删,启动清扫兜底)", [&] { close_checked(conn); });
  }
  delete_db_files(owned.path_);
}

// The file gets its final name as a second link before the staging name goes, so it has a name at
// each moment. A refusal returns the closed slot with its path unchanged, and publishing can be
// tried again.
PublishResult StagingSlot::publish(ClosedStagingSlot&& closed) {
  const Path dir = closed.path.parent_path();
  if (dir.empty()) panic("槽必有父目录");
  const Path final_path = dir / fmt::format("{}{}", closed.space_id, kSpaceFileSuffix);
  platform::Files& files = platform::files();
  std::error_code error = files.link(closed.path, final_path);
  // The directory is synced only after a successful link, and its error lands in the same
  // variable, so the test below covers both failures.
  if (!error && (error = files.sync_dir(dir))) files.remove(final_path);  // a name that may not survive is taken back
  if (error) return Refused<ClosedStagingSlot>{std::move(closed), fmt::format("空间库发布失败:{}", error.message())};
  // The space exists under its final name from here on, so a staging name that cannot be removed
  // is only a warning.
  PublishedSpace published{closed.space_id, final_path, std::nullopt};
  if (std::error_code removal = remove_if_present(closed.path))
    published.warning = fmt::format("空间已发布,但暂存名清理失败(重启后自动清理):{}", removal.message());
  return published;
}

void StagingSlot::discard_files(ClosedStagingSlot&& closed) { delete_db_files(closed.path); }

}  // namespace qv::spaces
