// A timer wait for coroutines on the runtime's executor.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "base/rt/fwd.h"

namespace qv::rt {

// Completes after `duration`; a cancelled wait ends with the timer's operation_aborted error, so the
// losing side of a race stops at once.
inline Awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable_t<Executor>{});
}

}  // namespace qv::rt
