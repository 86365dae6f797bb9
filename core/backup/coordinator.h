// The backup coordinator: backup settings, setup, runs, staging and the automatic schedule.
//
// The settings file and the backup key are coordinator_settings.cpp; the coordinator object (paths,
// run slot, staging block, setup, runs, sweeps) is coordinator_core.cpp and coordinator_runs.cpp.
//
// `.backup.json` stores the backup folder and the 32-byte backup key, the key sealed by the per-user
// secret protection (platform/protect.h) and written as padded Base64 in `key_protected`; only this
// user on this machine can unseal it, so a copied file loads as Corrupt. The file is written only
// here:
//
//   {
//     "key_protected": "…",
//     "dir": "/home/u/备份"
//   }
//
// (two-space indentation, no newline after the closing brace). A clear `key_hex` member (64 hex
// digits) is accepted when reading and is resealed into `key_protected` when the folder changes.
//
// The setup state is read from the disk on every call; nothing is cached. A save goes through a
// temporary ".backup.json.tmp-{ULID}" beside the file; when the file is absent and such a temporary
// is there, a save was interrupted, and setting up again would mint a second key and make every
// existing backup unreadable: the load reports HalfWritten instead of NotSetUp, and nothing here
// deletes the temporary.
//
// The operations hold no lock of their own; the coordinator runs them under its mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/automatic.h"
#include "backup/engine.h"
#include "backup/restore.h"
#include "backup/rotation.h"
#include "backup/format.h"
#include "base/error.h"

namespace qv::backup {

// The loaded settings.
struct BackupSettings {
  std::filesystem::path dir;  // exactly as stored, not trimmed
  BackupKey key{};
};

// Why loading or saving the settings failed. what() is the display text callers show.
class SettingsProblem : public Error {
 public:
  enum class Kind { NotSetUp, HalfWritten, Corrupt, Io };

  static SettingsProblem not_set_up();
  // The leftover temporaries, in ascending path order.
  static SettingsProblem half_written(std::vector<std::filesystem::path> paths);
  static SettingsProblem corrupt(std::string detail);
  static SettingsProblem io(std::string detail);

  Kind kind() const { return kind_; }
  // The carried text of Corrupt and Io; empty otherwise.
  const std::string& detail() const { return detail_; }
  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  std::string text() const { return what(); }

 private:
  SettingsProblem(Kind kind, std::string detail, std::vector<std::filesystem::path> paths);
  Kind kind_;
  std::string detail_;
  std::vector<std::filesystem::path> paths_;
};

// The prefix of the settings file's temporaries, whatever the file's own name (test mode too).
inline constexpr std::string_view kSettingsTempPrefix = ".backup.json.tmp-";

namespace coordinator {

// What save_settings writes: the key member (the sealed form, or the clear form carried over from a
// hand-made file) and the folder text.
struct SettingsRecord {
  enum class KeyMember { Protected, Hex };
  KeyMember key_member = KeyMember::Protected;
  std::string key_text;  // Base64 of the sealed key, or 64 hex digits
  std::string dir;
  bool operator==(const SettingsRecord&) const = default;
};

// The file's text as a record, by the reading rules: one object, members key_protected / key_hex /
// dir only, each once, exactly one key member, dir present, all strings; the key itself is not
// decoded here. Throws SettingsProblem Corrupt "JSON 不合法:…".
SettingsRecord parse_settings(std::string_view text);

// The file's text as settings: parsed, the key decoded (unsealed, or the clear hex), the folder
// not blank. Throws SettingsProblem Corrupt.
BackupSettings settings_from_text(std::string_view text);

// Reads the settings. Throws SettingsProblem: NotSetUp when the file and its directory are absent
// or the file is absent with no temporary beside it, HalfWritten when temporaries are there,
// Corrupt for content that is not acceptable (the key is checked before the folder), Io for a
// failing read. Never creates or removes anything.
BackupSettings load_settings(const std::filesystem::path& settings_path);

// Replaces the file atomically (creating its directory). Throws SettingsProblem Io.
void save_settings(const std::filesystem::path& settings_path, const SettingsRecord& record);

// The file's text for a record, as save_settings writes it.
std::string settings_text(const SettingsRecord& record);

// Seals the new key and saves it with the folder. Only NotSetUp goes on: an existing setup is
// refused as Corrupt "已经设置过备份了,不能重复生成钥" and the file is not touched; HalfWritten,
// Corrupt and Io are passed on. Returns the key. Throws SettingsProblem.
BackupKey store_new_key(const std::filesystem::path& settings_path, const std::filesystem::path& backup_dir,
                        const BackupKey& key);

// Replaces the folder, keeping the key member (a valid clear key_hex is resealed into
// key_protected). A missing file is Io "读备份设置失败:…", not NotSetUp. REQUIRES: the folder was
// validated by the caller. Throws SettingsProblem.
void save_new_dir(const std::filesystem::path& settings_path, const std::filesystem::path& backup_dir);

// The path as UTF-8 text; Io "备份目录路径不是合法 UTF-8" when it is not valid UTF-8.
std::string dir_text(const std::filesystem::path& path);

}  // namespace coordinator

// ---- The coordinator object ----

struct BackupPaths {
  std::filesystem::path settings_file;
  std::filesystem::path auto_file;
  std::filesystem::path staging_dir;
  std::filesystem::path default_dir;
  std::filesystem::path db_path;
  std::optional<std::filesystem::path> data_dir;  // absent in test mode
};

enum class RunKind { Backup, Cleanup, Restore };
// "备份", "清扫", "恢复"
std::string_view run_kind_word(RunKind kind);
// "backup", "cleanup", "restore"
std::string_view run_kind_name(RunKind kind);

// The error of every coordinator operation. what() is the display text the page shows.
class BackupError : public Error {
 public:
  enum class Kind {
    BackupBusy, CleanupBusy, RestoreBusy, RestoreFailed, Blocked, NotSetUp, AwaitingConfirmation,
    NoPendingSetup, CodeMismatch, Settings, Refused, SpaceListing, VerifyFailed,
  };
  static BackupError busy(Kind kind, RunKind running);  // REQUIRES: one of the three busy kinds
  static BackupError with_text(Kind kind, std::string text);
  static BackupError plain(Kind kind);  // NotSetUp, AwaitingConfirmation, NoPendingSetup, CodeMismatch
  Kind kind() const { return kind_; }
  std::string text() const { return what(); }

