// Runs every handler of an io_context that is ready now, on the calling thread: the tests of the
// runtime's primitives step their coroutines by hand with it.
#pragma once

#include <boost/asio/io_context.hpp>

namespace qv::test {

inline void drain(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace qv::test
