#include "base/rt/run_on.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/rt/runtime.h"
#include "base/rt/sleep.h"
#include "base/rt/task.h"
#include "util/task_outcome.h"

namespace qv::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::outcome_of;

// The job's value comes back, and its exception unchanged; it ran on the blocking pool's thread.
TEST(RunOn, TheJobsValueOrExceptionComesBackFromThePool) {
  Runtime runtime{2, 1};
  std::thread::id pool_thread;
  auto value = asio::co_spawn(runtime.executor(),
                              run_on(runtime.blocking_executor(),
                                     [&] {
                                       pool_thread = std::this_thread::get_id();
                                       return 7;
                                     }),
                              asio::use_future)
                   .get();
  EXPECT_EQ(value, 7);
  EXPECT_NE(pool_thread, std::this_thread::get_id());

  auto failed = asio::co_spawn(runtime.executor(),
                               run_on(runtime.blocking_executor(), []() -> int { throw std::out_of_range("gone"); }),
                               asio::use_future);
  EXPECT_THROW(failed.get(), std::out_of_range);
}

// A task aborted while its job runs: the job still runs to its end, and the task ends cancelled at
// its next wait. Aborts land before, during and just after the job's end; the sanitizer builds
// would report a cancellation emitted on the pool's thread into a handler the task already freed.
TEST(RunOn, AnAbortWhileTheJobRunsEndsTheTaskAfterTheJob) {
  Runtime runtime{2, 2};
  std::atomic<int> finished{0};
  // Named: the coroutine refers to the lambda's captures for as long as it runs.
  auto body = [&]() -> Awaitable<void> {
    auto job = [&] {
      std::this_thread::sleep_for(200us);
      return ++finished;
    };
    auto on_the_pool = run_on(runtime.blocking_executor(), job);  // named: see run_on.h
    co_await std::move(on_the_pool);
    co_await sleep_for(1h);
  };
  for (int i = 0; i < 200; ++i) {
    TaskHandle task = spawn(runtime.executor(), body());
    std::this_thread::sleep_for(std::chrono::microseconds(i * 3));
    task.abort();
    TaskOutcome outcome = outcome_of(runtime, task);
    EXPECT_EQ(outcome.end, TaskEnd::Cancelled) << outcome.text;
  }
  EXPECT_EQ(finished.load(), 200);
}

}  // namespace
}  // namespace qv::rt
