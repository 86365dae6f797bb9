// The coordinator object: errors, run slot, setup ceremony, folder, and the sweeps of the staging
// area.
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <exception>

#include "backup/backup_code.h"
#include "backup/coordinator.h"
#include "base/util/text.h"
#include "base/util/wallclock.h"

namespace qv::backup {
namespace {

}  // namespace

// The word put into the busy messages shown to the user; run_kind_name gives the fixed English
// form for the status view. The empty return is reached just for a value outside the enumerators.
std::string_view run_kind_word(RunKind kind) {
  switch (kind) {
    case RunKind::Backup: return "备份";
    case RunKind::Cleanup: return "清扫";
    case RunKind::Restore: return "恢复";
  }
  return "";
}

std::string_view run_kind_name(RunKind kind) {
  switch (kind) {
    case RunKind::Backup: return "backup";
    case RunKind::Cleanup: return "cleanup";
    case RunKind::Restore: return "restore";
  }
  return "";
}

// The kind says what the caller wanted to do and running says what is in its way. Kinds other than
// CleanupBusy and RestoreBusy all come out as BackupBusy.
BackupError BackupError::busy(Kind kind, RunKind running) {
  std::string_view word = run_kind_word(running);
  switch (kind) {
    case Kind::CleanupBusy: return BackupError(kind, fmt::format("现在有一趟{}在跑,等它结束再清扫", word));
    case Kind::RestoreBusy: return BackupError(kind, fmt::format("现在有一趟{}在跑,等它结束再恢复", word));
    default: return BackupError(Kind::BackupBusy, fmt::format("现在有一趟{}在跑,等它结束再备份", word));
  }
}

// Only SpaceListing gets a lead-in added here, so its callers pass the bare cause. Texts of other
// kinds must already be complete sentences for the user.
BackupError BackupError::with_text(Kind kind, std::string text) {
  if (kind == Kind::SpaceListing) text = fmt::format("读不出这台机器上有哪些空间,整批没跑:{}", text);
  return BackupError(kind, text);
}

// Meant for kinds with a fixed text. A kind not listed comes out as CodeMismatch, so a new
// fixed-text kind needs its own case here.
BackupError BackupError::plain(Kind kind) {
  switch (kind) {
    case Kind::NotSetUp: return BackupError(kind, "还没设置备份:先生成并抄下备份码");
    case Kind::AwaitingConfirmation: return BackupError(kind, "备份码还没核对完:把显示的码完整抄一遍输回去,才算设置好");
    case Kind::NoPendingSetup: return BackupError(kind, "没有正在进行的备份码核对");
    default:
      return BackupError(Kind::CodeMismatch,
                         "和显示的备份码对不上,请照着一字一字再抄一遍(这一步就是为了确认你真抄下了)");
  }
}

namespace coordinator {

// The values are positional and must follow the member order of BackupPaths.
BackupPaths paths_in_app_dirs(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
                              const std::filesystem::path& main_db) {
  return {config_dir / ".backup.json", config_dir / ".backup-auto.json", data_dir / ".backup-staging",
          data_dir / "backups", main_db, data_dir};
}

// Appends suffixes to the whole database path: /tmp/t.db gives /tmp/t.db.backup.json and
// /tmp/t.db.backups. The last member stays empty, which makes restore_file refuse to run.
BackupPaths paths_beside_db(const std::filesystem::path& main_db) {
  const std::string& text = main_db.native();
  return {text + ".backup.json", text + ".backup-auto.json", text + ".backup-staging", text + ".backups", main_db,
          std::nullopt};
}

// Keeps "not set up" as its own kind so that callers can tell it from a settings file that exists
// but cannot be used.
BackupError settings_error(const SettingsProblem& problem) {
  if (problem.kind() == SettingsProblem::Kind::NotSetUp) return BackupError::plain(BackupError::Kind::NotSetUp);
  return BackupError::with_text(BackupError::Kind::Settings, problem.text());
}

std::string stop_text(engine::StopReason reason, const std::string& message) {
  switch (reason) {
    case engine::StopReason::StagingProblem: return fmt::format("备份暂存区有问题,整批停下:{}", message);
    case engine::StopReason::PlaintextLeft:
      return fmt::format("明文临时文件删不掉,整批停下(不再产生新的明文副本):{}", message);
    case engine::StopReason::BackupDirUnusable: return fmt::format("备份目录不可用,整批停下:{}", message);
  }
  return message;
}

// Only converts the stop into an error; it does not set block_. finish_batch does that for stops
// that must also hold back later runs.
BackupError stop_to_error(const engine::BatchStop& stop) {
  return BackupError::with_text(BackupError::Kind::Refused, stop_text(stop.reason, stop.message));
}

}  // namespace coordinator

// Locks mutex_, so a guard must not be destroyed by a thread that holds it. In functions that use
// both, the guard is declared first and the lock after it. A guard without an owner releases
// nothing.
BackupCoordinator::SlotGuard::~SlotGuard() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->run_slot_.reset();
}

