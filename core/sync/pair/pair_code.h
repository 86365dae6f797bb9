// The pairing code: the relay's slot and a 40-bit secret, shown on the opener and typed on the
// joiner. Shown form: the slot as 9 digits, "-", secret characters 1-4, "-", characters 5-8 (19
// characters, e.g. "000000042-04HM-ASW9"). The secret, as its 8 canonical ASCII bytes, is the
// SPAKE2 password; it never leaves the two devices.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "sync/codec/secret_bytes.h"

namespace qv::sync::pair {

inline constexpr uint64_t kMaxCodeSlot = 999'999'999;  // what 9 digits can show

// Why a typed code is refused; the first problem met while reading decides.
struct PairCodeError {
  enum class Kind { BadSlot, WrongLength, InvalidChar };
  Kind kind;
  size_t read = 0;       // WrongLength: secret characters read (8 is wanted; 9 means too many)
  char32_t invalid = 0;  // InvalidChar: the first character neither in the alphabet nor an alias
  friend bool operator==(const PairCodeError&, const PairCodeError&) = default;
};

struct ParsedCode {
  uint64_t slot;
  std::string secret;  // canonical: 8 upper-case alphabet characters
  friend bool operator==(const ParsedCode&, const ParsedCode&) = default;
};

// 5 bytes from the random source as 8 characters. A failing random source panics.
std::string gen_secret();
// The secret of 5 bytes: one 40-bit big-endian number cut into eight 5-bit groups, top bits first.
std::string secret_of_bytes(std::span<const uint8_t, 5> bytes);

// REQUIRES: secret has 8 characters (a gen_secret product), slot <= kMaxCodeSlot; either broken
// is a program fault and panics.
std::string format_code(uint64_t slot, std::string_view secret);

// Reads a typed code: White_Space is dropped anywhere, then the text must start with 9 ASCII
// digits and a hyphen; after it, hyphens are skipped and each character is read case-blind with
// the O/I/L aliases. Text that is not valid UTF-8 is read in its lossy form (the replacement
// character is then the invalid one).
std::variant<ParsedCode, PairCodeError> parse_code(std::string_view code);

std::string code_error_text(const PairCodeError& error);

// A fresh Ed25519 key for a joining device: a 32-byte seed from the random source and its RFC 8032
// public key. The seed is wiped when the value goes.
struct DeviceKey {
  SecretBytes<32> seed;
  std::array<uint8_t, 32> public_key;
};
DeviceKey gen_device_key();

}  // namespace qv::sync::pair
