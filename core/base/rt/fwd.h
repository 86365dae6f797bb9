// Forward declarations of the two Asio types that the runtime primitives name in their interfaces.
//
// The rt headers are included by every runtime module, and most of those files only raise, send or
// hold a handle; they never co_await. Naming Asio's coroutine type through these declarations keeps
// Asio out of those files. A file that co_awaits includes <boost/asio/awaitable.hpp> (or more) itself.
#pragma once

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace qv::rt {

using Executor = boost::asio::any_io_executor;
// The same type as boost::asio::awaitable<T>, spelled without its default argument.
template <class T>
using Awaitable = boost::asio::awaitable<T, Executor>;

}  // namespace qv::rt
