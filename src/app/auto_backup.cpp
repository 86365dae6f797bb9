/*
 * Runs backup ticks on a schedule and reports the outcomes that yield a notice. The loop drives
 * the tick, which asks the coordinator for an outcome, then writes the notice to the stream and
 * hands it to the emitter.
 */
#include "app/auto_backup.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace qv::app {

std::optional<backup::AutoBackupNotice> auto_notice_of(const backup::AutoTickOutcome& outcome) {
  return backup::coordinator::auto_notice(outcome);
}

std::string notice_json(const backup::AutoBackupNotice& notice) {
  // The ordered variant keeps insertion order, so reason precedes text.
  nlohmann::ordered_json j;
  j["reason"] = notice.reason;
  j["text"] = notice.text;
  return j.dump();
}

void run_auto_backup_tick(backup::BackupCoordinator& coordinator, const EmitToAllWindows& emit, std::ostream& err) {
  std::optional<backup::AutoBackupNotice> notice = auto_notice_of(coordinator.auto_tick());
  if (!notice) return;
  // Written and flushed before the emit, so the warning is already out if the emitter throws.
  err << "WARN 自动备份:" << notice->text << '\n' << std::flush;
  if (emit) emit(kAutoBackupEvent, notice_json(*notice));
}

void auto_backup_loop(std::shared_ptr<backup::BackupCoordinator> coordinator, EmitToAllWindows emit,
                      std::chrono::milliseconds period, const std::atomic<bool>& stop, std::ostream& err) {
  while (!stop) {
    std::this_thread::sleep_for(period);
    // A stop set during the sleep prevents the next tick, but is noticed only when the sleep ends,
    // up to 60 s later with the default period.
    if (stop) break;
    const bool went_on = run_catching_panic([&] {
      try {
        run_auto_backup_tick(*coordinator, emit, err);
      } catch (const std::exception& e) {
        // The tick reports its own failures; anything else must not end the schedule.
        err << "WARN 自动备份:" << e.what() << '\n' << std::flush;
      }
    });
    if (!went_on) return;  // a panic (reported by its hook) ends the thread, as every thread's does
  }
}

std::thread spawn_auto_backup_thread(std::shared_ptr<backup::BackupCoordinator> coordinator, EmitToAllWindows emit,
                                     std::chrono::milliseconds period) {
  // Static because the loop keeps a reference to it long after this function has returned.
  static const std::atomic<bool> never{false};
  return std::thread([coordinator = std::move(coordinator), emit = std::move(emit), period] {
    auto_backup_loop(coordinator, emit, period, never, std::cerr);
  });
}

}  // namespace qv::app
