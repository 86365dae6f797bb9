// Small text helpers: lower-case hex, UTF-8 validation, the Unicode White_Space trim.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::util {

// The bytes of a text, without a copy.
inline std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The text with A-Z folded to a-z; other bytes as they are.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Appends two lower-case hex digits per byte to out.
void hex_lower(std::span<const uint8_t> bytes, std::string& out);
std::string hex_lower(std::span<const uint8_t> bytes);
// Parses hex text (either case) of even length; absent on any other character or an odd length.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text);

bool is_valid_utf8(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD, for names shown to users.
std::string lossy_utf8(std::string_view bytes);

// True for the code points of Unicode's White_Space property (tab, LF, VT, FF, CR, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t c);
// Removes leading and trailing White_Space. REQUIRES: text is valid UTF-8.
std::string_view trim_white_space(std::string_view text);
// True when the text is empty or White_Space only. REQUIRES: text is valid UTF-8.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The text in double quotes with the escapes of a debug rendering: \" \\ \n \r \t \0, other control
// characters as \u{hex}; everything else as it is.
std::string debug_quoted(std::string_view text);

// Decodes the UTF-8 sequence at text[pos]; advances pos. REQUIRES: valid UTF-8.
char32_t decode_utf8_at(std::string_view text, size_t& pos);
// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);

}  // namespace qv::util
