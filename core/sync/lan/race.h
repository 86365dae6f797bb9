// Waiting for the first of two operations, as Asio's `a || b`, but without its "multiple
// exceptions". When a task is aborted in such a wait, the abort cancels both branches, both end
// with an exception, and Asio wraps the first one in multiple_exceptions: the task would then end
// as failed ("task ended by an exception: multiple exceptions") instead of cancelled. race rethrows
// the first branch's own exception, so an abort ends the task quietly as cancelled and a real
// error keeps its own text.
//
// Heavy (Asio's awaitable operators): for the LAN .cpp files only, never from a header.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include <exception>
#include <utility>

namespace qv::sync::lan_net {

template <class A, class B>
auto race(A a, B b) -> decltype(boost::asio::experimental::awaitable_operators::operator||(std::move(a),
                                                                                            std::move(b))) {
  using boost::asio::experimental::awaitable_operators::operator||;
  try {
    co_return co_await (std::move(a) || std::move(b));
  } catch (const boost::asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
}

}  // namespace qv::sync::lan_net
