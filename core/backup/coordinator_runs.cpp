// Backup runs: the checks before anything is written, the batch over every space, and its report.
#include <fmt/format.h>

#include "backup/coordinator.h"
#include "base/util/text.h"

namespace qv::backup {

// Holds the slot through finish_batch, so a block caused by this run is in place before the next
// run can start.
BackupRunReport BackupCoordinator::run_now() {
  SlotGuard slot = take_slot(RunKind::Backup, BackupError::Kind::BackupBusy);
  BatchRun run = backup_all_spaces();
  return finish_batch(run.result, run.discovered);
}

// Does not take the slot; run_now and auto_tick hold it when they call. Problems found before the
// batch are thrown, while a stop inside the batch comes back in run.result for finish_batch.
BatchRun BackupCoordinator::backup_all_spaces() {
  {
    std::lock_guard lock(mutex_);
    if (block_) throw BackupError::with_text(BackupError::Kind::Blocked, *block_);
    if (pending_setup_) throw BackupError::plain(BackupError::Kind::AwaitingConfirmation);
  }
  BatchRun run;
  try {
    run.settings = coordinator::load_settings(paths_.settings_file);
  } catch (const SettingsProblem& problem) {
    throw coordinator::settings_error(problem);
  }
  // This probe holds the run slot, so it may delete temporaries an interrupted run left.
  if (auto stop = engine::probe_backup_dir(run.settings.dir, true)) throw coordinator::stop_to_error(*stop);
  std::vector<spaces::SpaceIdentity> found;
  try {
    found = spaces::discover_spaces(paths_.db_path, paths_.data_dir);
  } catch (const Error& e) {
    throw BackupError::with_text(BackupError::Kind::SpaceListing, e.what());
  }
  run.discovered = found.size();
  run.result = engine::backup_space(found, run.settings, paths_.staging_dir, app_version_);
  return run;
}

BackupRunReport BackupCoordinator::finish_batch(const engine::BatchResult& result, uint64_t discovered) {
  BackupRunReport report;
  if (result.stop) {
    std::string text = coordinator::stop_text(result.stop->reason, result.stop->message);
    // Of the stop reasons, only leftover plaintext blocks later runs. The others end this batch
    // and show up as fatal.
    if (result.stop->reason == engine::StopReason::PlaintextLeft) {
      std::lock_guard lock(mutex_);
      block_ = text;
      report.blocked = text;
    }
    report.fatal = text;
  }
  for (const engine::SpaceOutcome& outcome : result.outcomes) {
    if (outcome.made) {
      report.made.push_back({outcome.space_id, util::lossy_utf8(outcome.made->path.native()), outcome.made->bytes});
      continue;
    }
    FailedEntry entry{outcome.space_id, outcome.failure.message, std::nullopt, std::nullopt};
    using Kind = engine::Leftover::Kind;
    // A failed space may still have left a file behind; its path is reported so that the user can
    // find it.
    if (outcome.failure.leftover.kind != Kind::None) {
      entry.leftover_kind = outcome.failure.leftover.kind == Kind::UnverifiedBackup ? "unverified" : "invalid";
      entry.leftover_path = util::lossy_utf8(outcome.failure.leftover.path.native());
    }
    report.failed.push_back(std::move(entry));
  }
  uint64_t counted = report.made.size() + report.failed.size();
  // Spaces with neither a backup nor a failure were not reached: 5 discovered, 2 made and 1 failed
  // leave 2. The comparison keeps the unsigned subtraction from wrapping.
  report.skipped = discovered > counted ? discovered - counted : 0;
  return report;
}

}  // namespace qv::backup
