#include "relay/src/admission.h"

#include <fmt/format.h>

namespace qv::relay {

std::optional<std::string> Admission::admit(const std::string& address) {
  size_t& from_address = per_address_[address];
  if (from_address >= limits_.per_address) {
    return fmt::format("{} connections from {} already", from_address, address);
  }
  if (unauthenticated_ >= limits_.unauthenticated) {
    if (from_address == 0) per_address_.erase(address);
    return fmt::format("{} connections not logged in already", unauthenticated_);
  }
  ++from_address;
  ++unauthenticated_;
  return std::nullopt;
}

void Admission::logged_in() { --unauthenticated_; }

void Admission::gone(const std::string& address, bool was_logged_in) {
  if (!was_logged_in) --unauthenticated_;
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

}  // namespace qv::relay