// Test and claim happen under one lock, so two threads cannot both get the slot. holder is written
// only on refusal and may be null.
std::optional<BackupCoordinator::SlotGuard> BackupCoordinator::try_take_slot(RunKind kind, RunKind* holder) {
  std::lock_guard lock(mutex_);
  if (run_slot_) {
    if (holder) *holder = *run_slot_;
    return std::nullopt;
  }
  run_slot_ = kind;
  return SlotGuard(*this);
}

BackupCoordinator::SlotGuard BackupCoordinator::take_slot(RunKind kind, BackupError::Kind busy) {
  RunKind holder{};
  std::optional<SlotGuard> guard = try_take_slot(kind, &holder);
  if (!guard) throw BackupError::busy(busy, holder);
  return std::move(*guard);
}

std::optional<std::string> BackupCoordinator::block() const {
  std::lock_guard lock(mutex_);
  return block_;
}

// Trims white space only from valid UTF-8; other bytes are used as given. begin_setup calls this
// with mutex_ held, so it must not lock. The probe runs without the flag that backup_all_spaces
// passes, as the run slot is not held by this function.
std::filesystem::path BackupCoordinator::validate_dir(const std::string& dir) {
  std::string_view trimmed = util::is_valid_utf8(dir) ? util::trim_white_space(dir) : std::string_view(dir);
  if (trimmed.empty()) throw BackupError::with_text(BackupError::Kind::Refused, "备份目录不能为空");
  std::filesystem::path path(trimmed);
  if (!path.is_absolute())
    throw BackupError::with_text(BackupError::Kind::Refused, fmt::format("备份目录要给完整路径(现在是「{}」)", trimmed));
  if (auto stop = engine::probe_backup_dir(path)) throw coordinator::stop_to_error(*stop);
  return path;
}

// Creates a key and returns its code, but writes no settings: the key waits in pending_setup_
// until confirm_setup sees the code typed back. Calling it again before that replaces the key, and
// the earlier code stops matching.
std::string BackupCoordinator::begin_setup(const std::optional<std::string>& dir) {
  std::lock_guard lock(mutex_);
  // The slot is checked but not taken. With mutex_ held to the end, no run can claim it before the
  // pending setup is in place.
  if (run_slot_) throw BackupError::busy(BackupError::Kind::BackupBusy, *run_slot_);
  try {
    (void)coordinator::load_settings(paths_.settings_file);
    // Not caught by the handler below, which takes SettingsProblem alone.
    throw BackupError::with_text(BackupError::Kind::Settings,
                                 "已经设置过备份了。换钥是另一件事(已有备份会解不开),v1 不提供");
  } catch (const SettingsProblem& problem) {
    // NotSetUp is the one result that lets setup go on. A corrupt or half-written file may still
    // hold the key of existing backups, so a new key must not take its place.
    if (problem.kind() != SettingsProblem::Kind::NotSetUp)
      throw BackupError::with_text(BackupError::Kind::Settings, problem.text());
  }
  std::filesystem::path chosen;
  if (dir) {
    chosen = validate_dir(*dir);
  } else {
    if (auto stop = engine::probe_backup_dir(paths_.default_dir)) throw coordinator::stop_to_error(*stop);
    chosen = paths_.default_dir;
  }
  BackupKey key{};
  try {
    random::fill(key);
  } catch (const std::exception& e) {
    throw BackupError::with_text(BackupError::Kind::Settings,
                                 SettingsProblem::io(fmt::format("取随机数失败(拒绝用任何替代来源):{}", e.what())).text());
  }
  std::string code = encode_backup_code(key);
  // The old key is wiped before the assignment below overwrites the optional.
  if (pending_setup_) sodium_memzero(pending_setup_->key.data(), pending_setup_->key.size());
  pending_setup_ = PendingSetup{chosen, key};
  sodium_memzero(key.data(), key.size());
  return code;
}

