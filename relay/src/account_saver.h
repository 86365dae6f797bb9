// Where the rules have an account change stored (state_keeper.h's writer, in a relay with a state
// file). save() returns at once; `done` runs later on the relay's thread, with nothing once the
// change is on disk, or with the reason it could not be stored.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "relay/src/accounts.h"

namespace qv::relay {

class AccountSaver {
 public:
  using Done = std::function<void(const std::optional<std::string>& failure)>;
  virtual ~AccountSaver() = default;
  // Replaces the stored account `account` by `value` (nothing: drops it).
  virtual void save(const std::string& account, const std::optional<StoredAccount>& value, Done done) = 0;
  // Stores that the device has logged in, in turn with the saves. Nobody waits for it: a mark lost
  // to a failing disk is made again at the device's first login after a restart.
  virtual void mark_logged_in(const std::string& account, const std::string& device) = 0;
};

}  // namespace qv::relay
