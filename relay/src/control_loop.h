// The test harness's channel of --test-control: one JSON command per stdin line, one JSON answer per
// stdout line; the end of stdin, or a "stop" command, ends the relay at once.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace qv::relay {

class RelayRules;

boost::asio::awaitable<void> control_loop(boost::asio::io_context& io, RelayRules& rules);

}  // namespace qv::relay
