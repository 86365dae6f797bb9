// The auto-backup thread: sleeps one period, runs the coordinator's tick, and turns an outcome worth
// telling into the line "WARN 自动备份:{text}" on standard error and the event "backup://auto" with
// {reason, text} to every window; forever, the next sleep starting after the tick returned.
//
// The windows are reached through an emitter the shell gives (emit to all windows), so this file
// needs nothing of the desktop layer. Test mode starts no thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "backup/coordinator.h"

namespace qv::app {

// (event name, JSON payload text)
using EmitToAllWindows = std::function<void(std::string_view event, const std::string& payload)>;

inline constexpr std::string_view kAutoBackupEvent = "backup://auto";
inline constexpr std::chrono::seconds kAutoBackupPeriod{60};

// The notice of an outcome, or none (skips, a clean run).
std::optional<backup::AutoBackupNotice> auto_notice_of(const backup::AutoTickOutcome& outcome);

// {"reason":…,"text":…}
std::string notice_json(const backup::AutoBackupNotice& notice);

// One tick and what it tells: the WARN line to `err` and the event through `emit`.
void run_auto_backup_tick(backup::BackupCoordinator& coordinator, const EmitToAllWindows& emit, std::ostream& err);

// Sleeps `period`, ticks, repeats until `stop` is set (checked between sleeps and ticks). A panic
// of a tick ends the loop.
void auto_backup_loop(std::shared_ptr<backup::BackupCoordinator> coordinator, EmitToAllWindows emit,
                      std::chrono::milliseconds period, const std::atomic<bool>& stop, std::ostream& err);

// The thread for the life of the process: the shell detaches it (normal mode only).
std::thread spawn_auto_backup_thread(std::shared_ptr<backup::BackupCoordinator> coordinator, EmitToAllWindows emit,
                                     std::chrono::milliseconds period = kAutoBackupPeriod);

}  // namespace qv::app
