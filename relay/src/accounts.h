// The accounts as the relay keeps them across a restart: per account its revision, its devices
// (public key, admin flag, whether it ever logged in) and the devices removed from it. Sessions,
// mailboxes and pairing slots are not part of them.
#pragma once

#include <map>
#include <set>
#include <string>

#include "base/util/ulid.h"
#include "relay/src/codec.h"

namespace qv::relay {

struct StoredDevice {
  Bytes pubkey;  // 32 bytes, Ed25519
  bool admin = false;
  bool logged_in = false;  // a device that never logged in may be registered again
  bool operator==(const StoredDevice&) const = default;
};

struct StoredAccount {
  std::map<std::string, StoredDevice> devices;
  uint64_t revision = 1;
  std::set<std::string> removed;  // devices an admin removed
  bool operator==(const StoredAccount&) const = default;
};

using AccountMap = std::map<std::string, StoredAccount>;

// An id as a log line shows it: a well-formed one as it is, anything else (an id kept from an older
// state, say) by its length only, so that no id can write a line of its own.
inline std::string loggable_id(const std::string& id) {
  if (ulid::has_shape(id)) return id;
  return "(malformed id of " + std::to_string(id.size()) + " bytes)";
}

}  // namespace qv::relay
