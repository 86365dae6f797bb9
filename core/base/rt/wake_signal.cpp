/*
 * Keeps one rule under the queue's mutex: a permit is stored only when a raise finds no queued
 * wait, and a later wait takes it in its ready test instead of suspending.
 */
#include "base/rt/wake_signal.h"

#include <boost/asio/awaitable.hpp>

namespace qv::rt {

void WakeSignal::raise() {
  std::lock_guard lock(queue_.mutex());
  raise_locked();
}

void WakeSignal::raise_locked() {
  if (!queue_.notify_one()) permit_ = true;
}

Awaitable<void> WakeSignal::wait() {
  co_await queue_.wait(
      [this] {
        if (!permit_) return false;
        permit_ = false;
        return true;
      },
      [this] { raise_locked(); });
}

bool WakeSignal::has_permit() const {
  std::lock_guard lock(queue_.mutex());
  return permit_;
}

std::size_t WakeSignal::waiting() const {
  std::lock_guard lock(queue_.mutex());
  return queue_.waiting();
}

}  // namespace qv::rt
