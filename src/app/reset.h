// Resetting a space: the one operation that stops a live space. Main is rebuilt empty in place and
// started again with a new device id; any other space loses its local copy (its database files).
//
// The reset owns the space's slot (Resetting) from the takeover on. A failure while the space is
// released (task, runtime or connection not let go in time) or in the file step keeps the slot
// Resetting for the rest of the process: the space stays sealed until the program restarts.
#pragma once

#include <chrono>
#include <string>

#include "base/rt/fwd.h"
#include "app/app_spaces.h"

namespace qv::app {

struct ResetTimings {
  // One deadline from the takeover for every wait of the reset together.
  std::chrono::milliseconds deadline{10'000};
  // The interval of the two waits that poll (runtime and connection held by nobody else).
  std::chrono::milliseconds poll{50};
};

// Completes when the reset is done; a refusal or failure is a qv::Error with the text for the page.
// Holds the lifecycle mutex from after the test-mode check until it returns. The id is checked
// ("main" or a canonical ULID) before the slot is taken, so a malformed id seals nothing.
// REQUIRES: app, spaces outlive the wait; runs on an executor of the asynchronous runtime.
rt::Awaitable<void> reset_space_impl(const AppHandle& app, AppSpaces& spaces, std::string space_id,
                                     ResetTimings timings = {});

}  // namespace qv::app
