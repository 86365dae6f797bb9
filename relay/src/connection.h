// One connection's life on the relay's thread: its TLS and WebSocket handshakes, the reader that
// hands frames to the rules, the writer of its queue, and the login and drain deadlines. What all
// connections share (the rules, the admission, the open connections) is the Hub.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "relay/src/admission.h"
#include "relay/src/link.h"
#include "relay/src/options.h"
#include "relay/src/relay_rules.h"

namespace qv::relay {

class ConnectionBase : public Link {
 public:
  // Ends the connection: with a close message once it is a WebSocket, else by closing the socket.
  virtual void shut_down() = 0;
};

// What every connection shares. Everything runs on the relay's one thread.
struct Hub {
  explicit Hub(const ServerOptions& o) : options(o), rules(o.limits, o.test_control), admission(o.connections) {}
  const ServerOptions& options;
  RelayRules rules;
  Admission admission;
  std::map<uint64_t, std::weak_ptr<ConnectionBase>> live;
};

// Serves an accepted socket as connection `id` from `address` (over TLS when `tls` is set) until it
// ends; the admission counts it from before this call. The handle is for the stop on a signal.
std::shared_ptr<ConnectionBase> start_connection(Hub& hub, uint64_t id, std::string address,
                                                 boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);

}  // namespace qv::relay
