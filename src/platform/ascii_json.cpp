#include "platform/ascii_json.h"

#include <algorithm>
#include <cstdint>

namespace qv::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point of the UTF-8 sequence at text[at], and its length; U+FFFD and one byte for a
// sequence that is cut off, overlong, a surrogate or past U+10FFFF.
std::pair<char32_t, size_t> decode_utf8(const std::string& text, size_t at) {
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

void put_escape(std::string& out, char32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

}  // namespace

std::string ascii_json(std::string json) {
  auto first = std::find_if(json.begin(), json.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
  if (first == json.end()) return json;
  std::string out;
  out.reserve(json.size() + json.size() / 4);
  out.append(json.begin(), first);
  for (size_t at = static_cast<size_t>(first - json.begin()); at < json.size();) {
    const auto c = static_cast<uint8_t>(json[at]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++at;
      continue;
    }
    const auto [cp, length] = decode_utf8(json, at);
    at += length;
    if (cp < 0x10000) {
      put_escape(out, cp);
    } else {
      put_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      put_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

}  // namespace qv::platform
