/*
 * Exercises race() on a real two-thread runtime, with timers standing in for work. Two branches
 * run against each other inside a spawned task, and the task's joined outcome shows how
 * cancellation and failure come through. A last race runs without a task, so its result can be
 * read directly.
 */
#include "sync/lan/race.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

#include "base/rt/runtime.h"
#include "base/rt/task.h"

namespace qv::sync::lan_net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

rt::Awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable_t<rt::Executor>{});
}

rt::Awaitable<void> fail_after(std::chrono::milliseconds d, const char* text) {
  co_await sleep_for(d);
  throw std::runtime_error(text);
}

// Blocks the calling thread until join() finishes on the runtime, so call it from the test thread,
// not from a coroutine on that runtime.
rt::TaskOutcome outcome_of(rt::Runtime& runtime, const rt::TaskHandle& task) {
  return asio::co_spawn(runtime.executor(), task.join(), asio::use_future).get();
}

// An abort cancels both branches: the task ends cancelled. Both branches failing on their own: the
// task fails with the first failure's text, not Asio's "multiple exceptions".
TEST(LanRace, AnAbortEndsTheTaskCancelledAndARealErrorKeepsItsText) {
  rt::Runtime runtime{2};
  rt::TaskHandle waiting = rt::spawn(runtime.executor(), [&]() -> rt::Awaitable<void> {
    co_await race(sleep_for(1h), sleep_for(1h));
  }());
  // Gives the task time to reach its timers, so the abort hits waits in progress. With both set to
  // an hour, only the abort can end the test promptly.
  std::this_thread::sleep_for(20ms);
  waiting.abort();
  rt::TaskOutcome aborted = outcome_of(runtime, waiting);
  EXPECT_EQ(aborted.end, rt::TaskEnd::Cancelled) << aborted.text;

  rt::TaskHandle failing = rt::spawn(runtime.executor(), [&]() -> rt::Awaitable<void> {
    co_await race(fail_after(1ms, "disk gone"), fail_after(5ms, "second"));
  }());
  rt::TaskOutcome failed = outcome_of(runtime, failing);
  EXPECT_EQ(failed.end, rt::TaskEnd::Failed);
  EXPECT_EQ(failed.text, "disk gone");

  // The index names the winning argument: 1ms beats 1h, so 0. get() returns soon only if race()
  // doesn't wait out the loser.
  auto won = asio::co_spawn(runtime.executor(), race(sleep_for(1ms), sleep_for(1h)), asio::use_future).get();
  EXPECT_EQ(won.index(), 0u);
}

}  // namespace
}  // namespace qv::sync::lan_net
