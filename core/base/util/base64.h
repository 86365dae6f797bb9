// Standard Base64 (the alphabet "A-Z a-z 0-9 + /"), always padded, no line breaks, and the strict
// decoder that accepts exactly that canonical form: complete "=" padding, zero left-over bits in the
// last symbol, nothing outside the alphabet (no whitespace, no URL-safe "-"/"_", no prefix). An
// empty text is zero bytes.
//
// A refused text throws Base64Error with one of four texts, checked in this order:
//   "Invalid symbol {byte}, offset {i}."       a byte outside the alphabet (the first one), or an
//                                              "=" followed by a symbol of the alphabet
//   "Invalid input length: {n}"                the symbols before the padding are 1 more than a
//                                              multiple of four (no text of any padding has that)
//   "Invalid padding"                          padding missing, incomplete or in excess
//   "Invalid last symbol {byte}, offset {i}."  the last symbol carries bits that are not zero
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::util {

class Base64Error : public std::runtime_error {
 public:
  explicit Base64Error(const std::string& text) : std::runtime_error(text) {}
};

std::string base64_encode(std::span<const uint8_t> data);
std::vector<uint8_t> base64_decode(std::string_view text);

// "data:{mime};base64,{the padded Base64 of data}".
std::string data_url(std::string_view mime, std::span<const uint8_t> data);

}  // namespace qv::util
