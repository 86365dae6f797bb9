// The application side of one join attempt: the cell that holds the handle of the transport task
// working on the attempt's staging database (pairing, then the snapshot bootstrap), and the two
// guards that keep the staging files and the one-attempt-at-a-time marker (the `join_cancel` slot of
// the spaces state) safe from that task.
//
// The rule the guards keep, in whatever order they are dropped: `join_cancel` is emptied only once
// the transport task has ended, so a new attempt never starts while the previous attempt's task may
// still touch its staging database.
//
//   StagingSlotCell    one per attempt; the worker stores the transport task's handle here (a handle
//                      already present is dropped, which detaches that task)
//   StagingSlotGuard   made by take_staging_slot when the worker stops the transport task: holds the
//                      handle taken out of the cell until the worker reports the task ended
//                      (stopped()); dropped still holding it (the stop was abandoned), it puts the
//                      handle back, and if the attempt has ended meanwhile it ends the attempt itself
//   JoinAttemptGuard   owned by the join command for the length of the attempt; dropped, it aborts
//                      a task still in the cell and empties `join_cancel` once that task has ended
//                      (waiting on the given executor), at once when no task is left
//
// Locks: "staging slot" (the cell) and "join_cancel" are held only for a take or a put, never
// together. A poisoned one stops the process ("staging slot mutex poisoned", "join_cancel mutex
// poisoned"): the guards meet it while being dropped.
#pragma once

#include <memory>
#include <optional>

#include "app/app_spaces.h"
#include "base/locks.h"
#include "base/rt/fwd.h"
#include "base/rt/task.h"
#include "base/rt/watch.h"

namespace qv::app {

using JoinCancelSlot = Mutex<std::optional<rt::WatchSender<bool>>>;

class StagingSlotCell;

namespace detail {
// Empties `join_cancel` when the last holder lets it go: the attempt guard, a guard that took the
// task out, or the waiter of an aborted task.
class CancelRelease;
}  // namespace detail

class StagingSlotGuard;
StagingSlotGuard take_staging_slot(std::shared_ptr<StagingSlotCell> cell);

class StagingSlotCell {
 public:
  StagingSlotCell() = default;
  // The transport task's handle; one already held is dropped.
  void store(rt::TaskHandle task);

 private:
  friend class StagingSlotGuard;
  friend class JoinAttemptGuard;
  friend StagingSlotGuard take_staging_slot(std::shared_ptr<StagingSlotCell> cell);
  struct State {
    std::optional<rt::TaskHandle> task;
    bool lent = false;  // a StagingSlotGuard holds the task taken out of the cell
    // Set when the attempt ended while a StagingSlotGuard had the task out: that guard finishes the
    // attempt's ending.
    std::shared_ptr<detail::CancelRelease> orphaned_release;
    std::optional<rt::Executor> orphaned_executor;
  };
  Mutex<State> state_{"staging slot"};
};

class StagingSlotGuard {
 public:
  StagingSlotGuard(StagingSlotGuard&&) noexcept = default;
  StagingSlotGuard& operator=(StagingSlotGuard&&) = delete;
  ~StagingSlotGuard();

  // The task taken out, if there was one (a copy of the handle: the guard keeps its own).
  const std::optional<rt::TaskHandle>& task() const { return task_; }
  // The worker saw the task end: the guard lets the handle go.
  void stopped() { task_.reset(); }

 private:
  friend StagingSlotGuard take_staging_slot(std::shared_ptr<StagingSlotCell> cell);
  StagingSlotGuard(std::shared_ptr<StagingSlotCell> cell, std::optional<rt::TaskHandle> task)
      : cell_(std::move(cell)), task_(std::move(task)), lent_(task_.has_value()) {}
  std::shared_ptr<StagingSlotCell> cell_;
  std::optional<rt::TaskHandle> task_;
  bool lent_;  // this guard took a task out of the cell
};

// Takes the transport task's handle out of the cell (none when the worker never spawned one).
StagingSlotGuard take_staging_slot(std::shared_ptr<StagingSlotCell> cell);

class JoinAttemptGuard {
 public:
  // join_cancel: the spaces state's slot (kept alive by the guard and by any waiter it spawns).
  // executor: where the waiter of an aborted task runs; none empties the slot at once after the
  // abort request.
  JoinAttemptGuard(std::shared_ptr<JoinCancelSlot> join_cancel, std::shared_ptr<StagingSlotCell> cell,
                   std::optional<rt::Executor> executor);
  JoinAttemptGuard(JoinAttemptGuard&&) noexcept = default;
  JoinAttemptGuard& operator=(JoinAttemptGuard&&) = delete;
  ~JoinAttemptGuard();

 private:
  std::shared_ptr<detail::CancelRelease> release_;
  std::shared_ptr<StagingSlotCell> cell_;
  std::optional<rt::Executor> executor_;
};

// The `join_cancel` slot of the spaces state, as a handle that keeps the state alive.
std::shared_ptr<JoinCancelSlot> join_cancel_slot(const std::shared_ptr<AppSpaces>& spaces);

}  // namespace qv::app