 private:
  BackupError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind_;
};

struct BackupStatusView {
  bool configured = false;
  std::string dir;
  std::optional<std::string> blocked;
  std::optional<std::string> busy;
  bool awaiting_ceremony = false;
  std::optional<std::string> problem;
};

struct MadeEntry {
  std::string space_id;
  std::string path;
  uint64_t bytes = 0;
};

struct FailedEntry {
  std::string space_id;
  std::string message;
  std::optional<std::string> leftover_kind;  // "unverified" or "invalid"
  std::optional<std::string> leftover_path;
};

struct BackupRunReport {
  std::vector<MadeEntry> made;
  std::vector<FailedEntry> failed;
  uint64_t skipped = 0;
  std::optional<std::string> fatal;
  std::optional<std::string> blocked;
};

struct BatchRun {
  engine::BatchResult result;
  uint64_t discovered = 0;
  BackupSettings settings;
};

struct SpaceRotation {
  std::string space_id;
  automatic::RotationReport report;
};

struct AutoSkip {
  enum class Kind { Busy, Disabled, NotConfigured, SetupPending, NotDue };
  Kind kind = Kind::NotDue;
  RunKind busy = RunKind::Backup;  // for Busy
};

struct AutoTickOutcome {
  enum class Kind { Skipped, Ran, Problem };
  Kind kind = Kind::Skipped;
  AutoSkip skip;                       // Skipped
  BackupRunReport report;              // Ran
  std::vector<SpaceRotation> rotations;  // Ran
  std::string text;                    // Ran: the summary; Problem: the problem
};

struct AutoBackupNotice {
  std::string reason;
  std::string text;
};

struct PathWhy {
  std::string path;
  std::string why;
};

struct AutoBackupStatusView {
  bool enabled = false;
  uint32_t every_minutes = 1440;
  uint32_t keep = 3;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_result;
  std::optional<std::string> problem;
  std::optional<std::string> pending_notice;
  std::vector<PathWhy> released;
  std::vector<PathWhy> retry;
};

// One backup file of the folder, from the directory listing alone (no file is opened).
struct BackupFileView {
  std::string path, file_name;  // display texts (invalid UTF-8 replaced)
  uint64_t bytes = 0;
  std::optional<uint64_t> modified_ms;  // whole milliseconds since 1970; none before 1970
};

// What a verified file holds, from its trailer.
struct BackupManifestView {
  std::string space_id;
  std::optional<std::string> space_name;
  std::string created_at, app_version;
  uint64_t plain_bytes = 0;
};

// A restore's result for the page; `integrated` and `warnings` are the command's (it mounts the
// new space after the coordinator returns).
struct RestoreReport {
  std::string space_id, path;
  std::optional<std::string> source_space_name;
  std::string created_at;
  bool integrated = false;
  std::vector<std::string> warnings;
};

struct RestoreOutcome {
  restore::RestoredSpace space;
  std::string path_text;  // display text of space.path
};

namespace coordinator {

// "这份备份不是你输入的这个备份码的:码抄错了,或者选错了文件" for WrongKey, the error's message otherwise.
std::string restore_error_text(const restore::RestoreError& error);

// Whether a file name counts as a backup's: longer than 6 bytes and ending ".qvbak", byte for byte.
bool is_backup_file_name(std::string_view name);

// The parts of an automatic run's summary joined with " · ".
std::string auto_summary(const BackupRunReport& report, const std::vector<SpaceRotation>& rotations);
// The notice worth telling the windows about, if any.
std::optional<AutoBackupNotice> auto_notice(const AutoTickOutcome& outcome);

BackupPaths paths_in_app_dirs(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
                              const std::filesystem::path& main_db);
BackupPaths paths_beside_db(const std::filesystem::path& main_db);

BackupError settings_error(const SettingsProblem& problem);
std::string stop_text(engine::StopReason reason, const std::string& message);
BackupError stop_to_error(const engine::BatchStop& stop);

}  // namespace coordinator

// The backup subsystem's shared state. One std::mutex (never poisoned: a panicking holder leaves
// the state as it was) guards the five in-memory facts; the run slot lets one backup, cleanup or
// restore job run at a time without holding the lock, and a second request is refused at once.
// Safe to call from any thread.
class BackupCoordinator {
 public:
  BackupCoordinator(BackupPaths paths, std::string app_version)
      : paths_(std::move(paths)), app_version_(std::move(app_version)) {}

