/*
 * Converts between instants and RFC 3339 text with integer calendar arithmetic. Formatting splits
 * an Instant into whole days and a time of day, and civil_from_days names the date. Parsing goes
 * the other way: it checks the fields from left to right, stops at the first fault, and
 * range-checks the date before days_from_civil sees it. No state is kept between calls.
 */
#include "base/util/timefmt.h"

#include <fmt/format.h>

#include "base/error.h"

namespace qv::timefmt {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;

// Rounds down where C++ division rounds towards zero: -1 / 86400 gives 0, and the non-zero
// remainder with differing signs takes it to -1. Times before 1970 need this.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Fields {
  int64_t year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};

Fields split(Instant t) {
  Fields f{};
  f.nanos = t.nanos;
  int64_t days = floor_div(t.secs, 86400);
  // Within 0 to 86399 because days is floored: secs = -1 gives day -1 and 86399, hence 23:59:59.
  int64_t tod = t.secs - days * 86400;
  civil_from_days(days, f.year, f.month, f.day);
  f.hour = static_cast<unsigned>(tod / 3600);
  f.minute = static_cast<unsigned>(tod / 60 % 60);
  f.second = static_cast<unsigned>(tod % 60);
  return f;
}

bool four_digit_year(const Fields& f) { return f.year >= 0 && f.year <= 9999; }

std::string date_time(const Fields& f) {
  // The expanded form (sign, at least four digits) only for a year that four digits cannot hold.
  return four_digit_year(f)
             ? fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second)
             : fmt::format("{:+05}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

bool fail(std::string* error, const char* what) {
  if (error) *error = what;
  return false;
}

// The length is checked before a character is read. After a non-digit, out holds a partial value,
// so use it only on true.
bool digits(std::string_view text, size_t pos, size_t count, unsigned& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

bool expect(std::string_view text, size_t pos, char c) { return pos < text.size() && text[pos] == c; }

}  // namespace

// Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, day
// 306: era 4, yoe 369, doe 135080, and 584388 + 135080 - 719468 = 0. REQUIRES: a valid month and
// day.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down, so yoe stays within 0 to 399 for
  // negative years too.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before doe, so that dividing by 365 cannot run into the next year on a
  // leap year's last day.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the preceding March-based year, so they get the 1 back.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_valid_date(int64_t y, unsigned m, unsigned d) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  unsigned limit = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= limit;
}

Instant Instant::from_ns(int64_t ns) {
  // Truncating division and remainder cannot overflow, unlike ns - floor(ns / 1e9) * 1e9 at INT64_MIN.
  const int64_t rem = ns % kNsPerSec;
  // For -1 ns the quotient is 0 and the remainder -1, which become secs -1 and nanos 999,999,999.
  return rem < 0 ? Instant{ns / kNsPerSec - 1, static_cast<uint32_t>(rem + kNsPerSec)}
                 : Instant{ns / kNsPerSec, static_cast<uint32_t>(rem)};
}

std::string format_instant(Instant t) {
  Fields f = split(t);
  // Checked before date_time, which would write such a year in the signed form.
  if (!four_digit_year(f)) panic("RFC3339 formatting of a valid OffsetDateTime cannot fail");
  std::string out = date_time(f);
  if (f.nanos != 0) {
    // The padding keeps each digit's place: 5,000,000 ns is "005000000", cut to "005".
    std::string frac = fmt::format("{:09}", f.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string format_instant(int64_t ns) { return format_instant(Instant::from_ns(ns)); }

std::string format_millis(Instant t) {
  Fields f = split(t);
  return fmt::format("{}.{:03}Z", date_time(f), f.nanos / 1'000'000);
}

std::string format_millis(int64_t ns) { return format_millis(Instant::from_ns(ns)); }

std::optional<Instant> parse_rfc3339(std::string_view t, std::string* error) {
  unsigned year, month, day, hour, minute, second;
  if (!digits(t, 0, 4, year) || !expect(t, 4, '-') || !digits(t, 5, 2, month) || !expect(t, 7, '-') ||
      !digits(t, 8, 2, day)) {
    fail(error, "invalid date");
    return std::nullopt;
  }
  if (!is_valid_date(year, month, day)) {
    fail(error, "date out of range");
    return std::nullopt;
  }
  if (!(expect(t, 10, 'T') || expect(t, 10, 't')) || !digits(t, 11, 2, hour) || !expect(t, 13, ':') ||
      !digits(t, 14, 2, minute) || !expect(t, 16, ':') || !digits(t, 17, 2, second)) {
    fail(error, "invalid time");
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) {
    fail(error, "time out of range");
    return std::nullopt;
  }
  size_t pos = 19;
  uint32_t nanos = 0;
  if (expect(t, pos, '.')) {
    ++pos;
    size_t start = pos;
    uint32_t scale = 100'000'000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // The first digit weighs 100,000,000 ns and the ninth 1. After that scale is 0, so further
      // digits are consumed but add nothing.
      nanos += static_cast<uint32_t>(t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      fail(error, "missing fraction digits");
      return std::nullopt;
    }
  }
  int64_t offset_secs = 0;
  if (expect(t, pos, 'Z') || expect(t, pos, 'z')) {
    ++pos;
  } else if (expect(t, pos, '+') || expect(t, pos, '-')) {
    int sign = t[pos] == '+' ? 1 : -1;
    unsigned oh, om;
    if (!digits(t, pos + 1, 2, oh) || !expect(t, pos + 3, ':') || !digits(t, pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      fail(error, "invalid offset");
      return std::nullopt;
    }
    // Subtracted from the local time below: midnight at +08:00 gives 28800 and lands at 16:00 UTC
    // of the day before.
    offset_secs = sign * static_cast<int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    fail(error, "missing offset");
    return std::nullopt;
  }
  if (pos != t.size()) {
    fail(error, "trailing characters");
    return std::nullopt;
  }
  // Four-digit years and a day of offset stay far inside 64-bit seconds.
  const int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  return Instant{secs, nanos};
}

}  // namespace qv::timefmt
