// Waiting for the first of several operations to finish, whether it returns or throws. The others
// are then cancelled and waited for, and the race gives the first one's value, or throws its
// exception unchanged.
//
// Unlike Asio's `a || b`, a branch that throws ends the race: with `||` a failed branch waits for
// another to succeed, so racing a failing operation against one that may stay pending for the life
// of a task (a stop signal, an idle wait) would wait for ever. And no "multiple exceptions": when a
// task is aborted in a race, the abort cancels every branch, the first to end throws its
// operation_aborted, and the task ends quietly as cancelled; a real error keeps its own text.
//
// race(a, b, c) gives one flat variant holding the first finished operation's result at its index
// (std::monostate for an operation of no value).
//
// The group's branches and its completion run on one strand: the caller's own when it runs on one
// (every spawned task does), else a strand of the race's own. On a bare executor of several
// threads, a branch that finished on another thread would resume the race while its initiation
// still installs the group's cancellation handler in the caller's slot. That second form reaches
// the group through co_spawn, whose hand-over of a cancellation that comes just as the group ends
// is not sound in this Asio: a caller that may be cancelled runs on a strand (every task does).
//
// Heavy (Asio's parallel group): for .cpp files only, never from a header.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv::rt {

namespace race_detail {

template <class Op>
using ValueOf = std::conditional_t<std::is_void_v<typename Op::value_type>, std::monostate, typename Op::value_type>;

template <class... Ops>
using Variant = std::variant<ValueOf<Ops>...>;

// Branch I as an operation whose value is the race's result, so that every branch of the group has
// one default-constructible value type.
template <size_t I, class Out, class Op>
boost::asio::awaitable<std::optional<Out>, typename Op::executor_type> branch(Op op) {
  if constexpr (std::is_void_v<typename Op::value_type>) {
    co_await std::move(op);
    co_return Out(std::in_place_index<I>);
  } else {
    auto value = co_await std::move(op);  // named: this compiler destroys a temporary beside co_await twice
    co_return Out(std::in_place_index<I>, std::move(value));
  }
}

// The result of the branch that finished first: order[0] names it; each branch left an exception
// (or none) and its value at 1 + 2i and 2 + 2i of the group's tuple.
template <class Out, size_t... I, class Done>
Out first_of(std::index_sequence<I...>, Done& done) {
  const size_t winner = std::get<0>(done)[0];
  std::exception_ptr failure;
  std::optional<Out> value;
  (
      [&] {
        if (I != winner) return;
        failure = std::get<1 + 2 * I>(done);
        value = std::move(std::get<2 + 2 * I>(done));
      }(),
      ...);
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

// REQUIRES: runs on a strand. Always has a value; optional because co_spawn needs a default value.
template <class Out, class Executor, size_t... I, class... Ops>
boost::asio::awaitable<std::optional<Out>, Executor> run_group(std::index_sequence<I...> order, Ops... ops) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Named, not temporaries beside the co_await: this compiler destroys those twice.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, branch<I, Out>(std::move(ops)), asio::deferred)...);
  auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  co_return first_of<Out>(order, done);
}

template <class Out, class Executor, size_t... I, class... Ops>
boost::asio::awaitable<Out, Executor> run(std::index_sequence<I...> order, Ops... ops) {
  namespace asio = boost::asio;
  Executor executor = co_await asio::this_coro::executor;
  if constexpr (requires { executor.template target<asio::strand<Executor>>(); }) {
    if (!executor.template target<asio::strand<Executor>>()) {
      auto on_strand = run_group<Out, Executor>(order, std::move(ops)...);
      std::optional<Out> first = co_await asio::co_spawn(asio::make_strand(executor), std::move(on_strand),
                                                         asio::use_awaitable_t<Executor>{});
      co_return std::move(*first);
    }
  }
  auto here = run_group<Out, Executor>(order, std::move(ops)...);
  std::optional<Out> first = co_await std::move(here);
  co_return std::move(*first);
}

}  // namespace race_detail

template <class A, class... Others>
  requires(sizeof...(Others) >= 1)
boost::asio::awaitable<race_detail::Variant<A, Others...>, typename A::executor_type> race(A a, Others... others) {
  using Out = race_detail::Variant<A, Others...>;
  return race_detail::run<Out, typename A::executor_type>(std::index_sequence_for<A, Others...>{}, std::move(a),
                                                           std::move(others)...);
}

}  // namespace qv::rt
