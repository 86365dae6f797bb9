// How a spawned task ended, waited for from a thread outside the runtime.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "util/test_time.h"

namespace qv::test {

inline rt::TaskOutcome outcome_of(rt::Runtime& runtime, const rt::TaskHandle& task) {
  return boost::asio::co_spawn(runtime.executor(), task.join(), boost::asio::use_future).get();
}

// Whether the task ended within the limit (scaled by the test time factor).
inline bool ended_within(rt::Runtime& runtime, const rt::TaskHandle& task, std::chrono::milliseconds limit) {
  auto ended = boost::asio::co_spawn(runtime.executor(), task.join(), boost::asio::use_future);
  return ended.wait_for(scaled(limit)) == std::future_status::ready;
}

}  // namespace qv::test
