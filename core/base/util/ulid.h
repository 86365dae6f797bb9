// ULIDs: 48 bits of milliseconds and 80 random bits, written as 26 upper-case Crockford base32
// characters (0-9 and A-Z without I, L, O and U).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::ulid {

// A new ULID text from the wall clock and the random source.
std::string mint();
// The ULID text of the given millisecond time and 80 random bits (10 bytes, big-endian).
std::string encode(uint64_t ms, const uint8_t random80[10]);

// The shape of a ULID text: 26 characters of the upper-case Crockford alphabet, any first character
// (so the value may not fit 128 bits; device ids and op references are checked this way).
bool has_shape(std::string_view text);
// has_shape, and the first character is "0" to "7" (a value that fits 128 bits).
bool is_strict(std::string_view text);
// has_shape in either case, as the log audits accept op ids: a log that passes them can be relayed.
bool has_shape_any_case(std::string_view text);

// The millisecond part of a strict ULID.
std::optional<uint64_t> timestamp_ms(std::string_view text);

}  // namespace qv::ulid
