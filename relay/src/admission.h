// Which new connections the relay takes, so that one address, or many that never log in, cannot
// hold all of it: at most `per_address` connections from one remote address, and at most
// `unauthenticated` connections not yet logged in, counted over all addresses. A quarter of that
// budget is kept for addresses from which a device logged in lately (`known_for`): strangers that
// fill the rest do not keep a returning device out. An IPv6 address counts by its /64, the block
// one home or one host is given. A refused connection is closed at once, before its TLS handshake,
// and refusals are logged as one line per address per `refusal_log_interval`. The known addresses
// are kept in the state (known_addresses.h) when a saver is given, and restored at the start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relay/src/known_addresses.h"
#include "relay/src/line_throttle.h"
#include "relay/src/lru_map.h"

namespace qv::relay {

struct ConnectionLimits {
  // A connection that has not logged in (Auth or RegisterFirst answered) within this time is
  // closed; TLS and the WebSocket upgrade count in it. A new device waiting in a pairing slot is not
  // logged in: it may stay while the slot lives.
  std::chrono::milliseconds login_timeout = std::chrono::seconds(10);
  size_t per_address = 32;       // a household behind one NAT: devices times bound spaces, and joins
  size_t unauthenticated = 256;  // from all addresses together
  std::chrono::hours known_for = std::chrono::hours(24 * 30);
  std::chrono::milliseconds refusal_log_interval = std::chrono::minutes(1);
  // What one connection may hold unwritten. Past either bound the relay stops reading from it and
  // its envelopes wait (Nack "busy", or the mailbox); one of whose queue nothing was written for
  // `drain_timeout` is closed, and what it held goes back to its device's mailbox.
  size_t queue_items = 4096;
  size_t queue_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds drain_timeout = std::chrono::seconds(30);
};

// The key an address is counted under: an IPv4 address itself, an IPv6 address its /64
// ("2001:db8:1:2::/64"); a text that is neither is its own key.
std::string address_key(const std::string& address);

class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  // Past this many, the least recently seen addresses are forgotten.
  static constexpr size_t kRememberedAddresses = relay::kRememberedAddresses;
  explicit Admission(ConnectionLimits limits)
      : limits_(limits), refusals_(limits.refusal_log_interval, kRememberedAddresses) {}

  // The known addresses of the state, oldest first, as of `now` (the wall clock then being `wall`).
  void restore_known(const std::vector<KnownAddress>& known, Clock::time_point now,
                     std::chrono::system_clock::time_point wall);
  // From now on a newly known address, and one whose stored login is a day old, goes to `saver`
  // (none: to nobody). REQUIRES: it outlives its use.
  void store_known_with(KnownAddressSaver* saver) { saver_ = saver; }

  // Why a new connection `conn` from `address` is refused, or none: it is then counted, as not
  // logged in, until gone(conn).
  std::optional<std::string> admit(uint64_t conn, const std::string& address, Clock::time_point now);
  // A counted connection has logged in; by a device (Auth), its address is known from now on.
  void logged_in(uint64_t conn, bool by_device, Clock::time_point now);
  // A counted connection has ended.
  void gone(uint64_t conn);
  // A refusal of `reason` from `address`: the line to log for it, or none when this address had
  // its line within the interval (the refusals in between are counted on its next line).
  std::optional<std::string> refusal_line(const std::string& address, const std::string& reason,
                                          Clock::time_point now);

  size_t unauthenticated() const { return unauthenticated_; }

 private:
  static constexpr std::chrono::hours kStoreAgainAfter{24};
  struct Counted {
    std::string key;
    bool known = false;  // counted in the share kept for known addresses
    bool logged_in = false;
  };
  bool known(const std::string& key, Clock::time_point now) const;

  ConnectionLimits limits_;
  std::map<uint64_t, Counted> counted_;
  std::map<std::string, size_t> per_address_;  // only address keys with a connection
  size_t unauthenticated_ = 0;
  size_t strangers_ = 0;  // of unauthenticated_, those from addresses not known
  LruMap<std::string, Clock::time_point> last_login_{kRememberedAddresses};  // per address key: its latest device login
  LineThrottle refusals_;
  KnownAddressSaver* saver_ = nullptr;
};

}  // namespace qv::relay
