// The shared states that start-up registers and the commands take.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/locks.h"

namespace qv::app {

// Accelerator texts of the global hotkeys that could not be registered at start-up. Registered
// empty by run; filled by setup once hotkeys exist.
struct HotkeyConflicts {
  Mutex<std::vector<std::string>> list{"hotkey conflicts"};
};

// Set by "open_settings" (capture asks the notebook to open its settings), taken by
// "take_open_settings".
struct PendingOpenSettings {
  std::atomic<bool> flag{false};
};

// The deep link waiting for the notebook page: the command line's first "quorvel://" argument, then
// each link received later. "consume_deep_link" takes it out.
struct PendingDeepLink {
  Mutex<std::optional<std::string>> url{"deep-link"};  // poisoned: "deep-link mutex poisoned"
};

// The id of the foreground space, "main" at start.
struct ForegroundSpace {
  Mutex<std::string> id{"foreground", "main"};  // poisoned: "foreground mutex poisoned"
};

}  // namespace qv::app