  const BackupPaths& paths() const { return paths_; }
  const std::string& app_version() const { return app_version_; }

  // Setup ceremony and folder. begin_setup and confirm_setup hold the lock throughout.
  std::string begin_setup(const std::optional<std::string>& dir);
  void confirm_setup(std::string_view code);
  void cancel_setup();
  BackupStatusView backup_dir();
  void set_dir(const std::string& dir);
  std::filesystem::path validate_dir(const std::string& dir);

  // Runs. backup_all_spaces and finish_batch REQUIRE the run slot held by the caller.
  BackupRunReport run_now();
  BatchRun backup_all_spaces();
  BackupRunReport finish_batch(const engine::BatchResult& result, uint64_t discovered);

  // The automatic schedule. auto_tick never fails; the others throw BackupError.
  AutoTickOutcome auto_tick();
  AutoBackupStatusView auto_status();
  AutoBackupStatusView set_auto(bool enabled);
  AutoBackupStatusView reset_auto();
  void record_auto_outcome(AutoFile& file, const std::string& outcome, bool success);
  // Replaces the monotonic clock (tests); empty restores steady_clock.
  void set_monotonic_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

  // Backup files. list_backups and verify_file take neither the lock nor the slot and write nothing.
  // The settings, or NotSetUp / Settings.
  BackupSettings configured_settings();
  // The folder's backup files, newest first (equal times and timeless ones by name); a missing
  // folder is an empty list. Symbolic links and directories are left out.
  std::vector<BackupFileView> list_backups();
  // Checks one file directly inside the backup folder with the stored key.
  BackupManifestView verify_file(const std::string& path);
  // Restores a file as a new space with the key of the typed code (the stored settings are not
  // read: a machine where backups were never set up restores too). Holds the run slot as Restore.
  // A plaintext copy left behind sets the staging block. The code never reaches a log line.
  RestoreOutcome restore_file(const std::string& file, const std::string& code);

  // Sweeps of the staging area.
  std::optional<std::string> startup_sweep();
  BackupStatusView retry_cleanup();

  // Frees the slot when it ends, however the job ends (exceptions included).
  class SlotGuard {
   public:
    explicit SlotGuard(BackupCoordinator& owner) : owner_(&owner) {}
    SlotGuard(SlotGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    ~SlotGuard();

   private:
    BackupCoordinator* owner_;
  };
  // Takes the slot as kind, or throws the busy variant `busy` with the kind holding it.
  SlotGuard take_slot(RunKind kind, BackupError::Kind busy);
  // Takes the slot, or gives the kind holding it.
  std::optional<SlotGuard> try_take_slot(RunKind kind, RunKind* holder);

  // The staging block (set by a PlaintextLeft stop and by an unclean sweep).
  std::optional<std::string> block() const;

 private:
  struct PendingSetup {
    std::filesystem::path dir;
    BackupKey key{};
  };
  const BackupPaths paths_;
  const std::string app_version_;

  mutable std::mutex mutex_;
  std::optional<std::string> pending_notice_;                             // guarded by mutex_
  std::optional<std::string> block_;                                      // guarded by mutex_
  std::optional<PendingSetup> pending_setup_;                             // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> last_auto_attempt_;  // guarded by mutex_
  std::optional<RunKind> run_slot_;                                       // guarded by mutex_
  std::function<std::chrono::steady_clock::time_point()> monotonic_;      // guarded by mutex_
};

}  // namespace qv::backup
