#include "base/rt/race.h"
#include "base/rt/sleep.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "util/task_outcome.h"

namespace qv::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::outcome_of;

Awaitable<void> fail_after(std::chrono::milliseconds d, const char* text) {
  co_await sleep_for(d);
  throw std::runtime_error(text);
}

TaskOutcome aborted_while_waiting(Runtime& runtime, Awaitable<void> wait) {
  TaskHandle waiting = spawn(runtime.executor(), std::move(wait));
  std::this_thread::sleep_for(20ms);
  waiting.abort();
  return outcome_of(runtime, waiting);
}

// An abort cancels every branch: the task ends cancelled, with two branches and with a chain of
// three (where Asio nests one "multiple exceptions" in another).
TEST(Race, AnAbortEndsTheTaskCancelled) {
  Runtime runtime{2};
  TaskOutcome two = aborted_while_waiting(runtime, []() -> Awaitable<void> {
    co_await race(sleep_for(1h), sleep_for(1h));
  }());
  EXPECT_EQ(two.end, TaskEnd::Cancelled) << two.text;

  TaskOutcome three = aborted_while_waiting(runtime, []() -> Awaitable<void> {
    co_await race(sleep_for(1h), sleep_for(1h), sleep_for(1h));
  }());
  EXPECT_EQ(three.end, TaskEnd::Cancelled) << three.text;
}

// Every branch failing on its own: the task fails with the first failure's text, not Asio's
// "multiple exceptions".
TEST(Race, ARealErrorKeepsItsText) {
  Runtime runtime{2};
  TaskHandle two = spawn(runtime.executor(), []() -> Awaitable<void> {
    co_await race(fail_after(1ms, "disk gone"), fail_after(20ms, "second"));
  }());
  TaskOutcome failed = outcome_of(runtime, two);
  EXPECT_EQ(failed.end, TaskEnd::Failed);
  EXPECT_EQ(failed.text, "disk gone");

  TaskHandle three = spawn(runtime.executor(), []() -> Awaitable<void> {
    co_await race(fail_after(1ms, "disk gone"), fail_after(20ms, "second"), fail_after(40ms, "third"));
  }());
  failed = outcome_of(runtime, three);
  EXPECT_EQ(failed.end, TaskEnd::Failed);
  EXPECT_EQ(failed.text, "disk gone");
}

// The first operation to finish wins, by its place in a flat variant; the ones still running are
// cancelled, whatever they would have ended with.
TEST(Race, TheFirstToFinishWinsByItsPlace) {
  Runtime runtime{2};
  auto first = asio::co_spawn(runtime.executor(), race(sleep_for(1ms), sleep_for(1h)), asio::use_future).get();
  EXPECT_EQ(first.index(), 0u);

  auto value = []() -> Awaitable<int> {
    co_await sleep_for(5ms);
    co_return 7;
  };
  auto last = asio::co_spawn(runtime.executor(),
                             race(sleep_for(1h), fail_after(200ms, "later"), value()), asio::use_future)
                  .get();
  ASSERT_EQ(last.index(), 2u);
  EXPECT_EQ(std::get<2>(last), 7);
}

// A branch that fails ends the race with its own exception, of whatever type, while the others
// would stay pending for ever (a stop flag nobody sets, an idle wait): the race does not wait for
// a branch to succeed.
TEST(Race, AFailedBranchEndsTheRace) {
  struct Odd {
    int code;
  };
  Runtime runtime{2};
  auto throws_odd = []() -> Awaitable<int> {
    co_await sleep_for(1ms);
    throw Odd{42};
  };
  auto ended = asio::co_spawn(runtime.executor(), race(sleep_for(1h), throws_odd(), sleep_for(1h)), asio::use_future);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the race waited behind a failed branch";
  try {
    ended.get();
    ADD_FAILURE() << "the race gave a value";
  } catch (const Odd& odd) {
    EXPECT_EQ(odd.code, 42);
  }
}

// Races run straight on the pool's executor (no strand; four threads): one branch hops between the
// pool's threads and ends, the other keeps starting and finishing timer waits until it is cancelled.
// Cancelling that branch from the thread where the first one ended, while it starts its next wait
// on another, would be a data race on its cancellation slot (the sanitizer builds report it; the
// plain build may crash). Every race is won by the hopping branch.
TEST(Race, OnAnExecutorOfSeveralThreadsWithoutAStrand) {
  Runtime runtime{4};
  auto hops = []() -> Awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      Executor here = co_await asio::this_coro::executor;
      co_await asio::post(here, asio::use_awaitable_t<Executor>{});
    }
  };
  auto waits = []() -> Awaitable<void> {
    for (;;) co_await sleep_for(0ms);
  };
  auto many = [&]() -> Awaitable<int> {
    int won = 0;
    for (int i = 0; i < 1000; ++i) {
      auto first = co_await race(hops(), waits());
      won += first.index() == 0;
    }
    co_return won;
  };
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(asio::co_spawn(runtime.executor(), many(), asio::use_future));
  for (auto& run : runs) EXPECT_EQ(run.get(), 1000);
}

}  // namespace
}  // namespace qv::rt
