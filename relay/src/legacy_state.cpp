#include "relay/src/legacy_state.h"

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/util/text.h"
#include "base/util/ulid.h"

namespace qv::relay {

namespace {

using nlohmann::json;

uint64_t whole_number(const json& value) {
  // nlohmann converts a float (1e300) to an integer unchecked. A parsed file holds a non-negative
  // number as unsigned, one built in memory as signed: both are taken.
  const bool whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  if (!whole) throw Error("stored accounts: revision is not a whole number");
  return value.get<uint64_t>();
}

Bytes public_key(const json& device) {
  auto key = util::parse_hex(device.at("pubkey").get<std::string>());
  if (!key) throw Error("stored accounts: not hex: pubkey");
  if (key->size() != 32) throw Error("stored accounts: a public key is not 32 bytes");
  return *key;
}

}  // namespace

AccountMap accounts_from_json(const json& state) {
  AccountMap accounts;
  try {
    for (const auto& [id, a] : state.at("accounts").items()) {
      StoredAccount& acc = accounts[id];
      acc.revision = whole_number(a.at("revision"));
      for (const auto& [dev, d] : a.at("devices").items()) {
        if (!ulid::has_shape(dev)) throw Error("stored accounts: a device id is not a canonical device id");
        acc.devices[dev] = StoredDevice{public_key(d), d.at("admin").get<bool>(), d.at("logged_in").get<bool>()};
      }
      acc.removed = a.at("removed").get<std::set<std::string>>();
    }
  } catch (const json::exception& e) {
    throw Error(std::string("stored accounts: ") + e.what());
  }
  return accounts;
}

}  // namespace qv::relay
