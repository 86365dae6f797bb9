#include "backup/backup_code.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/util/text.h"

namespace qv::backup {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kCodeChars = 52;

// The 5-bit value of a code character, or -1.
int value_of(char32_t c) {
  if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  if (c == 'O') return 0;
  if (c == 'I' || c == 'L') return 1;
  if (c > 0x7F) return -1;
  const size_t at = kAlphabet.find(static_cast<char>(c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string encode_backup_code(const BackupKey& key) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t written = 0;
  auto put = [&](uint32_t v) {
    if (written && written % 4 == 0) out += '-';
    out += kAlphabet[v & 31];
    ++written;
  };
  for (uint8_t byte : key) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      put(acc >> (bits - 5));
      bits -= 5;
    }
  }
  put(acc << (5 - bits));  // the last bit followed by 4 zero bits
  sodium_memzero(&acc, sizeof acc);
  return out;
}

BackupKey decode_backup_code(std::string_view code) {
  // Codes are typed, so the text may hold anything: an invalid UTF-8 byte is a bad character too.
  const std::string text = util::lossy_utf8(code);
  uint8_t values[kCodeChars + 1];
  size_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t c = util::decode_utf8_at(text, pos);
    if (c == ' ' || c == '-') continue;
    const int v = value_of(c);
    if (v < 0) throw BackupCodeError(BackupCodeError::Kind::BadChar, fmt::format("恢复码含无效字符「{}」", text.substr(start, pos - start)));
    if (count <= kCodeChars) values[count] = static_cast<uint8_t>(v);
    if (count <= kCodeChars) ++count;
  }
  if (count != kCodeChars)
    throw BackupCodeError(BackupCodeError::Kind::BadLength,
                          fmt::format("恢复码长度不对(有效字符 {} 个,应为 {} 个)", count, kCodeChars));
  if (values[kCodeChars - 1] & 0x0F) {
    sodium_memzero(values, sizeof values);
    throw BackupCodeError(BackupCodeError::Kind::NonCanonical, "恢复码校验不过,请核对最后一组");
  }
  BackupKey key{};
  uint32_t acc = 0;
  int bits = 0;
  size_t out = 0;
  for (size_t i = 0; i < kCodeChars; ++i) {
    acc = (acc << 5) | values[i];
    bits += 5;
    if (bits >= 8) {
      if (out < key.size()) key[out++] = static_cast<uint8_t>(acc >> (bits - 8));
      bits -= 8;
    }
  }
  sodium_memzero(values, sizeof values);
  sodium_memzero(&acc, sizeof acc);
  return key;
}

}  // namespace qv::backup
