// Small text helpers: lower-case hex, UTF-8 validation, the Unicode White_Space trim.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::util {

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

// The text in double quotes with the escapes of a debug rendering: \" \\ \n \r \t \0, other control
// characters as \u{hex}; everything else as it is.
std::string debug_quoted(std::string_view text);

// Decodes the UTF-8 sequence at text[pos]; advances pos. REQUIRES: valid UTF-8.
char32_t decode_utf8_at(std::string_view text, size_t& pos);
// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);

}  // namespace qv::util
