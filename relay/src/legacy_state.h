// The JSON state file of earlier relays, read once to carry its accounts over into the database:
//
//   {"accounts": {ACCOUNT: {"revision": N, "removed": [DEVICE, ...],
//                           "devices": {DEVICE: {"pubkey": 64 hex digits, "admin": b, "logged_in": b}}}}}
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "relay/src/accounts.h"

namespace qv::relay {

// The accounts of a parsed JSON state. Throws qv::Error on anything malformed: a revision that is
// not a whole number, a public key that is not 32 bytes in hexadecimal, a member missing or of the
// wrong type. A relay must not start on a state it reads only in part.
AccountMap accounts_from_json(const nlohmann::json& state);

}  // namespace qv::relay
