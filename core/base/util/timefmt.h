// RFC 3339 instants in UTC. Times are nanoseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::timefmt {

// "YYYY-MM-DDTHH:MM:SS" then, only when the nanoseconds are not zero, "." and the nine-digit
// nanoseconds with trailing zeros cut, then "Z" (20 to 30 characters).
// A year outside 0-9999 cannot be written and panics.
std::string format_instant(int64_t ns);

// "YYYY-MM-DDTHH:MM:SS.mmmZ", always 24 characters (milliseconds truncated).
std::string format_millis(int64_t ns);

// Parses RFC 3339 text with any offset ("Z", "z", "+HH:MM", "-HH:MM") and any number of fraction
// digits (beyond nine they are truncated); returns the instant in UTC, or absent with a description
// of the fault in *error.
std::optional<int64_t> parse_rfc3339(std::string_view text, std::string* error = nullptr);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t days, int64_t& y, unsigned& m, unsigned& d);
bool is_valid_date(int64_t y, unsigned m, unsigned d);

}  // namespace qv::timefmt
