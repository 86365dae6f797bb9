// The queue of suspended coroutines behind every runtime primitive (watch, one-shot, channel, wake-one
// signal, asynchronous mutex, task handle).
//
// A WaitQueue also owns the mutex that guards the owning primitive's own state, so that testing a
// condition and queueing a waiter is one step. Waking never runs a waiter inline: its resumption is
// posted to the waiter's own executor. So a raise or a send may come from any thread, also from one
// that holds other locks (the SQLite update hook runs inside a write, under the "db" mutex).
//
// Cancellation: a queued wait that is cancelled (for example the losing arm of `||`) leaves the
// queue at once and ends with operation_aborted. A wait that was woken and then cancelled before it
// resumed also ends with operation_aborted, and first runs its `lost` step under the mutex, so that a
// primitive which handed something to it (a permit, the mutex) can pass it on. A cancelled wait
// therefore never reports success, and never swallows a wake.
//
// Emitting cancellation must be serialized with the waiting coroutine, as for every Asio operation
// (run it on a strand, or let `||` or co_spawn emit it). As with Asio's own I/O objects, a primitive
// with waits still queued must be destroyed before the execution context those waits run on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/rt/fwd.h"

namespace qv::rt {

class WaitQueue {
 public:
  WaitQueue();
  // Ends every wait still queued with operation_aborted.
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Guards the queue and the owner's state.
  std::mutex& mutex() const;

  // REQUIRES: mutex() held. Wakes the oldest queued wait; false when none is queued.
  bool notify_one();
  // REQUIRES: mutex() held. Wakes every queued wait.
  void notify_all();
  // REQUIRES: mutex() held.
  std::size_t waiting() const;

  // Woken waits taken out of the queue, resumed when the batch is destroyed. A caller that may run
  // while an executor shuts down keeps the batch alive past its lock: an executor that is closing
  // (a strand of an io_context being torn down) destroys a posted resumption inline, and with it the
  // waiting coroutine, whose destructors may take this very mutex again.
  class Wakes {
   public:
    Wakes();
    Wakes(Wakes&&) noexcept;
    Wakes& operator=(Wakes&&) noexcept;
    ~Wakes();  // REQUIRES: mutex() not held.

   private:
    friend class WaitQueue;
    struct Batch;
    std::unique_ptr<Batch> batch_;
  };
  // REQUIRES: mutex() held. Takes every queued wait out of the queue; they resume when the
  // returned batch is destroyed.
  Wakes take_all();

  // REQUIRES: mutex() not held; the queue outlives the wait.
  // Goes on at once when `ready()` (run under the mutex) gives true; otherwise suspends until a
  // notify addresses this wait. It does not test `ready` again after a wake: callers that wait for
  // a condition loop. `lost` (may be empty) runs under the mutex when the wait was woken but is
  // cancelled before it resumes. Throws boost::system::system_error (operation_aborted) when
  // cancelled or when the queue is destroyed meanwhile.
  Awaitable<void> wait(std::function<bool()> ready, std::function<void()> lost = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::rt
