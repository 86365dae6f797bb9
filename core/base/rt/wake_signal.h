// A wake-one signal with at most one stored permit.
//
// - raise() while one or more coroutines wait wakes exactly one of them, the oldest.
// - raise() while nobody waits stores one permit; the next wait() completes at once and takes it.
// - Further raises while a permit is stored are absorbed: a burst of raises gives one wake.
// - A wait that is cancelled after it was woken passes its wake on (to the next waiter, or back to
//   the permit), so a wake is never lost to a losing arm of `||`.
//
// raise() never blocks and never resumes a waiter inline, so it may be called from any thread,
// also while holding locks (the SQLite update hook raises inside a write, under the "db" mutex).
#pragma once

#include <cstddef>

#include "base/rt/fwd.h"
#include "base/rt/wait_queue.h"

namespace qv::rt {

class WakeSignal {
 public:
  WakeSignal() = default;
  // Waits still pending end with operation_aborted.
  ~WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void raise();

  // REQUIRES: the signal outlives the wait. Throws system_error (operation_aborted) when cancelled.
  Awaitable<void> wait();

  // For tests and diagnostics.
  bool has_permit() const;
  std::size_t waiting() const;

 private:
  void raise_locked();  // REQUIRES: queue_.mutex() held

  WaitQueue queue_;
  bool permit_ = false;  // guarded by queue_.mutex()
};

}  // namespace qv::rt
