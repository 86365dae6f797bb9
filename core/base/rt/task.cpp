/*
 * Runs a coroutine on a strand of its own and records how it ended in a state shared by the
 * handle, the coroutine and its completion. The wrapper turns the task's exception into an
 * outcome, stores it and wakes the joins; abort() reaches the task through the same strand. The
 * outcome is written once and then only read.
 */
#include "base/rt/task.h"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <mutex>

#include "base/error.h"
#include "base/log.h"
#include "base/rt/wait_queue.h"

namespace qv::rt {
namespace asio = boost::asio;

namespace detail {
struct TaskState {
  explicit TaskState(asio::strand<Executor> s) : strand(std::move(s)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal cancel;  // emitted only on the strand, while the task runs
  WaitQueue queue;
  std::optional<TaskOutcome> outcome;  // guarded by queue.mutex(); written on the strand
};
}  // namespace detail

namespace {

// The order of the handlers matters: system_error is also a std::exception, so it is tested first
// to tell cancellation apart. An operation_aborted gives Cancelled, while a connection_reset gives
// Failed with its what().
TaskOutcome outcome_of(std::exception_ptr error) {
  if (!error) return {TaskEnd::Finished, {}};
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return {TaskEnd::Panicked, p.what()};
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return {TaskEnd::Cancelled, "cancelled"};
    return {TaskEnd::Failed, e.what()};
  } catch (const std::exception& e) {
    return {TaskEnd::Failed, e.what()};
  } catch (...) {
    return {TaskEnd::Failed, "unknown exception"};
  }
}

Awaitable<void> run_task(Awaitable<void> task, std::shared_ptr<detail::TaskState> state) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (const Panic&) {
    // The panic mark is per thread; this is the thread that raised it.
    clear_panicking();
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  TaskOutcome outcome = outcome_of(error);
  if (outcome.end == TaskEnd::Failed) log_warn(fmt::format("task ended by an exception: {}", outcome.text));
  // Storing and notifying under the queue's mutex means a join either sees the outcome in its test
  // or is already queued and gets woken.
  std::lock_guard lock(state->queue.mutex());
  state->outcome = std::move(outcome);
  state->queue.notify_all();
}

}  // namespace

TaskHandle spawn(const Executor& executor, Awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(executor));
  // The completion keeps the state (and with it the cancellation slot the coroutine is bound to)
  // alive until the coroutine's thread is done.
  asio::co_spawn(state->strand, run_task(std::move(task), state),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) {}));
  return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    {
      // Released before emit(), which runs the installed cancellation handler inline; that of a
      // WaitQueue locks its queue's mutex. The outcome cannot appear in between, being written on
      // this strand.
      std::lock_guard lock(state->queue.mutex());
      if (state->outcome) return;
    }
    state->cancel.emit(asio::cancellation_type::terminal);
  });
}

Awaitable<TaskOutcome> TaskHandle::join() const {
  // An awaitable starts only when awaited, so the handle must live until then; from here this copy
  // keeps the state alive.
  auto state = state_;
  if (!state) panic("join of an empty task handle");
  co_await state->queue.wait([&] { return state->outcome.has_value(); });
  std::lock_guard lock(state->queue.mutex());
  co_return *state->outcome;
}

// Nothing means either a running task or an empty handle, so finished() is false for both, whereas
// join() panics on an empty one.
std::optional<TaskOutcome> TaskHandle::outcome() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->queue.mutex());
  return state_->outcome;
}

}  // namespace qv::rt
