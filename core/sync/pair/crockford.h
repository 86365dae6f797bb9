// Crockford's base32 as users type it: the pairing secret and the recovery code share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::sync::pair {

inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The 5-bit value of one typed character: case folded (ASCII only), "O" read as 0, "I" and "L" as
// 1; "U" and every character outside the alphabet have none.
constexpr std::optional<uint8_t> crockford_value(char32_t c) {
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  if (c == 'O') return 0;
  if (c == 'I' || c == 'L') return 1;
  for (size_t i = 0; i < kCrockfordAlphabet.size(); ++i) {
    if (static_cast<char32_t>(kCrockfordAlphabet[i]) == c) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace qv::sync::pair
