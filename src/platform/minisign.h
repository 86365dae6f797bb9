// minisign signatures, verified with libsodium (Ed25519).
//
// Public-key file (two lines):
//   untrusted comment: <text>
//   base64( "Ed" | key id (8 bytes) | Ed25519 public key (32) )
// The updater's setting holds the base64 text of that whole file (152 characters for the usual
// comment "minisign public key: <16 hex digits>").
//
// Signature file (four lines):
//   untrusted comment: <text>
//   base64( algorithm (2) | key id (8) | signature (64) )   "ED": over BLAKE2b-512 of the file,
//                                                           "Ed": over the file itself
//   trusted comment: <text>
//   base64( global signature (64) )                         over signature | trusted comment text
// Both signatures must verify, and the key ids must match.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::platform {

class MinisignError : public std::runtime_error {
 public:
  enum class Kind { BadKey, BadSignatureFormat, WrongKey, BadSignature };
  MinisignError(Kind k, const std::string& text) : std::runtime_error(text), kind(k) {}
  Kind kind;
};

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// The key from the public-key file's text, or from the base64 of that text (the setting's form).
MinisignKey parse_minisign_key(std::string_view file_or_base64);

// Throws MinisignError unless `signature_file` is a valid signature of `data` by `key`. Returns the
// trusted comment.
std::string verify_minisign(const MinisignKey& key, std::string_view signature_file, std::span<const uint8_t> data);

}  // namespace qv::platform
