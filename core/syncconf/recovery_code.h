// The recovery code: a 32-byte key as the user writes it down and types it back. The account key of
// a bound space and the backup key are both shown in this form.
//
// Format: 52 characters of Crockford's base32 alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ" (values 0
// to 31 in this order), in 13 groups of 4 joined by "-" (64 ASCII characters). The characters carry
// the 256 key bits, most significant bit of the first byte first, followed by 4 zero bits, so the
// last character is always "0" or "G". Those 4 bits are the only check: a code whose padding is not
// zero was mistyped in its last group.
//
// Typing it back is forgiving where people slip and strict everywhere else: spaces and "-" are
// skipped wherever they stand, letters are read in either case, "O" reads as 0 and "I" or "L" as 1.
// Any other character (tabs and line breaks included) is refused.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "syncconf/config.h"

namespace qv::sync::crypto {

using Key32 = sync::transport::Key32;

inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t kRecoveryCodeChars = 52;

// The 5-bit value of one typed character (a Unicode scalar value): a-z folded to upper case, "O"
// read as 0, "I" and "L" as 1. "U" and every character outside the alphabet have none. The pairing
// code's secret is typed with the same mapping.
constexpr std::optional<uint8_t> crockford_value(char32_t c) {
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  if (c == 'O') return 0;
  if (c == 'I' || c == 'L') return 1;
  for (size_t i = 0; i < kCrockfordAlphabet.size(); ++i) {
    if (static_cast<char32_t>(kCrockfordAlphabet[i]) == c) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

// A code that does not decode. what() is the user text:
//   BadChar       "恢复码含无效字符「{}」" with the character
//   BadLength     "恢复码长度不对(有效字符 {} 个,应为 52 个)" with the count of valid characters
//                 (counting stops at 53)
//   NonCanonical  "恢复码校验不过,请核对最后一组"
class RecoveryCodeError : public Error {
 public:
  enum class Kind { BadChar, BadLength, NonCanonical };
  static RecoveryCodeError bad_char(char32_t c);
  static RecoveryCodeError bad_length(size_t count);
  static RecoveryCodeError non_canonical();

  Kind kind() const { return kind_; }
  char32_t bad_character() const { return character_; }  // BadChar
  size_t count() const { return count_; }                // BadLength
  // "BadChar('x')", "BadLength(51)", "NonCanonical".
  std::string debug() const;

 private:
  RecoveryCodeError(Kind kind, const std::string& text, char32_t c, size_t count)
      : Error(text), kind_(kind), character_(c), count_(count) {}
  Kind kind_;
  char32_t character_ = 0;
  size_t count_ = 0;
};

std::string encode_recovery_code(const Key32& key);

// The key of a typed code. Reports the first problem in text order: an invalid character is
// reported even after 52 valid ones. Bytes that are not valid UTF-8 count as the character U+FFFD.
Key32 decode_recovery_code(std::string_view code);

// Overwrites the key with zeros in a way the compiler may not remove.
void wipe_key(Key32& key);

}  // namespace qv::sync::crypto

namespace qv::sync::transport {

inline constexpr std::string_view kNotJoinedText = "尚未加入账户";

// The recovery code of the space's account key. Unbound: kNotJoinedText; a damaged binding: the
// text of load_identity. Reads only; the caller holds the space's "db" mutex. The code is a secret:
// callers hand it to the page and neither log nor store it.
std::string recovery_code(const Conn& conn);

}  // namespace qv::sync::transport
