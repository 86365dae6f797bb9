// Spawned tasks with a handle: Asio's co_spawn has none, and the runtimes must wait for a task's
// end (with a deadline) and ask a task to stop.
//
// spawn() runs the task on a strand of its own over the given executor, so that abort() is
// serialized with the task. Every task entry catches a panic: the task ends and the process goes on.
// Dropping the handle detaches the task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/rt/fwd.h"

namespace qv::rt {

enum class TaskEnd {
  Finished,   // returned
  Panicked,   // a qv::Panic ended it; text is the panic text
  Failed,     // another exception ended it; text is its what() (also logged as a WARN line)
  Cancelled,  // ended by operation_aborted (after abort(), or a cancelled wait); text "cancelled"
};

struct TaskOutcome {
  TaskEnd end = TaskEnd::Finished;
  std::string text;
};

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  TaskHandle() = default;  // no task

  // Asks the task to stop: its current or next wait ends with operation_aborted (terminal
  // cancellation). Nothing happens once it has ended. Callable from any thread.
  void abort() const;

  // Completes when the task has ended, at once if it already has. Any number of joins may wait;
  // a join that is cancelled (for example by a deadline in `||`) leaves the task running.
  Awaitable<TaskOutcome> join() const;

  std::optional<TaskOutcome> outcome() const;
  bool finished() const { return outcome().has_value(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn(const Executor& executor, Awaitable<void> task);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts the task on a new strand over `executor`; it runs on that executor's threads.
TaskHandle spawn(const Executor& executor, Awaitable<void> task);

}  // namespace qv::rt
