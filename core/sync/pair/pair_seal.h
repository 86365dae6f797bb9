// The sealed pairing payload and the failure of a pairing step.
//
// Sealed form: 24-byte random nonce || XChaCha20-Poly1305 (IETF) ciphertext || 16-byte tag, under
// the pairing session key, with pair_aad as associated data: the CBOR array [pairing AAD label,
// slot, purpose]. The associated data binds a payload to its slot and purpose: a grant opens
// neither as an enrolment nor under another slot.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sync::pair {

inline constexpr std::string_view kPurposeGrant = "grant";
inline constexpr std::string_view kPurposeEnroll = "enroll";
inline constexpr size_t kSealedMinBytes = 24 + 16;

struct PairError {
  enum class Kind { Decode, OutOfOrder, KeyExchange, CodeMismatch, Decrypt, Invalid };
  Kind kind;
  std::string_view reason;  // OutOfOrder and Invalid: one of the fixed reason texts
  friend bool operator==(const PairError&, const PairError&) = default;
};

std::string pair_error_text(const PairError& error);

std::vector<uint8_t> pair_aad(uint64_t slot, std::string_view purpose);

// A fresh nonce from the random source each call. libsodium reads the key in place: no copy of
// it is made.
std::vector<uint8_t> seal_payload(std::span<const uint8_t, 32> session_key, uint64_t slot, std::string_view purpose,
                                  std::span<const uint8_t> plaintext);
// Nothing (Decrypt) for fewer than 40 bytes, without an attempt, and for a failed authentication.
std::optional<std::vector<uint8_t>> open_payload(std::span<const uint8_t, 32> session_key, uint64_t slot,
                                                 std::string_view purpose, std::span<const uint8_t> sealed);

}  // namespace qv::sync::pair
