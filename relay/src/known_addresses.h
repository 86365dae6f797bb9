// The addresses a device logged in from lately, which the admission keeps a share for: kept in the
// state as well, so that a restart does not make every returning device a stranger again.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace qv::relay {

// How many addresses are remembered, in memory and in the state; past it the least recently seen go.
inline constexpr size_t kRememberedAddresses = 65536;

struct KnownAddress {
  std::string key;  // as address_key() gives it
  std::chrono::system_clock::time_point last_login;
};

// Where the admission has a newly known address stored (state_keeper.h's writer). Nobody waits for
// it: an address lost to a failing disk is known again at its device's next login.
class KnownAddressSaver {
 public:
  virtual ~KnownAddressSaver() = default;
  virtual void remember_address(KnownAddress address) = 0;
};

}  // namespace qv::relay