// A wrong or undecodable code leaves pending_setup_ in place, so the user can type it again. The
// same holds when the store fails; the pending key is dropped only after it has been saved.
void BackupCoordinator::confirm_setup(std::string_view code) {
  std::lock_guard lock(mutex_);
  if (!pending_setup_) throw BackupError::plain(BackupError::Kind::NoPendingSetup);
  BackupKey typed{};
  try {
    typed = decode_backup_code(code);
  } catch (const BackupCodeError&) {
    throw BackupError::plain(BackupError::Kind::CodeMismatch);
  }
  // Compares in constant time. The typed key is wiped before the result is looked at, so both
  // outcomes pass through the wipe.
  bool same = sodium_memcmp(typed.data(), pending_setup_->key.data(), typed.size()) == 0;
  sodium_memzero(typed.data(), typed.size());
  if (!same) throw BackupError::plain(BackupError::Kind::CodeMismatch);
  try {
    (void)coordinator::store_new_key(paths_.settings_file, pending_setup_->dir, pending_setup_->key);
  } catch (const SettingsProblem& problem) {
    throw BackupError::with_text(BackupError::Kind::Settings, problem.text());
  }
  sodium_memzero(pending_setup_->key.data(), pending_setup_->key.size());
  pending_setup_.reset();
}

void BackupCoordinator::cancel_setup() {
  std::lock_guard lock(mutex_);
  if (pending_setup_) sodium_memzero(pending_setup_->key.data(), pending_setup_->key.size());
  pending_setup_.reset();
}

// Copies the shared state under the lock and reads the settings file after releasing it. The
// default folder is filled in first and stays in the view when the settings cannot be loaded.
BackupStatusView BackupCoordinator::backup_dir() {
  BackupStatusView view;
  {
    std::lock_guard lock(mutex_);
    view.blocked = block_;
    view.awaiting_ceremony = pending_setup_.has_value();
    if (run_slot_) view.busy = std::string(run_kind_name(*run_slot_));
  }
  view.dir = platform::shown(paths_.default_dir);
  try {
    BackupSettings settings = coordinator::load_settings(paths_.settings_file);
    view.configured = true;
    view.dir = platform::shown(settings.dir);
  } catch (const SettingsProblem& problem) {
    if (problem.kind() != SettingsProblem::Kind::NotSetUp) view.problem = problem.text();
  }
  return view;
}

// The folder is validated before the settings are touched. Only the setting changes: backups
// already in the former folder are not moved.
void BackupCoordinator::set_dir(const std::string& dir) {
  std::filesystem::path path = validate_dir(dir);
  {
    std::lock_guard lock(mutex_);
    if (run_slot_) throw BackupError::busy(BackupError::Kind::BackupBusy, *run_slot_);
  }
  try {
    coordinator::save_new_dir(paths_.settings_file, path);
  } catch (const SettingsProblem& problem) {
    throw BackupError::with_text(BackupError::Kind::Settings, problem.text());
  }
}

// Returns the same text it stores in block_, or nothing after a clean sweep. While block_ is set,
// backup runs and restores are refused.
std::optional<std::string> BackupCoordinator::startup_sweep() {
  RunKind holder{};
  std::optional<SlotGuard> slot = try_take_slot(RunKind::Cleanup, &holder);
  if (!slot) {
    // Cannot happen before the coordinator is shared; kept so an unknown staging state still blocks.
    std::string text = "有一趟备份或清扫正在跑,这次启动清扫没跑成 —— 暂存区状态未知,先封锁备份";
    std::lock_guard lock(mutex_);
    block_ = text;
    return text;
  }
  engine::StagingSweep sweep = engine::sweep_staging(paths_.staging_dir);
  if (sweep.clean) return std::nullopt;
  std::string text = engine::sweep_report(sweep);
  std::lock_guard lock(mutex_);
  block_ = text;
  return text;
}

// A clean sweep lifts the block whatever set it; otherwise the new report replaces the old text.
BackupStatusView BackupCoordinator::retry_cleanup() {
  {
    SlotGuard slot = take_slot(RunKind::Cleanup, BackupError::Kind::CleanupBusy);
    engine::StagingSweep sweep = engine::sweep_staging(paths_.staging_dir);
    std::lock_guard lock(mutex_);
    if (sweep.clean)
      block_.reset();
    else
      block_ = engine::sweep_report(sweep);
  }
  // Called after the inner scope has given the slot back; otherwise the view would report this
  // very cleanup as busy.
  return backup_dir();
}

}  // namespace qv::backup
