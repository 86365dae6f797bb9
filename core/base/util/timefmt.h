// RFC 3339 instants in UTC.
//
// The wall clock gives nanoseconds since the Unix epoch in 64 bits, which reach only the years 1677
// to 2262. Received texts may name any four-digit year (0000 to 9999, and one day either side once an
// offset is applied), so parsing yields an Instant: whole seconds plus the nanoseconds within them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::timefmt {

// One instant in UTC: seconds since 1970-01-01T00:00:00Z (floored) and the nanoseconds after them.
struct Instant {
  int64_t secs = 0;
  uint32_t nanos = 0;  // 0 to 999,999,999

  // Any 64-bit nanosecond count, negative ones included.
  static Instant from_ns(int64_t ns);
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// "YYYY-MM-DDTHH:MM:SS" then, only when the nanoseconds are not zero, "." and the nine-digit
// nanoseconds with trailing zeros cut, then "Z" (20 to 30 characters).
// A year outside 0-9999 cannot be written and panics.
std::string format_instant(Instant t);
std::string format_instant(int64_t ns);

// "YYYY-MM-DDTHH:MM:SS.mmmZ", always 24 characters for the years 0-9999 (milliseconds truncated).
// A year outside them, which only an offset at either end of the range can produce, is written in
// the expanded form with a sign ("-0001-12-31T...", "+10000-01-01T..."), so it never passes for
// the 24-character form.
std::string format_millis(Instant t);
std::string format_millis(int64_t ns);

// Parses RFC 3339 text with a four-digit year, any offset ("Z", "z", "+HH:MM", "-HH:MM") and any
// number of fraction digits (beyond nine they are truncated); returns the instant in UTC, or absent
// with a description of the fault in *error.
std::optional<Instant> parse_rfc3339(std::string_view text, std::string* error = nullptr);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t days, int64_t& y, unsigned& m, unsigned& d);
bool is_valid_date(int64_t y, unsigned m, unsigned d);

}  // namespace qv::timefmt
