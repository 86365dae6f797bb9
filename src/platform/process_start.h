// When this process started, on the steady clock: the kernel's record of its start, so that a
// start-up figure counts loading the libraries and everything before main too.
#pragma once

#include <chrono>

namespace qv::platform {

// The process's start, to the kernel's clock tick (10 ms); now, where the kernel's record cannot be read.
std::chrono::steady_clock::time_point process_started_at();

}  // namespace qv::platform
