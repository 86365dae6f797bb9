/*
 * Turns a 32-byte key into typed text and back, and reads a space's account key out in that form.
 * Both directions move bits through a small integer buffer, most significant first: encoding takes
 * in 8 and gives out 5, decoding the reverse. Decoding skips separators, reports a bad character
 * where it meets it, and judges length and padding only after the whole text. Its failure exits
 * wipe the partly filled key before they throw.
 */
#include "syncconf/recovery_code.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/util/text.h"

namespace qv::sync::crypto {

namespace {

constexpr size_t kGroup = 4;

// The next scalar value of text at pos; an invalid UTF-8 byte reads as U+FFFD and is skipped alone.
char32_t next_char(std::string_view text, size_t& pos) {
  const size_t start = pos;
  size_t len = 1;
  const auto lead = static_cast<unsigned char>(text[start]);
  if (lead >= 0xF0) len = 4;
  else if (lead >= 0xE0) len = 3;
  else if (lead >= 0xC0) len = 2;
  // The length guessed from the lead byte is only a candidate: a sequence cut off by the end of
  // the text, or a stray continuation byte, fails here and costs one byte, so the caller's loop
  // still advances.
  if (start + len <= text.size() && util::is_valid_utf8(text.substr(start, len))) return util::decode_utf8_at(text, pos);
  pos = start + 1;
  return U'\uFFFD';
}

}  // namespace

RecoveryCodeError RecoveryCodeError::bad_char(char32_t c) {
  std::string shown;
  util::append_utf8(shown, c);
  return RecoveryCodeError(Kind::BadChar, fmt::format("恢复码含无效字符「{}」", shown), c, 0);
}

RecoveryCodeError RecoveryCodeError::bad_length(size_t count) {
  return RecoveryCodeError(Kind::BadLength,
                           fmt::format("恢复码长度不对(有效字符 {} 个,应为 {} 个)", count, kRecoveryCodeChars), 0, count);
}

RecoveryCodeError RecoveryCodeError::non_canonical() {
  return RecoveryCodeError(Kind::NonCanonical, "恢复码校验不过,请核对最后一组", 0, 0);
}

std::string RecoveryCodeError::debug() const {
  switch (kind_) {
    case Kind::BadChar: {
      std::string shown;
      util::append_utf8(shown, character_);
      return fmt::format("BadChar('{}')", shown);
    }
    case Kind::BadLength:
      return fmt::format("BadLength({})", count_);
    case Kind::NonCanonical:
      break;
  }
  return "NonCanonical";
}

std::string encode_recovery_code(const Key32& key) {
  std::string chars;
  chars.reserve(kRecoveryCodeChars);
  uint32_t buffer = 0;  // the bits not yet emitted, oldest highest
  int pending = 0;
  for (uint8_t byte : key) {
    buffer = (buffer << 8) | byte;
    pending += 8;
    while (pending >= 5) {
      pending -= 5;
      chars += kCrockfordAlphabet[(buffer >> pending) & 0x1F];
    }
    // Drops the bits already emitted. At most 4 stay pending, so the next byte makes 12 at most
    // and the buffer never overflows.
    buffer &= (1u << pending) - 1;
  }
  // 256 = 51 * 5 + 1: the one bit left over, padded with four zero bits.
  chars += kCrockfordAlphabet[(buffer << (5 - pending)) & 0x1F];

  std::string code;
  // 52 characters and 12 separators: 64.
  code.reserve(kRecoveryCodeChars + kRecoveryCodeChars / kGroup - 1);
  for (size_t i = 0; i < chars.size(); i += kGroup) {
    if (i) code += '-';
    code.append(chars, i, kGroup);
  }
  return code;
}

Key32 decode_recovery_code(std::string_view code) {
  Key32 key{};
  uint32_t buffer = 0;  // at most 12 bits: 7 pending plus the 5 just read
  int pending = 0;
  size_t count = 0, out = 0;
  for (size_t pos = 0; pos < code.size();) {
    const char32_t c = next_char(code, pos);
    if (c == U' ' || c == U'-') continue;
    const std::optional<uint8_t> value = crockford_value(c);
    if (!value) {
      wipe_key(key);
      throw RecoveryCodeError::bad_char(c);
    }
    // Tested after the character is known to be valid, so a bad character is reported even past
    // the 52nd. It also keeps out within the key: 52 characters yield 260 bits, hence exactly 32
    // bytes.
    if (count == kRecoveryCodeChars) {
      wipe_key(key);
      throw RecoveryCodeError::bad_length(kRecoveryCodeChars + 1);
    }
    buffer = ((buffer << 5) | *value) & 0xFFF;
    pending += 5;
    if (pending >= 8) {
      pending -= 8;
      key[out++] = static_cast<uint8_t>(buffer >> pending);
    }
    ++count;
  }
  // A full code leaves 4 bits pending. A last character "G" (10000) leaves 0000 and passes; "H"
  // (10001) leaves 0001 and is refused. Length is still reported first, since padding means
  // nothing in a code of the wrong length.
  const bool padding_clear = (buffer & ((1u << pending) - 1)) == 0;
  buffer = 0;
  if (count != kRecoveryCodeChars) {
    wipe_key(key);
    throw RecoveryCodeError::bad_length(count);
  }
  if (!padding_clear) {
    wipe_key(key);
    throw RecoveryCodeError::non_canonical();
  }
  return key;
}

void wipe_key(Key32& key) { sodium_memzero(key.data(), key.size()); }

}  // namespace qv::sync::crypto

namespace qv::sync::transport {

std::string recovery_code(const Conn& conn) {
  std::optional<SyncIdentity> identity = load_identity(conn);
  if (!identity) throw Error(std::string(kNotJoinedText));
  return crypto::encode_recovery_code(identity->k_acc);  // the identity wipes its keys when it goes
}

}  // namespace qv::sync::transport
