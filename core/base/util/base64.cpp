/*
 * Converts between bytes and padded Base64. Decoding first checks the whole text, then the padding
 * and the last symbol's spare bits, so the loop that builds the bytes meets only valid symbols.
 */
#include "base/util/base64.h"

#include <array>

#include <fmt/format.h>

namespace qv::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte as a symbol, -1 outside the alphabet.
constexpr std::array<int8_t, 256> symbol_values() {
  std::array<int8_t, 256> values{};
  // Zero is the value of 'A', so bytes outside the alphabet need a mark of their own.
  for (int8_t& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}
constexpr std::array<int8_t, 256> kValues = symbol_values();

// Without the cast, a negative char would index before the table.
int value_of(char c) { return kValues[static_cast<uint8_t>(c)]; }

[[noreturn]] void invalid_symbol(std::string_view text, size_t offset) {
  throw Base64Error(fmt::format("Invalid symbol {}, offset {}.", static_cast<uint8_t>(text[offset]), offset));
}

// The number of symbols before the padding, after checking every byte of the text.
size_t count_symbols(std::string_view text) {
  size_t symbols = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      if (symbols == text.size()) symbols = i;
      continue;
    }
    if (value_of(text[i]) < 0) invalid_symbol(text, i);
    // The offset reported is that of the first pad: "AB=C" gives 2.
    if (symbols != text.size()) invalid_symbol(text, symbols);  // data after a pad character
  }
  return symbols;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero. The single byte 0x4D gives n = 0x4D0000, whose first two
    // symbols are 19 and 16, so the result is "TQ==".
    const uint32_t n = (uint32_t{data[i]} << 16) | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<uint8_t> base64_decode(std::string_view text) {
  const size_t symbols = count_symbols(text);
  const size_t tail = symbols % 4;
  // One left-over symbol holds 6 bits, too few for a byte.
  if (tail == 1) throw Base64Error(fmt::format("Invalid input length: {}", text.size()));
  const size_t expected_pad = tail == 0 ? 0 : 4 - tail;
  if (text.size() - symbols != expected_pad) throw Base64Error("Invalid padding");
  if (tail != 0) {
    const size_t last = symbols - 1;
    // Two symbols carry 12 bits for one byte, leaving 4 spare; three carry 18 for two bytes,
    // leaving 2. "TR==" is refused because R is 17 and 17 & 15 is 1.
    const int mask = tail == 2 ? 0x0F : 0x03;  // the bits that fall beyond the last byte
    if ((value_of(text[last]) & mask) != 0) {
      throw Base64Error(fmt::format("Invalid last symbol {}, offset {}.", static_cast<uint8_t>(text[last]), last));
    }
  }
  std::vector<uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // Bits already written drift upwards and out of the word; at most 12 low bits matter here, and
    // the cast at the push drops the rest.
    bits = (bits << 6) | static_cast<uint32_t>(value_of(text[i]));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

std::string data_url(std::string_view mime, std::span<const uint8_t> data) {
  std::string url = "data:";
  url.append(mime).append(";base64,").append(base64_encode(data));
  return url;
}

}  // namespace qv::util
