// The key schedule after SPAKE2: HKDF-SHA256 of the shared key (no salt) expanded three times,
// and the key-confirmation MAC that proves both sides hold the same keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sync/codec/secret_bytes.h"

namespace qv::sync::pair {

struct PairKeys {  // wiped when destroyed
  SecretBytes<32> confirm_opener;
  SecretBytes<32> confirm_joiner;
  SecretBytes<32> session_key;
};

// Infos, in this order: the opener confirmation label, the joiner confirmation label, the session
// label. An expansion of 32 bytes cannot fail; one that did panics.
PairKeys derive_pair_keys(std::span<const uint8_t> shared_key);

using PairMac = std::array<uint8_t, 32>;
// HMAC-SHA256 under one confirmation key over the key-confirmation context alone.
PairMac confirm_mac(std::span<const uint8_t, 32> key);
// True when received is exactly 32 bytes and equals confirm_mac(key), compared in constant time.
bool mac_matches(std::span<const uint8_t> received, std::span<const uint8_t, 32> key);

}  // namespace qv::sync::pair
