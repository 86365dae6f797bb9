/*
 * Counts connections by address key and login state, and decides from those counts whether one
 * more fits. admit() enters a connection, logged_in() takes it out of the not-logged-in counts,
 * and gone() releases whatever it still holds. Each connection's record keeps the key and the
 * known flag it was admitted with, so later steps reverse exactly what admit() added. A device
 * login also refreshes the address's last login, which admit() consults for later connections.
 */
#include "relay/src/admission.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qv::relay {

std::string address_key(const std::string& address) {
  std::array<uint8_t, 16> bytes{};
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1)
    return address;
  // Clearing the lower 64 bits gives all addresses of one block the same text: 2001:db8:1:2::9 and
  // 2001:db8:1:2:a::1 both become 2001:db8:1:2::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  std::array<char, INET6_ADDRSTRLEN> text{};
  inet_ntop(AF_INET6, bytes.data(), text.data(), text.size());
  return std::string(text.data()) + "/64";
}

bool Admission::known(const std::string& key, Clock::time_point now) const {
  const Clock::time_point* last = last_login_.peek(key);
  return last && now - *last < limits_.known_for;
}

std::optional<std::string> Admission::admit(uint64_t conn, const std::string& address, Clock::time_point now) {
  const std::string key = address_key(address);
  const auto counted = per_address_.find(key);
  const size_t from_address = counted == per_address_.end() ? 0 : counted->second;
  if (from_address >= limits_.per_address) return fmt::format("{} connections from {} already", from_address, key);
  if (unauthenticated_ >= limits_.unauthenticated)
    return fmt::format("{} connections not logged in already", unauthenticated_);
  const bool is_known = known(key, now);
  // With the default 256, strangers get 192 places and 64 stay for known addresses. The division
  // rounds down, so a limit below 4 reserves nothing.
  const size_t for_strangers = limits_.unauthenticated - limits_.unauthenticated / 4;
  if (!is_known && strangers_ >= for_strangers)
    return fmt::format("{} connections not logged in already from addresses without a recent login", strangers_);
  ++per_address_[key];
  ++unauthenticated_;
  if (!is_known) ++strangers_;
  counted_[conn] = Counted{key, is_known, false};
  return std::nullopt;
}

void Admission::logged_in(uint64_t conn, bool by_device, Clock::time_point now) {
  auto it = counted_.find(conn);
  // A repeated call returns here, so the counts drop only once per connection.
  if (it == counted_.end() || it->second.logged_in) return;
  it->second.logged_in = true;
  --unauthenticated_;
  // Uses the flag from admission: the address may have become known since, but this connection was
  // counted as a stranger.
  if (!it->second.known) --strangers_;
  if (!by_device) return;
  // The minimum marks an address without an earlier login. It is tested before the subtraction
  // below, which would overflow on it.
  Clock::time_point& last = last_login_.put(it->second.key, Clock::time_point::min());
  // A refresh a day old is stored again: one write per address and day, however often it logs in.
  const bool store = last == Clock::time_point::min() || now - last >= kStoreAgainAfter;
  last = now;
  if (store && saver_) saver_->remember_address({it->second.key, std::chrono::system_clock::now()});
}

void Admission::restore_known(const std::vector<KnownAddress>& known, Clock::time_point now,
                              std::chrono::system_clock::time_point wall) {
  for (const KnownAddress& address : known) {
    // A wall clock set back since the login would give a negative age and put the login in the
    // future; it counts as age zero instead.
    const auto age = std::max(wall - address.last_login, std::chrono::system_clock::duration::zero());
    last_login_.put(address.key) = now - std::chrono::duration_cast<Clock::duration>(age);
  }
}

void Admission::gone(uint64_t conn) {
  auto it = counted_.find(conn);
  if (it == counted_.end()) return;
  const Counted& c = it->second;
  if (!c.logged_in) {
    --unauthenticated_;
    if (!c.known) --strangers_;
  }
  // Entries that reach zero are erased, so the map does not grow with every address ever seen. c
  // refers into the record, which therefore goes last.
  if (auto from = per_address_.find(c.key); from != per_address_.end() && --from->second == 0) per_address_.erase(from);
  counted_.erase(it);
}

std::optional<std::string> Admission::refusal_line(const std::string& address, const std::string& reason,
                                                   Clock::time_point now) {
  const std::string key = address_key(address);
  const auto unlogged = refusals_.due(key, now);
  if (!unlogged) return std::nullopt;
  std::string line = fmt::format("connections from {} refused: {}", key, reason);
  if (*unlogged > 0) line += fmt::format(" ({} more refused since the last line)", *unlogged);
  return line;
}

}  // namespace qv::relay
