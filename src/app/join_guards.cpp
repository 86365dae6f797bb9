#include "app/join_guards.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qv::app {

namespace detail {

class CancelRelease {
 public:
  explicit CancelRelease(std::shared_ptr<JoinCancelSlot> slot) : slot_(std::move(slot)) {}
  CancelRelease(const CancelRelease&) = delete;
  CancelRelease& operator=(const CancelRelease&) = delete;
  // Dropping the sender closes the cancel watch: the slot is free for the next attempt.
  ~CancelRelease() {
    std::optional<rt::WatchSender<bool>> sender = std::exchange(*slot_->lock(), std::nullopt);
  }

 private:
  std::shared_ptr<JoinCancelSlot> slot_;
};

}  // namespace detail

namespace {

rt::Awaitable<void> release_after(rt::TaskHandle task, std::shared_ptr<detail::CancelRelease> release) {
  co_await task.join();  // the outcome does not matter, only that the task no longer runs
  release.reset();
}

// Ends an attempt whose transport task may still run: asks it to stop, and lets the slot go once it
// has ended (or at once, without an executor to wait on).
void end_attempt(std::optional<rt::TaskHandle> task, std::shared_ptr<detail::CancelRelease> release,
                 const std::optional<rt::Executor>& executor) {
  if (task && *task) {
    task->abort();
    if (executor) {
      rt::spawn(*executor, release_after(std::move(*task), std::move(release)));
      return;
    }
  }
  release.reset();
}

}  // namespace

void StagingSlotCell::store(rt::TaskHandle task) {
  std::optional<rt::TaskHandle> previous;
  auto state = state_.lock();
  previous = std::exchange(state->task, std::move(task));
}

StagingSlotGuard take_staging_slot(std::shared_ptr<StagingSlotCell> cell) {
  std::optional<rt::TaskHandle> task;
  {
    auto state = cell->state_.lock();
    task = std::exchange(state->task, std::nullopt);
    if (task) state->lent = true;
  }
  return StagingSlotGuard(std::move(cell), std::move(task));
}

StagingSlotGuard::~StagingSlotGuard() {
  if (!cell_ || !lent_) return;  // moved from, or took nothing
  std::optional<rt::TaskHandle> dropped;
  std::shared_ptr<detail::CancelRelease> release;
  std::optional<rt::Executor> executor;
  {
    auto state = cell_->state_.lock();
    state->lent = false;
    release = std::exchange(state->orphaned_release, nullptr);
    executor = std::exchange(state->orphaned_executor, std::nullopt);
    // The stop was abandoned: the handle goes back for the attempt guard to find.
    if (!release && task_) dropped = std::exchange(state->task, std::move(task_));
  }
  // The attempt is over already: this guard is the last that knows the task.
  if (release) end_attempt(std::move(task_), std::move(release), executor);
}

JoinAttemptGuard::JoinAttemptGuard(std::shared_ptr<JoinCancelSlot> join_cancel, std::shared_ptr<StagingSlotCell> cell,
                                   std::optional<rt::Executor> executor)
    : release_(std::make_shared<detail::CancelRelease>(std::move(join_cancel))),
      cell_(std::move(cell)),
      executor_(std::move(executor)) {}

JoinAttemptGuard::~JoinAttemptGuard() {
  if (!release_) return;  // moved from
  std::optional<rt::TaskHandle> task;
  {
    auto state = cell_->state_.lock();
    task = std::exchange(state->task, std::nullopt);
    if (!task && state->lent) {
      // A StagingSlotGuard has the task out and has not seen it end: it finishes the ending.
      state->orphaned_release = std::move(release_);
      state->orphaned_executor = executor_;
      return;
    }
  }
  end_attempt(std::move(task), std::move(release_), executor_);
}

std::shared_ptr<JoinCancelSlot> join_cancel_slot(const std::shared_ptr<AppSpaces>& spaces) {
  return std::shared_ptr<JoinCancelSlot>(spaces, &spaces->join_cancel);
}

}  // namespace qv::app
