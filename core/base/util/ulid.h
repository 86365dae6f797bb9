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

// 26 characters of the upper-case Crockford alphabet; any first character.
bool is_canonical(std::string_view text);
// is_canonical, and the first character is "0" to "7" (a value that fits 128 bits).
bool is_strict(std::string_view text);

// The millisecond part of a strict ULID.
std::optional<uint64_t> timestamp_ms(std::string_view text);

}  // namespace qv::ulid
