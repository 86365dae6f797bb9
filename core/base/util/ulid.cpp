/*
 * Writes 128 bits as 26 base32 digits, and checks or reads such texts. mint passes random bytes
 * and the clock's time to encode; the shape checks and timestamp_ms share digit_value, so they
 * agree on one alphabet.
 */
#include <cctype>
#include "base/util/ulid.h"

#include "base/util/wallclock.h"

namespace qv::ulid {
namespace {

// In ascending ASCII order, so ULID texts sort as their values do.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int digit_value(char c) {
  for (int i = 0; i < 32; ++i)
    if (kAlphabet[i] == c) return i;
  return -1;
}

}  // namespace

std::string encode(uint64_t ms, const uint8_t random80[10]) {
  // 128 bits: 48 of time then 80 of randomness, written as 26 digits of 5 bits (the first holds 3).
  uint8_t bytes[16];
  // Most significant byte first; bits of ms above the low 48 are dropped.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) bytes[6 + i] = random80[i];
  std::string out(26, '0');
  for (int d = 25, bit = 0; d >= 0; --d, bit += 5) {
    unsigned value = 0;
    for (int b = 0; b < 5; ++b) {
      int pos = bit + b;  // bit position counted from the least significant end
      // The first digit starts at bit 125, so two of its five bits lie past the end and stay 0.
      if (pos >= 128) break;
      unsigned byte = bytes[15 - pos / 8];
      value |= ((byte >> (pos % 8)) & 1u) << b;
    }
    out[d] = kAlphabet[value];
  }
  return out;
}

std::string mint() {
  uint8_t rnd[10];
  random::fill(rnd);
  return encode(static_cast<uint64_t>(wallclock::now_ms()) & 0xFFFFFFFFFFFFull, rnd);
}

bool has_shape(std::string_view text) {
  if (text.size() != 26) return false;
  for (char c : text)
    if (digit_value(c) < 0) return false;
  return true;
}

bool has_shape_any_case(std::string_view text) {
  if (text.size() != 26) return false;
  // toupper takes only unsigned char values or EOF, hence the cast for bytes above 0x7F.
  for (char c : text)
    if (digit_value(static_cast<char>(std::toupper(static_cast<unsigned char>(c)))) < 0) return false;
  return true;
}

bool is_strict(std::string_view text) { return has_shape(text) && text[0] >= '0' && text[0] <= '7'; }

std::optional<uint64_t> timestamp_ms(std::string_view text) {
  if (!is_strict(text)) return std::nullopt;
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) value = (value << 5) | static_cast<uint64_t>(digit_value(text[i]));
  return value;  // 10 digits = 50 bits; the first digit <= 7 keeps it within 48 bits
}

}  // namespace qv::ulid
