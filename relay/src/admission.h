// Which new connections the relay takes, so that one address, or many that never log in, cannot
// hold all of it: at most `per_address` connections from one remote address, and at most
// `unauthenticated` connections not yet logged in, counted over all addresses. A refused
// connection is closed at once, before its TLS handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace qv::relay {

struct ConnectionLimits {
  // A connection that has not logged in (Auth or RegisterFirst answered) within this time is
  // closed; TLS and the WebSocket upgrade count in it. A new device waiting in a pairing slot is not
  // logged in: it may stay while the slot lives.
  std::chrono::milliseconds login_timeout = std::chrono::seconds(10);
  size_t per_address = 32;       // a household behind one NAT: devices times bound spaces, and joins
  size_t unauthenticated = 256;  // from all addresses together
};

class Admission {
 public:
  explicit Admission(ConnectionLimits limits) : limits_(limits) {}

  // Why a new connection from `address` is refused, or none: it is then counted, as not logged in,
  // until gone().
  std::optional<std::string> admit(const std::string& address);
  // A counted connection has logged in. REQUIRES: counted, not yet logged in.
  void logged_in();
  // A counted connection has ended.
  void gone(const std::string& address, bool was_logged_in);

  size_t unauthenticated() const { return unauthenticated_; }

 private:
  ConnectionLimits limits_;
  std::map<std::string, size_t> per_address_;  // only addresses with a connection
  size_t unauthenticated_ = 0;
};

}  // namespace qv::relay
