// The test harness's channel of --test-control: one JSON command per stdin line, one JSON answer per
// stdout line; the end of stdin, or a "stop" command, ends the relay at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace boost::asio {
class io_context;
}

namespace qv::relay {

class RelayRules;

// A command that changed an account is answered once the change is stored: `stored` is cancelled
// each time a change's outcome has been handled.
boost::asio::awaitable<void> control_loop(boost::asio::io_context& io, RelayRules& rules,
                                          boost::asio::steady_timer& stored);

}  // namespace qv::relay
