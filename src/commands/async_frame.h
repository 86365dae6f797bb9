// The frame of an asynchronous command: the same steps as sync_frame (parameters in order, the
// body, one answer), all inside the command's task on the runtime, so a refused argument is
// answered by the task after the dispatcher has returned. The body returns rt::Awaitable<R>.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>

#include "base/rt/fwd.h"
#include "commands/frame.h"

namespace qv::commands {

template <class Body, class... P>
rt::Awaitable<void> run_async_frame(Body body, Call call, Context ctx, Answer answer, P... params) {
  std::exception_ptr failure;
  std::string text;
  try {
    std::tuple<typename P::value_type...> values{read_param(params, call, ctx)...};
    using Result = typename std::invoke_result_t<Body, typename P::value_type...>::value_type;
    if constexpr (std::is_void_v<Result>) {
      co_await std::apply(body, std::move(values));
      text = "null";
    } else {
      Result value = co_await std::apply(body, std::move(values));
      text = answer_text(answer_json(value));
    }
  } catch (...) {
    failure = std::current_exception();  // answered below: no co_await may run inside a handler
  }
  answer_call(call, answer, [&]() -> std::string {
    if (failure) std::rethrow_exception(failure);
    return text;
  });
}

template <class Body, class... P>
AsyncRunner async_frame(Body body, P... params) {
  return [body, params...](Call call, Context ctx, Answer answer) -> rt::Awaitable<void> {
    return run_async_frame(body, std::move(call), ctx, std::move(answer), params...);
  };
}

}  // namespace qv::commands
