/*
 * Makes, prints and reads back pairing codes, and makes a joining device's signing key. gen_secret
 * turns 5 random bytes into 8 characters and format_code sets them behind the slot; parse_code
 * undoes that, and code_error_text words its refusals. Writing and reading share
 * kCrockfordAlphabet, so a secret typed in lower case or with aliases comes back as the same bytes
 * gen_secret made. No state is kept between calls.
 */
#include "sync/pair/pair_code.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "base/error.h"
#include "base/util/text.h"
#include "base/util/wallclock.h"
#include "syncconf/recovery_code.h"

namespace qv::sync::pair {

using crypto::crockford_value;
using crypto::kCrockfordAlphabet;

namespace {

constexpr size_t kSecretChars = 8;
constexpr size_t kSlotDigits = 9;

std::string without_white_space(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = util::decode_utf8_at(text, pos);
    if (!util::is_unicode_white_space(c)) util::append_utf8(out, c);
  }
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string secret_of_bytes(std::span<const uint8_t, 5> bytes) {
  uint64_t bits = 0;
  for (uint8_t b : bytes) bits = (bits << 8) | b;
  std::string out(kSecretChars, '0');
  // The first character takes the top five bits (shift 35), the last the lowest five (shift 0).
  // Bytes 01 23 45 67 89 give the groups 0, 4, 17, 20, 10, 25, 28, 9 and so "04HMASW9".
  for (size_t i = 0; i < kSecretChars; ++i) out[i] = kCrockfordAlphabet[(bits >> (35 - 5 * i)) & 0x1F];
  return out;
}

std::string gen_secret() {
  std::array<uint8_t, 5> bytes;
  random::fill(bytes);
  std::string secret = secret_of_bytes(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return secret;
}

std::string format_code(uint64_t slot, std::string_view secret) {
  if (secret.size() != kSecretChars) panic("SECRET 恒 8 字符(gen_secret 产物)");
  // The opener's session refuses a wider slot before it gets here.
  if (slot > kMaxCodeSlot) panic("配对码槽号恒 ≤ 999999999(会话先拒)");
  // The width pads but does not cut: 42 becomes 000000042, while 1000000000 would print ten
  // digits, which parse_code refuses as BadSlot. Hence the limit above.
  return fmt::format("{:09}-{}-{}", slot, secret.substr(0, 4), secret.substr(4));
}

std::variant<ParsedCode, PairCodeError> parse_code(std::string_view typed) {
  const std::string lossy = util::is_valid_utf8(typed) ? std::string(typed) : util::lossy_utf8(typed);
  const std::string text = without_white_space(lossy);

  const size_t hyphen = text.find('-');
  // Testing the hyphen's place first also proves that nine characters precede it, so the digit
  // scan stays inside a short or empty text.
  if (hyphen != kSlotDigits || !std::all_of(text.begin(), text.begin() + kSlotDigits, is_ascii_digit))
    return PairCodeError{PairCodeError::Kind::BadSlot};
  ParsedCode parsed{0, {}};
  for (size_t i = 0; i < kSlotDigits; ++i) parsed.slot = parsed.slot * 10 + static_cast<uint64_t>(text[i] - '0');

  for (size_t pos = hyphen + 1; pos < text.size();) {
    const char32_t c = util::decode_utf8_at(text, pos);
    if (c == '-') continue;
    const auto value = crockford_value(c);
    if (!value) return PairCodeError{PairCodeError::Kind::InvalidChar, 0, c};
    parsed.secret += kCrockfordAlphabet[*value];
    // Reading stops at the ninth character, so an invalid one further on is not reported.
    if (parsed.secret.size() > kSecretChars) return PairCodeError{PairCodeError::Kind::WrongLength, parsed.secret.size()};
  }
  if (parsed.secret.size() < kSecretChars) return PairCodeError{PairCodeError::Kind::WrongLength, parsed.secret.size()};
  return parsed;
}

std::string code_error_text(const PairCodeError& error) {
  switch (error.kind) {
    case PairCodeError::Kind::BadSlot:
      return "配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)";
    case PairCodeError::Kind::WrongLength:
      return fmt::format("配对码长度不对(槽号后应有 {} 个字符,读到 {} 个)", kSecretChars, error.read);
    case PairCodeError::Kind::InvalidChar: {
      std::string c;
      util::append_utf8(c, error.invalid);
      return fmt::format("配对码含无效字符「{}」", c);
    }
  }
  panic("PairCodeError 只有三种");
}

DeviceKey gen_device_key() {
  DeviceKey key;
  random::fill(key.seed.span());
  // libsodium's expanded key contains the seed, so it is held in SecretBytes too.
  SecretBytes<crypto_sign_SECRETKEYBYTES> expanded;
  if (crypto_sign_seed_keypair(key.public_key.data(), expanded.data(), key.seed.data()) != 0)
    panic("crypto_sign_seed_keypair 无失败路径");
  return key;
}

}  // namespace qv::sync::pair
