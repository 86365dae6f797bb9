// Running a plain function on another executor (the blocking pool) from a coroutine, which resumes
// on its own executor with the function's value or its exception.
//
// The caller's cancellation is not handed to the job: a running function cannot be stopped, and
// Asio's co_spawn would emit it on the pool's thread, where it races the completion on the caller's
// strand that frees the handler holding the signal. A cancelled caller meets its cancellation at
// its next wait instead.
//
// GCC 12 destroys the temporaries of a co_await's full expression twice: callers name the job (and
// the awaitable) before they co_await it, as this file does.
//
// Heavy (co_spawn): for .cpp files only, never from a header.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

#include "base/rt/fwd.h"

namespace qv::rt {

// R must be default-constructible (co_spawn's rule for a value it carries). The executor is taken by
// value: the coroutine starts after the caller's full expression.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_on(Executor pool, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto job = [f = std::move(f)]() mutable -> Awaitable<R> { co_return f(); };
  auto without_cancellation = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable_t<Executor>{});
  auto spawned = asio::co_spawn(pool, std::move(job), without_cancellation);
  co_return co_await std::move(spawned);
}

}  // namespace qv::rt
