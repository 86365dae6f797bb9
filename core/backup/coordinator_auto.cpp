// The automatic schedule: the tick, its summary and notice, and the settings page's view.
#include <fmt/format.h>

#include "backup/coordinator.h"
#include "base/util/text.h"
#include "base/util/wallclock.h"

namespace qv::backup {
namespace {

// Joins folder and file name of each record and pairs the path with its reason, in the order
// given. With only_existing set, a path whose status call reports an error is left out; the
// returned status is ignored because the error alone decides.
std::vector<PathWhy> existing_view(const std::vector<Released>& records, bool only_existing) {
  std::vector<PathWhy> out;
  for (const Released& r : records) {
    std::filesystem::path path = std::filesystem::path(r.dir) / r.file;
    std::error_code error;
    if (only_existing) {
      (void)std::filesystem::status(path, error);
      if (error) continue;
    }
    out.push_back({util::lossy_utf8(path.native()), r.why});
  }
  return out;
}

}  // namespace

namespace coordinator {

// Sums the rotation reports over the spaces, then adds one part for each count above zero. The
// first part is unconditional, so the text is never empty, even when nothing was made. With 3
// made, 1 failed and 2 old copies deleted it reads "备好 3 个空间 · 失败 1 个 · 清掉 2 份旧备份".
std::string auto_summary(const BackupRunReport& report, const std::vector<SpaceRotation>& rotations) {
  size_t deleted = 0, problems = 0, released = 0, retry = 0;
  for (const SpaceRotation& r : rotations) {
    deleted += r.report.deleted.size();
    problems += r.report.problem ? 1 : 0;
    released += r.report.released.size();
    retry += r.report.retry.size();
  }
  std::vector<std::string> parts{fmt::format("备好 {} 个空间", report.made.size())};
  if (!report.failed.empty()) parts.push_back(fmt::format("失败 {} 个", report.failed.size()));
  if (report.skipped > 0) parts.push_back(fmt::format("还有 {} 个根本没跑", report.skipped));
  if (report.fatal) parts.push_back(fmt::format("整批停下:{}", *report.fatal));
  if (deleted > 0) parts.push_back(fmt::format("清掉 {} 份旧备份", deleted));
  if (problems > 0) parts.push_back(fmt::format("{} 个空间这轮没清理(刚备好的那份复验没过)", problems));
  if (released > 0) parts.push_back(fmt::format("{} 份旧文件从此不再自动管", released));
  if (retry > 0) parts.push_back(fmt::format("{} 份下次再试", retry));
  return fmt::format("{}", fmt::join(parts, " · "));
}

// A skipped tick gives no notice and a refused one always does. The prefix in the first field
// keeps a refusal and a completed run apart even if their texts are equal.
std::optional<AutoBackupNotice> auto_notice(const AutoTickOutcome& outcome) {
  switch (outcome.kind) {
    case AutoTickOutcome::Kind::Skipped: return std::nullopt;
    case AutoTickOutcome::Kind::Problem: return AutoBackupNotice{"refused:" + outcome.text, outcome.text};
    case AutoTickOutcome::Kind::Ran: break;
  }
  const BackupRunReport& r = outcome.report;
  bool rotation_trouble = std::any_of(outcome.rotations.begin(), outcome.rotations.end(), [](const SpaceRotation& s) {
    return s.report.problem || !s.report.released.empty();
  });
  // A run that made nothing is worth a notice even without a recorded failure, so an empty made
  // list does not count as quiet success.
  if (r.failed.empty() && !r.fatal && !r.blocked && !r.made.empty() && !rotation_trouble) return std::nullopt;
  return AutoBackupNotice{"ran:" + outcome.text, outcome.text};
}

}  // namespace coordinator

// An empty function brings back the steady clock, since auto_tick tests monotonic_ before calling
// it.
void BackupCoordinator::set_monotonic_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(mutex_);
  monotonic_ = std::move(clock);
}

