#include "relay/src/admission.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>

namespace qv::relay {

std::string address_key(const std::string& address) {
  std::array<uint8_t, 16> bytes{};
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1)
    return address;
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
  if (it == counted_.end() || it->second.logged_in) return;
  it->second.logged_in = true;
  --unauthenticated_;
  if (!it->second.known) --strangers_;
  if (!by_device) return;
  last_login_.put(it->second.key) = now;
}

void Admission::gone(uint64_t conn) {
  auto it = counted_.find(conn);
  if (it == counted_.end()) return;
  const Counted& c = it->second;
  if (!c.logged_in) {
    --unauthenticated_;
    if (!c.known) --strangers_;
  }
  if (auto from = per_address_.find(c.key); from != per_address_.end() && --from->second == 0) per_address_.erase(from);
  counted_.erase(it);
}

std::optional<std::string> Admission::refusal_line(const std::string& address, const std::string& reason,
                                                   Clock::time_point now) {
  const std::string key = address_key(address);
  RefusalWindow* window = refusals_.find(key);
  if (window && now - window->since < limits_.refusal_log_interval) {
    ++window->unlogged;
    return std::nullopt;
  }
  const uint64_t unlogged = window ? window->unlogged : 0;
  refusals_.put(key) = RefusalWindow{now, 0};
  std::string line = fmt::format("connections from {} refused: {}", key, reason);
  if (unlogged > 0) line += fmt::format(" ({} more refused since the last line)", unlogged);
  return line;
}

}  // namespace qv::relay
