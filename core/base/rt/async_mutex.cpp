/*
 * Grants a coroutine mutex through a wait queue whose own mutex guards locked_. lock() yields a
 * Guard, and releasing that either hands ownership to a waiter or clears locked_.
 */
#include "base/rt/async_mutex.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

namespace qv::rt {

AsyncMutex::Guard::Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Releases the mutex held so far, which would otherwise stay locked with no guard left to free
    // it.
    unlock();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (AsyncMutex* owner = std::exchange(owner_, nullptr)) {
    std::lock_guard lock(owner->queue_.mutex());
    owner->unlock_locked();
  }
}

void AsyncMutex::unlock_locked() {
  // Ownership passes to the oldest waiter without ever being free in between.
  if (!queue_.notify_one()) locked_ = false;
}

Awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // The first function takes a free mutex; the second passes on one already handed to a cancelled
  // wait.
  co_await queue_.wait(
      [this] {
        if (locked_) return false;
        locked_ = true;
        return true;
      },
      [this] { unlock_locked(); });
  co_return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(queue_.mutex());
  return queue_.waiting();
}

}  // namespace qv::rt
