// Waiting for the first of several operations, as Asio's `a || b || ...`, but without its
// "multiple exceptions". When a task is aborted in such a wait, the abort cancels every branch,
// every branch ends with an exception, and Asio wraps the first one in multiple_exceptions (once
// per `||`): the task would then end as failed ("task ended by an exception: multiple exceptions")
// instead of cancelled. race rethrows the first branch's own exception, so an abort ends the task
// quietly as cancelled and a real error keeps its own text.
//
// race(a, b, c) is (a || b) || c: one flat variant, the first finished operation's index.
//
// Heavy (Asio's awaitable operators): for .cpp files only, never from a header.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include <exception>
#include <utility>

namespace qv::rt {

namespace race_detail {

template <class... Ops>
struct Result;

template <class Op>
struct Result<Op> {
  using type = Op;
};

template <class A, class B, class... Rest>
struct Result<A, B, Rest...> {
  using type = typename Result<decltype(boost::asio::experimental::awaitable_operators::operator||(
                                   std::declval<A>(), std::declval<B>())),
                               Rest...>::type;
};

// The innermost first exception: each `||` of a chain wraps the one below it.
inline std::exception_ptr first_of(const boost::asio::multiple_exceptions& e) {
  std::exception_ptr first = e.first_exception();
  for (;;) {
    try {
      std::rethrow_exception(first);
    } catch (const boost::asio::multiple_exceptions& inner) {
      first = inner.first_exception();
    } catch (...) {
      return first;
    }
  }
}

}  // namespace race_detail

template <class A, class... Others>
  requires(sizeof...(Others) >= 1)
typename race_detail::Result<A, Others...>::type race(A a, Others... others) {
  using boost::asio::experimental::awaitable_operators::operator||;
  try {
    co_return co_await (std::move(a) || ... || std::move(others));
  } catch (const boost::asio::multiple_exceptions& e) {
    std::rethrow_exception(race_detail::first_of(e));
  }
}

}  // namespace qv::rt
