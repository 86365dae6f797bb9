#include "platform/ascii_json.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace qv::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point of the UTF-8 sequence at text[at], and its length; U+FFFD and one byte for a
// sequence that is cut off, overlong, a surrogate or past U+10FFFF.
std::pair<char32_t, size_t> decode_utf8(std::string_view text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(at);
  size_t length = 0;
  char32_t cp = 0, least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (at + length > text.size()) return {kReplacement, 1};
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, length};
}

// Where the next byte past 0x7F is, from `at`; the text's size when there is none. Eight bytes at
// a time: an answer is mostly ASCII, in long runs.
size_t next_non_ascii(std::string_view text, size_t at) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if (word & kHighBits) break;
  }
  while (at < text.size() && static_cast<uint8_t>(text[at]) < 0x80) ++at;
  return at;
}

// The escapes of one code point: one \u escape, or a surrogate pair outside the BMP.
size_t escape_of(char32_t cp, char (&out)[12]) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto put = [&](char* at, char32_t unit) {
    at[0] = '\\', at[1] = 'u';
    for (int k = 0; k < 4; ++k) at[2 + k] = kHex[(unit >> (12 - 4 * k)) & 0xF];
  };
  if (cp < 0x10000) {
    put(out, cp);
    return 6;
  }
  put(out, 0xD800 + ((cp - 0x10000) >> 10));
  put(out + 6, 0xDC00 + ((cp - 0x10000) & 0x3FF));
  return 12;
}

// Calls ascii(from, to) for each run of ASCII bytes and escapes(text, length) for each character
// past it, in order.
template <class Ascii, class Escapes>
void walk_ascii_runs(std::string_view text, Ascii ascii, Escapes escapes) {
  char escaped[12];
  for (size_t at = 0; at < text.size();) {
    const size_t run_end = next_non_ascii(text, at);
    if (run_end > at) ascii(at, run_end);
    if (run_end == text.size()) return;
    const auto [cp, length] = decode_utf8(text, run_end);
    escapes(escaped, escape_of(cp, escaped));
    at = run_end + length;
  }
}

}  // namespace

void append_ascii(std::string& out, std::string_view utf8) {
  walk_ascii_runs(utf8, [&](size_t from, size_t to) { out.append(utf8.substr(from, to - from)); },
       [&](const char* escaped, size_t n) { out.append(escaped, n); });
}

size_t ascii_size(std::string_view utf8) {
  size_t size = 0;
  walk_ascii_runs(utf8, [&](size_t from, size_t to) { size += to - from; }, [&](const char*, size_t n) { size += n; });
  return size;
}

std::string ascii_json(std::string json) {
  if (next_non_ascii(json, 0) == json.size()) return json;
  // Measured first, so that a long answer is written into one buffer that never moves.
  std::string out;
  out.reserve(ascii_size(json));
  append_ascii(out, json);
  return out;
}

}  // namespace qv::platform
