/*
 * Turns a backup file back into a space database in the data directory. restore_from_file decrypts
 * it into a staging file, and finish_restore takes that file through a fixed order: open, version
 * check and migration, integrity checks, new identity, close and flush, then a link into the data
 * directory. The state moves along as StagedRestore, ClosedRestore and Placed, so placement works
 * on a database whose connection is already closed. Errors reach the caller as RestoreError, with
 * a kind for the fault or the step, after an attempt to delete the plaintext copy.
 */
#include "backup/restore.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "backup/compaction.h"
#include "backup/engine.h"
#include "base/db.h"
#include "base/platform/files.h"
#include "base/util/sha256.h"
#include "base/util/text.h"
#include "notebook/missing_images.h"
#include "syncconf/config.h"

namespace qv::backup::restore {
namespace {

using Kind = RestoreError::Kind;

constexpr int64_t kProgramVersion = db::kCurrentVersion;
constexpr int kBusyTimeoutMs = 5000;

std::mutex vfs_mutex;
std::string staged_vfs;  // guarded by vfs_mutex

// The storage error's text as every check shows it.
std::string sql_text(const SqlError& e) { return db::sql_error_text(e); }

// Runs a step whose storage failure becomes the step's error with `format` around its text.
template <class Body>
auto guarded(Kind kind, std::string_view format, Body&& body) {
  try {
    return body();
  } catch (const SqlError& e) {
    throw RestoreError(kind, fmt::format(fmt::runtime(format), sql_text(e)));
  }
}

// The plaintext of the file, written out frame by frame while it is proved whole, as
// verify_stream reads it.
Trailer decrypt_into(platform::OpenFile& backup, const OpenedHeader& header, const BackupKey& backup_key,
                     platform::OpenFile& plaintext) {
  engine::announce_step("restore:file_key");
  return read_frames(backup, header, backup_key, [&](std::span<const uint8_t> plain) {
    engine::announce_step("frame");
    // Thrown as a VerifyError so that it leaves read_frames the way a read fault does;
    // restore_from_file converts both through from_verify. Frames are written before the trailer
    // has been checked, so the file counts as plaintext of a proven backup only once read_frames
    // returns.
    if (std::error_code error = platform::write_all(plaintext, plain))
      throw VerifyError::io(fmt::format("写出明文失败:{}", error.message()));
  });
}

}  // namespace

RestoreError RestoreError::from_verify(const VerifyError& error) {
  using V = VerifyError::Kind;
  Kind kind = Kind::Io;
  // The two enums are separate types, so each kind is mapped by name. RestoreError has further
  // kinds for the steps after decryption; those never come through here.
  switch (error.kind()) {
    case V::Gone: kind = Kind::Gone; break;
    case V::Io: kind = Kind::Io; break;
    case V::Format: kind = Kind::Format; break;
    case V::AuthFailed: kind = Kind::AuthFailed; break;
    case V::Mismatch: kind = Kind::Mismatch; break;
    case V::WrongKey: kind = Kind::WrongKey; break;
  }
  return RestoreError(kind, error.text());
}

RestoreError fail_after_cleanup(engine::PlaintextSnapshot& snapshot, const RestoreError& error) {
  // No text back means there is nothing to add, and the first error goes out unchanged. Otherwise
  // the original kind is kept, since it says why the restore failed, and the text about the
  // leftover copy is both appended to the message and passed on separately.
  std::optional<std::string> left = engine::remove_plaintext_snapshot(snapshot);
  if (!left) return error;
  return RestoreError(error.kind(), fmt::format("{};另外:{}", error.message(), *left), *left);
}

RestoredSpace restore_from_file(const Path& backup_file, const BackupKey& backup_key, const Path& staging_dir,
                                const Path& data_dir) {
  // The backup file is opened first and closed last, on every way out.
  engine::announce_step("restore:open_file");
  std::error_code open_error;
  std::unique_ptr<platform::OpenFile> backup = platform::files().open_read(backup_file, open_error);
  if (!backup) {
    if (open_error == std::errc::no_such_file_or_directory) throw RestoreError::from_verify(VerifyError::gone());
    throw RestoreError::from_verify(VerifyError::io(fmt::format("打开备份文件失败:{}", open_error.message())));
  }
  engine::announce_step("restore:header");
  OpenedHeader header;
  try {
    header = read_header(*backup, backup_key);
  } catch (const VerifyError& e) {
    throw RestoreError::from_verify(e);  // nothing is in the staging area yet
  }

  engine::announce_step("restore:staging");
  engine::SnapshotOrText named = engine::staging_db_path(staging_dir);
  // The result holds either a snapshot or the reason there is none. The reference taken next
  // points into named, which therefore has to live until the function ends.
  if (!named.snapshot) throw RestoreError(Kind::Staging, named.text);
  engine::PlaintextSnapshot& snapshot = *named.snapshot;  // its drop deletes the copy once more

  // From here on plaintext may be on disk, so every RestoreError goes through fail_after_cleanup.
  // That handler sees RestoreError only, which is why the VerifyError from decryption is converted
  // in an inner try.
  try {
    engine::announce_step("restore:create");
    std::error_code create_error;
    std::unique_ptr<platform::OpenFile> plaintext = platform::files().create_new(snapshot.path(), create_error);
    if (!plaintext)
      throw RestoreError(Kind::Staging,
                         fmt::format("建明文临时文件失败 {}:{}", platform::shown(snapshot.path()), create_error.message()));
    Trailer trailer;
    try {
      trailer = decrypt_into(*backup, header, backup_key, *plaintext);
    } catch (const VerifyError& e) {
      throw RestoreError::from_verify(e);
    }
    engine::announce_step("restore:decrypted");
    plaintext.reset();  // closed before SQLite opens the file

    RestoredSpace space = finish_restore(snapshot, std::move(trailer), data_dir);
    engine::announce_step("restore:remove_staging");
    // The space is already in place by now, so a failed deletion becomes a note on the result
    // instead of an error.
    space.staging_note = engine::remove_plaintext_snapshot(snapshot);
    engine::announce_step("restore:done");
    return space;
  } catch (const RestoreError& e) {
    throw fail_after_cleanup(snapshot, e);
  }
}

RestoredSpace finish_restore(engine::PlaintextSnapshot& snapshot, Trailer trailer, const Path& data_dir) {
  engine::announce_step("restore:open_db");
  // The order matters: migration comes first so that the later steps meet the current schema, the
  // checks pass before compaction rewrites anything, and the connection is closed before the file
  // gets its final name.
  StagedRestore staged = open_staged_db(snapshot.path());
  engine::announce_step("restore:version");
  check_and_migrate_version(staged, trailer.user_version);
  engine::announce_step("restore:integrity");
  check_integrity(staged);
  engine::announce_step("restore:compact");
  reset_identity_and_compact(staged);
  engine::announce_step("restore:close");
  ClosedRestore closed = close_and_flush(std::move(staged), std::move(trailer));
  engine::announce_step("restore:result");
  RestoredSpace space;
  space.created_at = closed.trailer.created_at;
  space.source_space_name = closed.trailer.space_name;
  space.device_id = closed.device_id;
  engine::announce_step("restore:place");
  Placed placed = place_restored_db(closed, data_dir);
  space.space_id = std::move(placed.space_id);
  space.path = std::move(placed.path);
  return space;
}

// ---- the staged database ----

StagedRestore open_staged_db(const Path& path) {
  std::string vfs;
  {
    std::lock_guard lock(vfs_mutex);
    // Copied under the lock, so the open below runs without holding it. An empty name selects
    // SQLite's default VFS.
    vfs = staged_vfs;
  }
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, vfs.empty() ? nullptr : vfs.c_str());
  // Wrapped before rc is judged, because SQLite usually returns a handle even when opening fails,
  // and it has to be released then too. The handle is null only when SQLite could not allocate it,
  // hence the fallback to sqlite3_errstr.
  Conn conn(handle);
  if (rc != SQLITE_OK)
    throw RestoreError(Kind::OpenDb, fmt::format("解出来的库打不开 {}:{}", platform::shown(path),
                                                 handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(handle, 1);
  if (int busy = sqlite3_busy_timeout(handle, kBusyTimeoutMs); busy != SQLITE_OK)
    throw RestoreError(Kind::OpenDb, fmt::format("设 busy_timeout 失败:{}", sqlite3_errstr(busy)));
  guarded(Kind::OpenDb, "打开外键失败:{}", [&] { exec(conn, "PRAGMA foreign_keys = ON"); });
  // Debian's SQLite turns recursive triggers on by default; the schema's triggers assume them off.
  guarded(Kind::OpenDb, "关递归触发器失败:{}", [&] { exec(conn, "PRAGMA recursive_triggers = OFF"); });
  // The device id starts out empty. reset_identity_and_compact fills it, and close_and_flush
  // refuses to go on without it.
  return StagedRestore{path, std::nullopt, std::move(conn)};
}

int64_t user_version(const Conn& conn) {
  return query_row(conn, "PRAGMA user_version", {}, [](const Row& r) { return r.integer(0); });
}

std::string read_journal_mode(const Conn& conn) {
  return query_row(conn, "PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); });
}

std::string read_integrity_check(const Conn& conn) {
  // Takes the first row only: a sound database gives the single row "ok", a damaged one gives its
  // first problem, which ends up in the error message.
  return query_row(conn, "PRAGMA integrity_check", {}, [](const Row& r) { return r.text(0); });
}

void check_and_migrate_version(StagedRestore& staged, int64_t trailer_user_version) {
  const Conn& conn = staged.connection;
  const int64_t v_db = guarded(Kind::Version, "读 user_version 失败:{}", [&] { return user_version(conn); });
  // The trailer's number was recorded beside the stream, the other one comes from the database
  // inside it. A trailer saying 7 over a database saying 8 is refused, whichever is right. This
  // must run before migrate, which moves the database's number.
  if (v_db != trailer_user_version)
    throw RestoreError(Kind::Version,
                       fmt::format("这份备份文件自相矛盾:文件头记的库版本是 v{},库里写的是 v{} —— 文件被拼接过?不恢复",
                                   trailer_user_version, v_db));
  // Migration only goes forward, so a newer database is refused before anything touches it. An
  // equal or older one goes on to migrate.
  if (v_db > kProgramVersion)
    throw RestoreError(Kind::Version,
                       fmt::format("这份备份来自更新版本的澄屿(库 v{},本程序 v{})——请先把澄屿升级到那个版本再恢复",
                                   v_db, kProgramVersion));
  try {
    db::migrate(conn);
  } catch (const SqlError& e) {
    throw RestoreError(Kind::Version,
                       fmt::format("把这份备份从 v{} 前滚到 v{} 失败:{}", v_db, kProgramVersion, sql_text(e)));
  }
  const std::string mode = guarded(Kind::Version, "读 journal_mode 失败:{}", [&] { return read_journal_mode(conn); });
  // In delete mode the finished database is one file, with no write-ahead log beside it. Placement
  // links just that file, so any other mode could leave content behind.
  if (mode != "delete")
    throw RestoreError(Kind::Version, fmt::format("恢复暂存库 journal_mode={}(必须 delete,连接契约被破坏)", mode));
}

RestoreError fk_check_error(const std::string& cause) {
  return RestoreError(Kind::Integrity, fmt::format("foreign_key_check 读不出来:{}", cause));
}

RestoreError integrity_error(const std::string& cause) {
  return RestoreError(Kind::Integrity, fmt::format("查图片完整性失败:{}", cause));
}

void check_integrity(StagedRestore& staged) {
  const Conn& conn = staged.connection;
  const std::string first =
      guarded(Kind::Integrity, "integrity_check 跑不起来:{}", [&] { return read_integrity_check(conn); });
  if (first != "ok")
    throw RestoreError(Kind::Integrity,
                       fmt::format("这份备份解出来的库自身完整性检查没过(integrity_check:{}),不恢复", first));

  std::optional<Stmt> fk;
  guarded(Kind::Integrity, "foreign_key_check 跑不起来:{}", [&] { fk.emplace(conn, "PRAGMA foreign_key_check"); });
  uint64_t violations = 0;
  try {
    while (fk->step()) ++violations;
  } catch (const SqlError& e) {
    throw fk_check_error(sql_text(e));
  }
  // Finalizes the statement before the next queries and, later, compaction use the same
  // connection.
  fk.reset();
  if (violations > 0)
    throw RestoreError(Kind::Integrity, fmt::format("这份备份解出来的库有 {} 条外键违例,不恢复", violations));

  size_t missing = 0;
  try {
    // A database can pass both SQLite checks and still lack image bytes that had not been
    // downloaded when the backup was taken. Those bytes are not in the file, so the restore stops
    // here.
    missing = sync::engine::missing_image_ids(conn).size();
  } catch (const SqlError& e) {
    throw integrity_error(sql_text(e));
  } catch (const Error& e) {
    throw integrity_error(e.what());
  }
  if (missing > 0)
    throw RestoreError(Kind::Integrity,
                       fmt::format("这份备份取的时候还有 {} 张图没下载完字节,恢复它会永久丢掉这些图,所以不恢复。"
                                   "出路只有一条:趁另一台还持有这些图,先让它同步完再重新备份",
                                   missing));
}

void reset_identity_and_compact(StagedRestore& staged) {
  const Conn& conn = staged.connection;
  try {
    // The backup carries the sync settings of the space it was taken from. They are cleared before
    // compaction gives the copy a new device id, so the restored space does not carry on under the
    // old identity.
    sync::transport::clear_sync_config(conn);
  } catch (const SqlError& e) {
    throw RestoreError(Kind::Identity, fmt::format("清除备份里的同步身份失败:{}", sql_text(e)));
  } catch (const Error& e) {
    throw RestoreError(Kind::Identity, fmt::format("清除备份里的同步身份失败:{}", e.what()));
  }
  epoch::CompactSeams seams;
  // Inside compaction's transaction, after the rebuild: where an interruption tests the rollback.
  seams.before_checks = [](const Conn&) { engine::announce_step("restore:compact_checks"); };
  try {
    staged.device_id = epoch::compact(conn, seams).new_device_id;
  } catch (const SqlError& e) {
    throw RestoreError(Kind::Identity, fmt::format("重建这份库的本机身份失败:{}", sql_text(e)));
  } catch (const Error& e) {
    throw RestoreError(Kind::Identity, fmt::format("重建这份库的本机身份失败:{}", e.what()));
  }
}

ClosedRestore close_and_flush(StagedRestore staged, Trailer trailer) {
  // Catches a caller that skipped reset_identity_and_compact: without a new device id the database
  // must not be closed as finished.
  if (!staged.device_id || staged.device_id->empty())
    throw RestoreError(Kind::Close, "身份清场没跑过就来关库(必是 bug)");  // the connection drops with staged
  // Cached statements are still prepared statements, so they have to go first or the check below
  // would find them and refuse the close.
  staged.connection.drop_cached_statements();
  // A statement still prepared would keep the handle open as a zombie: the close must be complete.
  if (sqlite3_next_stmt(staged.connection.raw(), nullptr) != nullptr)
    throw RestoreError(Kind::Close, fmt::format("关恢复暂存库失败:{}", sqlite3_errstr(SQLITE_BUSY)));
  staged.connection.close();

  for (std::string_view suffix : {"-journal", "-wal", "-shm"}) {
    // The suffix is added to the whole file name, as SQLite does: a.db is checked for
    // a.db-journal, a.db-wal and a.db-shm. A leftover would mean that the main file may not hold
    // everything.
    Path companion = staged.path.native() + std::string(suffix);
    std::error_code error;
    if (platform::files().exists(companion, error))
      throw RestoreError(Kind::Close,
                         fmt::format("恢复暂存库关闭后仍有 {} 残留(DELETE journal 契约被破坏),不落位", platform::shown(companion)));
  }
  std::error_code error;
  std::unique_ptr<platform::OpenFile> file = platform::files().open_read(staged.path, error);
  if (!file) throw RestoreError(Kind::Close, fmt::format("刷盘前打开失败:{}", error.message()));
  // The content is flushed before place_restored_db creates the final name, so that after a power
  // cut the name does not lead to unwritten data.
  if (std::error_code synced = file->sync())
    throw RestoreError(Kind::Close, fmt::format("刷盘失败:{}", synced.message()));
  return ClosedRestore{std::move(staged.path), std::move(trailer), std::move(*staged.device_id)};
}

// ---- placement ----

Placed place_restored_db(const ClosedRestore& closed, const Path& data_dir) {
  const Path name = closed.path.filename();
  if (name.empty()) throw RestoreError(Kind::Placement, "恢复暂存库没有文件名(必是 bug)");
  // The stem becomes the space id: a staging file a.db gives id "a" and destination data_dir/a.db.
  // It must be valid UTF-8 because it is handed on as text.
  const std::string stem = name.stem().native();
  if (stem.empty() || !util::is_valid_utf8(stem))
    throw RestoreError(Kind::Placement, "恢复暂存库文件名不合法(必是 bug)");
  const Path destination = data_dir / name;
  // Linking gives the flushed file a second name without copying it, and it fails if the
  // destination exists, where a rename could replace another space's database.
  if (std::error_code error = platform::files().link(closed.path, destination)) {
    if (error == std::errc::file_exists)
      throw RestoreError(Kind::Placement, fmt::format("{} 已经有文件了,没有覆盖它", platform::shown(destination)));
    throw RestoreError(Kind::Placement,
                       fmt::format("恢复出来的库落位失败 {}:{}", platform::shown(destination), error.message()));
  }
  engine::announce_step("restore:linked");
  // The new name must survive a power cut before the space is announced; if it cannot be made
  // durable, the name is taken back so that a failed restore leaves the data directory as it was.
  if (std::error_code error = platform::files().sync_dir(data_dir)) {
    (void)platform::files().remove(destination);
    throw RestoreError(Kind::Placement,
                       fmt::format("恢复出来的库落位失败 {}:{}", platform::shown(destination), error.message()));
  }
  (void)platform::files().remove(closed.path);  // the restore deletes again and reports
  // The destination name stays valid after the staging name is removed, as both were links to one
  // file.
  return Placed{stem, destination};
}

// Takes effect at the next open_staged_db; a connection already open keeps its VFS. An empty name
// restores the default.
void set_staged_vfs_for_tests(std::string vfs_name) {
  std::lock_guard lock(vfs_mutex);
  staged_vfs = std::move(vfs_name);
}

}  // namespace qv::backup::restore
