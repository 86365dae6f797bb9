// One connection's life on the relay's thread: its TLS and WebSocket handshakes, the reader that
// hands frames to the rules, the writer of its queue, and the login and drain deadlines. What all
// connections share (the rules, the admission, the open connections) is the Hub.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "relay/src/admission.h"
#include "relay/src/line_throttle.h"
#include "relay/src/link.h"
#include "relay/src/memory_budget.h"
#include "relay/src/options.h"
#include "relay/src/relay_rules.h"

namespace qv::relay {

class ConnectionBase : public Link {
 public:
  // Ends the connection: with a close message once it is a WebSocket, else by closing the socket.
  virtual void shut_down() = 0;
  // The memory budget has room again: a reader that waited for it reads on.
  virtual void budget_freed() = 0;
};

// What every connection shares. Everything runs on the relay's one thread.
struct Hub {
  explicit Hub(const ServerOptions& o);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A reader waits for the budget to have room; it is woken (budget_freed) once some is given back.
  void wait_for_budget(uint64_t conn) { budget_waiters.insert(conn); }

  const ServerOptions& options;
  RelayRules rules;
  Admission admission;
  MemoryBudget budget;
  LineThrottle unlogged_lines;  // the close lines of connections that never logged in, per address
  std::map<uint64_t, std::weak_ptr<ConnectionBase>> live;
  std::set<uint64_t> budget_waiters;
};

// Serves an accepted socket as connection `id` from `peer` (counted under `address`; over TLS when
// `tls` is set) until it ends; the admission counts it from before this call. The handle is for
// the stop on a signal.
std::shared_ptr<ConnectionBase> start_connection(Hub& hub, uint64_t id, const boost::asio::ip::tcp::endpoint& peer,
                                                 std::string address, boost::asio::ip::tcp::socket socket,
                                                 boost::asio::ssl::context* tls);

}  // namespace qv::relay
