/*
 * Checks when the slot that marks a join attempt as running becomes free again. The attempt holds
 * one guard and the worker that stops the transport task may hold another, taken from the shared
 * cell where the task's handle is stored. GatedTask keeps a task alive after its abort until the
 * test opens a gate, which lets a test look at the slot before and after the real end. With an
 * executor the slot must wait for that end; without one it is freed at once.
 */
#include "app/join_guards.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "base/rt/runtime.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// A transport task stand-in that, once asked to stop, still needs the gate before it ends: the
// time in which it could still touch the staging database.
struct GatedTask {
  std::promise<void> gate;
  rt::TaskHandle handle;
  std::atomic<bool> ended{false};

  explicit GatedTask(rt::Runtime& runtime) {
    std::shared_future<void> opened = gate.get_future().share();
    handle = rt::spawn(runtime.executor(), run(opened, &ended));
  }
  // The shared future is passed by value and so lives in the coroutine's frame, but ended is a
  // plain pointer into the GatedTask. A test must therefore see the task end before its GatedTask
  // goes out of scope.
  static rt::Awaitable<void> run(std::shared_future<void> opened, std::atomic<bool>* ended) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
    try {
      // The hour never runs out in a test; an abort cancels the wait, which throws. The error is
      // swallowed so that the task carries on to the gate instead of ending there.
      co_await timer.async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
    // Blocks the thread rather than suspending the coroutine, so a further abort cannot cut this
    // wait short.
    opened.wait();
    ended->store(true);
  }
};

class JoinGuards : public ::testing::Test {
 protected:
  JoinGuards() {
    *join_cancel->lock() = rt::WatchSender<bool>(false);
  }
  // A sender in the slot, whatever its value, means occupied; an empty optional means free.
  bool occupied() { return join_cancel->lock()->has_value(); }
  // Polls every 5 ms and returns as soon as the slot is free. A short limit serves to show that it
  // stays occupied, a long one to wait for its release.
  bool emptied_within(std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (!occupied()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return !occupied();
  }
  std::unique_ptr<JoinAttemptGuard> attempt(bool with_executor = true) {
    return std::make_unique<JoinAttemptGuard>(join_cancel, cell,
                                              with_executor ? std::optional(runtime.executor()) : std::nullopt);
  }

  rt::Runtime runtime{2, 1};
  std::shared_ptr<JoinCancelSlot> join_cancel = std::make_shared<JoinCancelSlot>("join_cancel");
  std::shared_ptr<StagingSlotCell> cell = std::make_shared<StagingSlotCell>();
};

TEST_F(JoinGuards, AnAttemptWithoutATaskFreesTheSlotAtOnce) {
  attempt().reset();
  EXPECT_FALSE(occupied());
}

// Whatever the order in which the worker's guard and the attempt's guard go, the slot stays
// occupied while the task runs and is freed once it has ended.
TEST_F(JoinGuards, SlotIsFreedOnlyAfterTheTaskEndedInEveryDropOrder) {
  enum class Order {
    AttemptAlone,            // the task is still in the cell
    AbandonedStopThenAttempt,  // the worker's guard gave the handle back
    AttemptThenAbandonedStop,  // the attempt ended while the worker still held the handle
  };
  for (Order order : {Order::AttemptAlone, Order::AbandonedStopThenAttempt, Order::AttemptThenAbandonedStop}) {
    SCOPED_TRACE(static_cast<int>(order));
    *join_cancel->lock() = rt::WatchSender<bool>(false);
    GatedTask task(runtime);
    cell->store(task.handle);
    auto guard = attempt();
    std::optional<StagingSlotGuard> stop;
    // Taking the handle empties the cell, so an attempt that ends now finds no task there, and the
    // worker's guard must keep the slot occupied.
    if (order != Order::AttemptAlone) stop.emplace(take_staging_slot(cell));
    if (order == Order::AbandonedStopThenAttempt) stop.reset();
    guard.reset();
    // Does nothing in the first two orders, where stop was never filled or is already gone; in the
    // third it drops the worker's guard last.
    stop.reset();

    // Both guards are gone but the gate is still shut, so the task cannot have ended and nothing
    // may free the slot yet.
    EXPECT_FALSE(emptied_within(100ms)) << "freed while the task still ran";
    task.gate.set_value();
    EXPECT_TRUE(emptied_within(5s));
    // Needs no wait of its own: the slot being free must already imply that the task has ended.
    EXPECT_TRUE(task.ended.load());
  }
}

TEST_F(JoinGuards, AStopThatSawTheTaskEndFreesTheSlotWithTheLastGuard) {
  for (bool attempt_first : {false, true}) {
    SCOPED_TRACE(attempt_first);
    *join_cancel->lock() = rt::WatchSender<bool>(false);
    GatedTask task(runtime);
    cell->store(task.handle);
    auto guard = attempt();
    std::optional<StagingSlotGuard> stop(take_staging_slot(cell));
    ASSERT_TRUE(stop->task());
    stop->task()->abort();
    task.gate.set_value();
    while (!task.handle.finished()) std::this_thread::sleep_for(1ms);
    // Tells the guard that the task is over, and so comes only after finished() was true. With no
    // task left to wait for, the slot goes free at once with the second guard, whichever that is,
    // and the final check needs no polling.
    stop->stopped();
    if (attempt_first) {
      guard.reset();
      EXPECT_TRUE(occupied()) << "the worker's guard is still out";
      stop.reset();
    } else {
      stop.reset();
      EXPECT_TRUE(occupied());
      guard.reset();
    }
    EXPECT_FALSE(occupied());
  }
}

TEST_F(JoinGuards, WithoutAnExecutorTheTaskIsAbortedAndTheSlotFreedAtOnce) {
  GatedTask task(runtime);
  cell->store(task.handle);
  attempt(false).reset();
  // Checked before the gate opens: nothing can wait for the task here, so the slot is free
  // although the task still runs.
  EXPECT_FALSE(occupied());
  task.gate.set_value();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!task.ended.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The task would otherwise sit on its one-hour timer, so ending within 5 s shows that it was
  // cancelled. The wait also keeps the ended flag alive until the task has written to it.
  EXPECT_TRUE(task.ended.load()) << "the abort reached the task";
}

}  // namespace
}  // namespace qv::app