AutoTickOutcome BackupCoordinator::auto_tick() {
  AutoTickOutcome out;
  // Returns a copy of out, so anything else the caller wants reported, such as the busy holder,
  // must be set before the call.
  auto skip = [&](AutoSkip::Kind kind) {
    out.kind = AutoTickOutcome::Kind::Skipped;
    out.skip.kind = kind;
    return out;
  };
  RunKind holder{};
  // The slot is held until the tick returns. set_auto and reset_auto need the same slot, so
  // neither can change the schedule file between the load here and the save in
  // record_auto_outcome.
  std::optional<SlotGuard> slot = try_take_slot(RunKind::Backup, &holder);
  if (!slot) {
    out.skip.busy = holder;
    return skip(AutoSkip::Kind::Busy);
  }
  AutoFile file;
  try {
    std::lock_guard lock(mutex_);
    file = automatic::load_auto_file(paths_.auto_file);
  } catch (const AutoFileProblem& problem) {
    out.kind = AutoTickOutcome::Kind::Problem;
    out.text = problem.text();
    return out;
  }
  if (!file.enabled) return skip(AutoSkip::Kind::Disabled);
  try {
    (void)coordinator::load_settings(paths_.settings_file);
  } catch (const SettingsProblem&) {
    return skip(AutoSkip::Kind::NotConfigured);
  }
  {
    std::lock_guard lock(mutex_);
    // backup_all_spaces would throw while a code awaits confirmation; skipping here keeps a
    // half-done setup from being recorded as a failed run.
    if (pending_setup_) return skip(AutoSkip::Kind::SetupPending);
  }
  std::optional<timefmt::Instant> last;
  if (file.last_success_at) last = timefmt::parse_rfc3339(*file.last_success_at);
  if (!automatic::is_due(timefmt::Instant::from_ns(wallclock::now_ns()), last, file.every_minutes))
    return skip(AutoSkip::Kind::NotDue);
  {
    std::lock_guard lock(mutex_);
    // The second gate uses a monotonic clock, so a wall clock set forward cannot start runs in
    // quick succession. With every_minutes at 60, 3599 seconds since the last attempt skips and
    // 3600 goes on.
    auto now = monotonic_ ? monotonic_() : std::chrono::steady_clock::now();
    if (last_auto_attempt_) {
      int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_auto_attempt_).count();
      if (elapsed < int64_t{file.every_minutes} * 60) return skip(AutoSkip::Kind::NotDue);
    }
    // Stamped before the run, so a failing run also waits a full interval instead of being
    // repeated on the next tick. A tick skipped above leaves the stamp alone.
    last_auto_attempt_ = now;
  }
  BatchRun run;
  try {
    run = backup_all_spaces();
  } catch (const BackupError& e) {
    // Stores the error as the last result but leaves last_success_at as it was.
    record_auto_outcome(file, e.text(), false);
    out.kind = AutoTickOutcome::Kind::Problem;
    out.text = e.text();
    return out;
  }
  for (const engine::SpaceOutcome& outcome : run.result.outcomes) {
    // Rotation is tied to a fresh backup: a space whose backup failed this time keeps its old
    // copies untouched by this loop.
    if (!outcome.made) continue;
    automatic::RotationReport report =
        automatic::verify_and_rotate(file, outcome.space_id, outcome.made->path, outcome.made->salt, run.settings.key);
    if (!report.empty()) out.rotations.push_back({outcome.space_id, std::move(report)});
  }
  out.report = finish_batch(run.result, run.discovered);
  out.text = coordinator::auto_summary(out.report, out.rotations);
  // One finished space is enough for success: 2 made and 1 failed still moves last_success_at
  // forward.
  record_auto_outcome(file, out.text, !out.report.made.empty());
  out.kind = AutoTickOutcome::Kind::Ran;
  return out;
}

// Takes mutex_ itself, so the caller must not hold it. A failed save is not thrown, because the
// backups are already done; it becomes a pending notice for auto_status to hand out.
void BackupCoordinator::record_auto_outcome(AutoFile& file, const std::string& outcome, bool success) {
  if (success) file.last_success_at = automatic::now_text();
  file.last_result = outcome;
  std::lock_guard lock(mutex_);
  try {
    automatic::save_auto_file(paths_.auto_file, file);
  } catch (const AutoFileProblem& problem) {
    pending_notice_ = fmt::format("自动备份跑完了,但结果没能记下来({})——下次启动可能会多备一份", problem.text());
  }
}

AutoBackupStatusView BackupCoordinator::auto_status() {
  AutoBackupStatusView view;
  AutoFile file;
  {
    std::lock_guard lock(mutex_);
    // Taking the notice out clears it, so it is delivered once, even when the load below fails.
    view.pending_notice = std::exchange(pending_notice_, std::nullopt);
    try {
      file = automatic::load_auto_file(paths_.auto_file);
    } catch (const AutoFileProblem& problem) {
      view.problem = problem.text();
      return view;
    }
  }
  view.enabled = file.enabled;
  view.every_minutes = file.every_minutes;
  view.keep = file.keep;
  view.last_success_at = file.last_success_at;
  view.last_result = file.last_result;
  view.released = existing_view(file.released, true);
  // Retry entries are listed without looking at the disk, unlike the released ones.
  view.retry = existing_view(file.last_retry, false);
  return view;
}

AutoBackupStatusView BackupCoordinator::set_auto(bool enabled) {
  {
    // Declared before the lock so that it is destroyed after it: the guard's destructor locks
    // mutex_ itself.
    SlotGuard slot = take_slot(RunKind::Backup, BackupError::Kind::BackupBusy);
    try {
      (void)coordinator::load_settings(paths_.settings_file);
    } catch (const SettingsProblem&) {
      throw BackupError::plain(BackupError::Kind::NotSetUp);
    }
    std::lock_guard lock(mutex_);
    try {
      AutoFile file = automatic::load_auto_file(paths_.auto_file);
      file.enabled = enabled;
      automatic::save_auto_file(paths_.auto_file, file);
    } catch (const AutoFileProblem& problem) {
      throw BackupError::with_text(BackupError::Kind::Settings, problem.text());
    }
  }
  return auto_status();
}

AutoBackupStatusView BackupCoordinator::reset_auto() {
  {
    SlotGuard slot = take_slot(RunKind::Backup, BackupError::Kind::BackupBusy);
    std::lock_guard lock(mutex_);
    try {
      // Writes defaults without loading first, so an unreadable schedule file can be replaced. The
      // recorded results and the released and retry lists go with it.
      automatic::save_auto_file(paths_.auto_file, AutoFile{});
    } catch (const AutoFileProblem& problem) {
      throw BackupError::with_text(BackupError::Kind::Settings, problem.text());
    }
  }
  return auto_status();
}

}  // namespace qv::backup
