// Running a step on the shell's main thread and waiting for it: for the few desktop calls a command
// body makes (showing a window, grabbing keys), which GTK allows on the main thread only.
//
// REQUIRES: the caller holds no lock that a main-thread handler takes, and the main loop is running
// (a caller on the main thread itself runs the step inline).
#pragma once

#include <functional>

#include "platform/shell.h"

namespace qv::platform {

// Runs step on the main thread and returns when it has ended. An exception thrown by the step is
// rethrown here; a panic of the step has already been reported on the main thread, which goes on,
// and goes on here as this thread's panic.
void run_on_main(Shell& shell, const std::function<void()>& step);

}  // namespace qv::platform
