/*
 * Takes each space in turn from its live database to a self-checked encrypted file. backup_space
 * drives back_up_one, which checks the live file, has a stripped plaintext snapshot made in
 * staging, lets write_file encrypt it, deletes the plaintext and then verifies the result. The
 * order matters: once a snapshot exists, a failure has to pass through its removal, and plaintext
 * that will not go away ends the batch. Problems travel as values, a SpaceOutcome for the space
 * and a BatchStop for the rest, and the only state shared between calls is the step hook.
 */
#include "backup/engine.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <variant>

#include "backup/coordinator.h"
#include "backup/reader.h"
#include "backup/snapshot_strip.h"
#include "backup/stripped_copy.h"
#include "backup/writer.h"
#include "base/error.h"
#include "base/platform/files.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "base/util/timefmt.h"
#include "base/util/ulid.h"
#include "base/util/wallclock.h"

namespace qv::backup::engine {
namespace {

std::mutex hook_mutex;
std::function<void(std::string_view)> step_hook;  // guarded by hook_mutex

// The hook is copied under the lock and called after it is released. A hook that itself calls
// set_step_hook_for_tests would otherwise lock a non-recursive mutex twice on one thread.
void step(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = step_hook;
  }
  if (hook) hook(name);
}

bool is_missing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// Falls back to what() so that a failure text does not end in nothing after its colon.
std::string sql_text(const SqlError& e) { return e.message().empty() ? e.what() : e.message(); }

// The output of a backup, announcing each write to the step hook (one per preamble and per frame
// part), so an interruption can be placed inside a frame.
class AnnouncedFile : public platform::OpenFile {
 public:
  // Holds only a reference, so the wrapped file must outlive this object; write_file ends the
  // wrapper's scope before it resets the output.
  explicit AnnouncedFile(platform::OpenFile& inner) : inner_(inner) {}
  std::size_t read(std::span<uint8_t> into, std::error_code& error) override { return inner_.read(into, error); }
  std::size_t write(std::span<const uint8_t> bytes, std::error_code& error) override {
    // Announced before the bytes are passed on, so a process ended in the hook leaves a file
    // without this write.
    step("frame");
    return inner_.write(bytes, error);
  }
  std::error_code sync() override { return inner_.sync(); }

