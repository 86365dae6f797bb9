// An asynchronous mutex that serves its waiters in the order in which they asked (FIFO) and guards
// no data of its own. Waiting has no time limit. Holding it across co_await is what it is for.
//
// Unlocking hands the mutex straight to the oldest waiter, so a newcomer never overtakes a queued
// one. A lock() that is cancelled while queued leaves the queue; one that is cancelled after the
// mutex was handed to it passes the mutex on.
#pragma once

#include <cstddef>

#include "base/rt/fwd.h"
#include "base/rt/wait_queue.h"

namespace qv::rt {

class AsyncMutex {
 public:
  // Holds the mutex until destroyed or unlocked. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void unlock();
    bool owns_lock() const { return owner_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // REQUIRES: the mutex outlives the wait and every guard. Throws system_error (operation_aborted)
  // when cancelled; the mutex is then not held.
  Awaitable<Guard> lock();

  // For tests and diagnostics: the number of queued lock() calls.
  std::size_t waiting() const;

 private:
  void unlock_locked();  // REQUIRES: queue_.mutex() held

  WaitQueue queue_;
  bool locked_ = false;  // guarded by queue_.mutex(); true while held or handed to a waiter
};

}  // namespace qv::rt