 private:
  platform::OpenFile& inner_;
};

struct Failed {
  FailureDetail detail;
};

// For failures with no backup file to report: made is absent and the leftover stays at Kind::None.
SpaceOutcome failed(const std::string& space_id, std::string message) {
  return {space_id, std::nullopt, {{}, std::move(message)}};
}

// Deletes a file whose writing failed; the failure text grows when it cannot be deleted.
FailureDetail discard_partial(const Path& path, std::string message) {
  std::error_code error = platform::files().remove(path);
  // A file that is already gone counts as deleted, so the original message is returned unchanged
  // and no leftover is reported.
  if (!error || is_missing(error)) return {{}, std::move(message)};
  return {{Leftover::Kind::BrokenBackup, path}, fmt::format("{};而且这个半截文件也删不掉({})", message, error.message())};
}

// Gives the complete temporary its final name without replacing anything. Returns the failure text.
std::optional<std::string> place_final(const Path& partial, const Path& final_path) {
  platform::Files& files = platform::files();
  std::error_code error = files.link(partial, final_path);
  if (error == std::errc::file_exists) return fmt::format("这个名字已经有文件了,没有覆盖它:{}", platform::shown(final_path));
  if (error) {
    // A folder without hard links (FAT, some network shares): check the name, then rename.
    std::error_code exists_error;
    if (files.exists(final_path, exists_error))
      return fmt::format("这个名字已经有文件了,没有覆盖它:{}", platform::shown(final_path));
    // exists() could not tell whether the name is taken, so the rename is not tried: it might
    // replace a backup.
    if (exists_error) return fmt::format("建备份文件失败 {}:{}", platform::shown(final_path), exists_error.message());
    // The rename also takes the temporary name away, so this path needs no separate remove.
    if (std::error_code renamed = files.rename(partial, final_path))
      return fmt::format("建备份文件失败 {}:{}", platform::shown(final_path), renamed.message());
    return std::nullopt;
  }
  // Both names now lead to the complete file; a temporary that stays is removed by the next run.
  (void)files.remove(partial);
  return std::nullopt;
}

struct Written {
  uint64_t plain_bytes = 0;
};

// Steps 13 to 20: the encrypted file under its final name, flushed, or the failure.
std::variant<Written, FailureDetail> write_file(const spaces::SpaceIdentity& space, const BackupSettings& settings,
                                                const Path& snapshot_path, const std::optional<std::string>& name,
                                                const std::string& app_version, Path& final_path) {
  platform::Files& files = platform::files();
  step("name");
  // Set before the first step that can fail, because the caller reports this path when a later
  // step goes wrong.
  final_path = settings.dir / backup_file_name(space.space_id, wallclock::now_ns());
  // The temporary sits in the same folder as the final name, since a hard link cannot cross file
  // systems.
  Path partial = final_path.parent_path() / partial_name(final_path.filename().native());

  step("open_snapshot");
  std::error_code error;
  std::unique_ptr<platform::OpenFile> source = files.open_read(snapshot_path, error);
  if (!source) return FailureDetail{{}, fmt::format("读临时快照失败:{}", error.message())};

  step("salt");
  Salt salt{};
  try {
    // The file key is derived from the backup key and this salt, while a frame's nonce is just its
    // number (format.cpp). Two files with the same salt would therefore repeat key and nonce
    // pairs, so a failing random source ends the attempt.
    random::fill(salt);
  } catch (const std::exception& e) {
    return FailureDetail{{}, fmt::format("取随机数失败(拒绝用任何替代来源):{}", e.what())};
  }

  step("create");
  std::error_code exists_error;
  // An early refusal that saves encrypting the whole snapshot for a taken name. It does not settle
  // the matter: place_final tests the name again when the file is complete.
  if (files.exists(final_path, exists_error))
    return FailureDetail{{}, fmt::format("这个名字已经有文件了,没有覆盖它:{}", platform::shown(final_path))};
  // A failure here returns without discard_partial, because a file already under the temporary
  // name was not created by this call.
  std::unique_ptr<platform::OpenFile> output = files.create_new(partial, error);
  if (!output) {
    if (error == std::errc::file_exists)
      return FailureDetail{{}, fmt::format("这个名字已经有文件了,没有覆盖它:{}", platform::shown(final_path))};
    return FailureDetail{{}, fmt::format("建备份文件失败 {}:{}", platform::shown(final_path), error.message())};
  }

  // The clock is read a second time here, so created_at can be slightly later than the time in the
  // file name.
  TrailerMeta meta{space.space_id, timefmt::format_instant(wallclock::now_ns()), app_version, name, kSchemaVersion};
  std::optional<std::string> failure;
  uint64_t plain_bytes = 0;
  step("write");
  // An Error is turned into text instead of leaving the function, so the code below still closes
  // and deletes the temporary.
  try {
    AnnouncedFile announced(*output);
    plain_bytes = write_backup(*source, announced, settings.key, salt, kChunk, meta).plain_bytes;
    step("flush");
    // Flushed before the file gets its final name; otherwise a crash could leave a backup name on
    // contents that never reached the disk.
    if (std::error_code synced = output->sync()) failure = fmt::format("刷写备份文件失败:{}", synced.message());
  } catch (const Error& e) {
    failure = e.what();
  }
  // Closed before the delete or rename below, which Windows can refuse for an open file.
  output.reset();
  if (failure) return discard_partial(partial, *failure);

  step("rename");
  if (auto refused = place_final(partial, final_path)) return discard_partial(partial, *refused);
  step("sync_dir");
  // The new name lives in the folder, so the folder needs its own flush. If that fails, the file
  // is deleted under its final name, as the temporary name has been dealt with by then.
  if (std::error_code synced = files.sync_dir(final_path.parent_path()))
    return discard_partial(final_path, fmt::format("刷写备份文件失败:{}", synced.message()));
  return Written{plain_bytes};
}

// Steps 10 and 11: the stripped snapshot, written in one pass where the schema allows it, else by
// VACUUM INTO on the live connection and the strip's rewrite. The failure text, if any.
std::optional<std::string> take_stripped_snapshot(const Conn& live, const Path& live_path, const Path& snapshot_path) {
  bool plain = false;
  try {
    plain = holds_only_plain_objects(live);
  } catch (const SqlError& e) {
    return fmt::format("取快照失败:{}", sql_text(e));
  }
  if (plain) return write_stripped_snapshot(live_path, snapshot_path);
  try {
    // VACUUM INTO copies a consistent state of the database, including content still in the WAL.
    // The path is a bound parameter, so quotes in it need no escaping.
    exec(live, "VACUUM INTO ?1", {snapshot_path.native()});
  } catch (const SqlError& e) {
    return fmt::format("取快照失败:{}", sql_text(e));
  }
  step("strip");
  return sync::boot::strip_derived_from_snapshot(snapshot_path.native());
}

// Steps 1 to 7 on the open connection; the failure text, if any.
std::optional<std::string> check_live(const spaces::SpaceIdentity& space, const Conn& conn) {
  step("identity");
  platform::FileIdentity now;
  try {
    // Looks at the file that is at the path now, after the connection was opened, and compares it
    // with the identity recorded in space.
    now = spaces::file_identity(space.path);
  } catch (const Error& e) {
    return fmt::format("空间 {} 取文件身份失败:{}", space.space_id, e.what());
  }
  if (!(now == space.file_identity))
    return fmt::format("空间 {} 的库文件在这中间被换过了(物理身份对不上)——这一份不备,免得把别人的库按这个空间的身份存下来",
                       space.space_id);
  step("user_version");
  int64_t version = 0;
  try {
    version = user_version(conn);
  } catch (const SqlError& e) {
    return fmt::format("空间 {} 读 user_version 失败:{}", space.space_id, sql_text(e));
  }
  // Only an exact match passes: with kSchemaVersion at 37, both a v36 and a v38 database are
  // refused.
  if (version != kSchemaVersion)
    return fmt::format("空间 {} 的库版本是 v{},本程序是 v{}——版本对不上的库不备", space.space_id, version,
                       kSchemaVersion);
  return std::nullopt;
}

// One space's turn. Returns its outcome and, when the batch must stop, the stop.
std::pair<SpaceOutcome, std::optional<BatchStop>> back_up_one(const spaces::SpaceIdentity& space,
                                                              const BackupSettings& settings,
                                                              const Path& staging_dir,
                                                              const std::string& app_version) {
  const std::string& id = space.space_id;
  step("open");
  Conn conn;
  try {
    // Read-write without create: this SQLite refuses VACUUM INTO from a WAL database with a
    // generated column on a read-only connection. The connection only reads and runs VACUUM INTO,
    // which never writes its source, and a missing file is still not created.
    conn = Conn::open(space.path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  } catch (const SqlError& e) {
    return {failed(id, fmt::format("空间 {} 的库打不开 {}:{}", id, platform::shown(space.path), sql_text(e))), std::nullopt};
  }
  step("busy_timeout");
  // Lets SQLite wait up to 5000 ms for a lock held by another connection before it reports busy.
  if (int rc = sqlite3_busy_timeout(conn.raw(), 5000); rc != SQLITE_OK)
    return {failed(id, sqlite3_errstr(rc)), std::nullopt};
  // Runs before staging, so a refused space has no plaintext to clean up and the batch goes on.
  if (auto text = check_live(space, conn)) return {failed(id, *text), std::nullopt};
  std::optional<std::string> name;
  try {
    name = spaces::read_space_name(conn);
  } catch (const std::exception&) {
    name.reset();  // an unreadable name never fails the space
  }

  step("staging");
  SnapshotOrText staged = staging_db_path(staging_dir);
  // The staging folder is shared by the whole batch, so a problem with it stops the batch instead
  // of failing just this space.
  if (!staged.snapshot)
    return {failed(id, staged.text), BatchStop{StopReason::StagingProblem, staged.text}};
  PlaintextSnapshot& snapshot = *staged.snapshot;
  // Failures between here and the plaintext removal return through this helper. It deletes the
  // snapshot, and adds a stop to the outcome only when that deletion fails.
  auto cleanup = [&](FailureDetail detail) {
    auto [after, stop] = fail_after_cleanup(snapshot, std::move(detail));
    return std::pair{SpaceOutcome{id, std::nullopt, std::move(after)}, std::move(stop)};
  };

  const std::string& snapshot_text = snapshot.path().native();
  // The path is given to SQLite as text, which it expects in UTF-8.
  if (!util::is_valid_utf8(snapshot_text)) return cleanup({{}, "暂存路径不是合法 UTF-8"});
  step("snapshot");
  if (auto text = take_stripped_snapshot(conn, space.path, snapshot.path())) return cleanup({{}, *text});
  step("close_live");
  // Encryption reads only the snapshot, so the live database need not stay open during the long
  // write.
  conn.close();

  Path final_path;
  auto written = write_file(space, settings, snapshot.path(), name, app_version, final_path);
  if (auto* detail = std::get_if<FailureDetail>(&written)) return cleanup(std::move(*detail));
  uint64_t plain_bytes = std::get<Written>(written).plain_bytes;

  step("remove_plaintext");
  // Comes before verification, so the plaintext does not stay on disk while the backup is checked.
  // If it cannot be deleted, the finished backup is kept but reported as UnverifiedBackup, and the
  // batch stops.
  if (auto text = remove_plaintext_snapshot(snapshot)) {
    FailureDetail detail{{Leftover::Kind::UnverifiedBackup, final_path},
                         fmt::format("{}。⚠ 这个空间的备份文件已经写出来了,但**没来得及自验**:{}", *text, platform::shown(final_path))};
    return {SpaceOutcome{id, std::nullopt, std::move(detail)}, BatchStop{StopReason::PlaintextLeft, *text}};
  }
  step("verify");
  try {
    // MadeBackup is built only once this returns, and its salt is the one the verification
    // reports, not the one write_file drew.
    VerifiedBackup verified = verify_backup(final_path, settings.key);
    return {SpaceOutcome{id, MadeBackup{final_path, plain_bytes, verified.salt}, {}}, std::nullopt};
  } catch (const VerifyError& e) {
    return {SpaceOutcome{id, std::nullopt, discard_unverified_file(final_path, fmt::format("自验没过:{}", e.text()))},
            std::nullopt};
  }
}

}  // namespace

int64_t user_version(const Conn& conn) { return pragma_int(conn, std::nullopt, "user_version"); }

BatchResult backup_space(const std::vector<spaces::SpaceIdentity>& spaces, const BackupSettings& settings,
                         const Path& staging_dir, const std::string& app_version) {
  BatchResult result;
  for (const spaces::SpaceIdentity& space : spaces) {
    auto [outcome, stop] = back_up_one(space, settings, staging_dir, app_version);
    // Stored before the stop is looked at, so the stopping space is the last outcome. If B stops a
    // batch of A, B and C, the result holds A and B, and C does not appear.
    result.outcomes.push_back(std::move(outcome));
    if (stop) {
      result.stop = std::move(stop);
      break;
    }
  }
  return result;
}

std::pair<FailureDetail, std::optional<BatchStop>> fail_after_cleanup(PlaintextSnapshot& snapshot,
                                                                       FailureDetail detail) {
  auto text = remove_plaintext_snapshot(snapshot);
  if (!text) return {std::move(detail), std::nullopt};
  // The outcome carries both problems, the original first, while the stop carries only the cleanup
  // text. The leftover in detail is kept.
  detail.message = fmt::format("{};另外:{}", detail.message, *text);
  return {std::move(detail), BatchStop{StopReason::PlaintextLeft, *text}};
}

FailureDetail discard_unverified_file(const Path& path, const std::string& message) {
  std::error_code error = platform::files().remove(path);
  if (!error || is_missing(error)) return {{}, message};
  return {{Leftover::Kind::BrokenBackup, path},
          fmt::format("{};而且这个坏文件也删不掉({})——它不是一份可用的备份", message, error.message())};
}

std::optional<BatchStop> probe_backup_dir(const Path& dir, bool delete_partials) {
  platform::Files& files = platform::files();
  auto stop = [&](std::string text) { return BatchStop{StopReason::BackupDirUnusable, std::move(text)}; };
  if (std::error_code error = files.create_dirs(dir)) return stop(fmt::format("建不出 {}:{}", platform::shown(dir), error.message()));
  if (delete_partials) {
    for (const std::string& name : files.list_dir(dir).names) {
      std::error_code type_error;
      // symlink_status does not follow links, so a link or folder with a matching name is left
      // alone. If the type cannot be read, it is not regular and the entry stays too.
      if (is_partial_name(name) &&
          std::filesystem::symlink_status(dir / name, type_error).type() == std::filesystem::file_type::regular)
        (void)files.remove(dir / name);
    }
  }
  Path probe = dir / (std::string(kProbePrefix) + ulid::mint());
  std::error_code error;
  std::unique_ptr<platform::OpenFile> file = files.create_new(probe, error);
  if (!file) return stop(fmt::format("写不进 {}:{}", platform::shown(dir), error.message()));
  static constexpr uint8_t kByte[] = {'x'};
  std::error_code first = platform::write_all(*file, kByte);
  // Some file systems report a full disk only on flush. It is skipped after a failed write, so the
  // first error is the one reported, and the probe is deleted either way.
  if (!first) first = file->sync();
  file.reset();
  (void)files.remove(probe);
  if (first) return stop(fmt::format("写不进 {}:{}", platform::shown(dir), first.message()));
  return std::nullopt;
}

std::string backup_file_name(std::string_view space_id, int64_t now_ns) {
  timefmt::Instant t = timefmt::Instant::from_ns(now_ns);
  // Rounds down for times before 1970, where plain division would round towards zero. For secs =
  // -1 this gives day -1 and in_day 86399, that is 23:59:59 on the day before.
  int64_t days = t.secs >= 0 ? t.secs / 86400 : -((-t.secs + 86399) / 86400);
  int64_t in_day = t.secs - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  timefmt::civil_from_days(days, y, m, d);
  // The first 8 characters, counted in code points.
  size_t end = 0;
  // A valid id is cut between code points, so eight three-byte characters give 24 bytes; an id
  // that is not valid UTF-8 is cut after eight bytes. A shorter id is used whole.
  for (int count = 0; count < 8 && end < space_id.size(); ++count) {
    if (util::is_valid_utf8(space_id))
      (void)util::decode_utf8_at(space_id, end);
    else
      ++end;
  }
  // An in_day of 45296 becomes 123456. The ULID separates backups of one space made in the same
  // second.
  return fmt::format("quorvel-{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}.qvbak", space_id.substr(0, end), y, m, d,
                     in_day / 3600, in_day / 60 % 60, in_day % 60, ulid::mint());
}

std::string partial_name(std::string_view final_name) {
  return fmt::format(".{}{}", final_name, kPartialSuffix);
}

// Has to agree with backup_file_name and partial_name: if the prefix or ending changes there but
// not here, probe_backup_dir no longer finds the leftovers. A finished backup lacks the leading
// dot and the suffix, so it does not match.
bool is_partial_name(std::string_view name) {
  return name.starts_with(".quorvel-") && name.ends_with(std::string(".qvbak") + std::string(kPartialSuffix));
}

void announce_step(std::string_view name) { step(name); }

void set_step_hook_for_tests(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(hook_mutex);
  // A step that has already copied the old hook may still call it after this returns.
  step_hook = std::move(hook);
}

}  // namespace qv::backup::engine
