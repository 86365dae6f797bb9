/*
 * Checks the helpers for ids, timestamps, text, content length and hashing against fixed answers.
 * Time appears in two forms, a 64-bit nanosecond count and an Instant of seconds plus nanoseconds,
 * and the second reaches years that the first cannot. Tests that need a known clock or known
 * random bytes install a source and put the default back with nullptr, because the setting would
 * otherwise reach later tests.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/util/text.h"
#include "base/util/timefmt.h"
#include "base/util/ulid.h"
#include "base/util/wallclock.h"

namespace qv {
namespace {

TEST(Ulid, EncodeKnownValueAndForms) {
  uint8_t zero[10] = {};
  EXPECT_EQ(ulid::encode(0, zero), "00000000000000000000000000");
  uint8_t ones[10];
  std::fill(std::begin(ones), std::end(ones), 0xFF);
  // 26 characters of 5 bits hold 130 bits, but a ULID has 128, so the first character carries only
  // 3 bits and cannot exceed 7.
  EXPECT_EQ(ulid::encode(0xFFFFFFFFFFFF, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // 1469918176385 ms is the classic example's time part "01ARYZ6S41".
  EXPECT_EQ(ulid::encode(1469918176385, zero).substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(ulid::timestamp_ms("01ARYZ6S41TSV4RRFFQ69G5FAV"), 1469918176385u);

  // The shape covers length and the upper-case alphabet. Strict also wants the value to fit 128
  // bits, so a first character of 8 or Z passes the first check and fails the second.
  struct Case {
    const char* text;
    bool shaped, strict;
  };
  const Case cases[] = {
      {"01ARYZ6S41TSV4RRFFQ69G5FAV", true, true},
      {"81ARYZ6S41TSV4RRFFQ69G5FAV", true, false},
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", true, false},
      {"01aryz6s41tsv4rrffq69g5fav", false, false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAU", false, false},  // U is not in the alphabet
      {"01ARYZ6S41TSV4RRFFQ69G5FAI", false, false},
      {"01ARYZ6S41TSV4RRFFQ69G5FA", false, false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAVV", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ulid::has_shape(c.text), c.shaped) << c.text;
    EXPECT_EQ(ulid::is_strict(c.text), c.strict) << c.text;
  }
}

TEST(Ulid, MintUsesTheInjectedClockAndRandomSource) {
  // The clock counts nanoseconds while a ULID stores milliseconds, hence the factor of a million.
  wallclock::set_source_for_tests([] { return int64_t{1469918176385} * 1'000'000; });
  random::set_source_for_tests([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0); });
  // Ten characters of time, then sixteen zeros from the random source.
  EXPECT_EQ(ulid::mint(), "01ARYZ6S410000000000000000");
  wallclock::set_source_for_tests(nullptr);
  random::set_source_for_tests(nullptr);
  EXPECT_NE(ulid::mint(), ulid::mint());
}

TEST(Timefmt, InstantAndMillisecondForms) {
  const int64_t s = 1'767'225'600;  // 2026-01-01T00:00:00Z
  struct Case {
    int64_t ns;
    const char* instant;
    const char* millis;
  };
  // The instant form drops trailing zeros, and the dot too when no fraction is left; the
  // millisecond form keeps three digits and cuts without rounding, so .999999999 becomes .999.
  // Times before 1970 round down to the earlier second: -1 ns is second -1 plus 999'999'999 ns.
  const Case cases[] = {
      {s * 1'000'000'000, "2026-01-01T00:00:00Z", "2026-01-01T00:00:00.000Z"},
      {s * 1'000'000'000 + 120'000'000, "2026-01-01T00:00:00.12Z", "2026-01-01T00:00:00.120Z"},
      {s * 1'000'000'000 + 1, "2026-01-01T00:00:00.000000001Z", "2026-01-01T00:00:00.000Z"},
      {s * 1'000'000'000 + 999'999'999, "2026-01-01T00:00:00.999999999Z", "2026-01-01T00:00:00.999Z"},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"},
      {951'782'400LL * 1'000'000'000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timefmt::format_instant(c.ns), c.instant);
    EXPECT_EQ(timefmt::format_millis(c.ns), c.millis);
  }
}

TEST(Timefmt, ParseOffsetsFractionsAndFaults) {
  const int64_t base = 1'767'225'600;  // 2026-01-01T00:00:00Z
  using timefmt::Instant;
  struct Case {
    const char* text;
    std::optional<Instant> instant;
  };
  // The offset is subtracted to reach UTC: 08:00 at +08:00 is midnight, and 23:30 at -00:30 is
  // midnight of the next day. Fraction digits past the ninth are cut. 2026 is not a leap year, so
  // February 29 is refused.
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", Instant{base, 0}},
      {"2026-01-01t00:00:00z", Instant{base, 0}},
      {"2026-01-01T08:00:00+08:00", Instant{base, 0}},
      {"2025-12-31T23:30:00-00:30", Instant{base, 0}},
      {"2026-01-01T00:00:00.5Z", Instant{base, 500'000'000}},
      {"2026-01-01T00:00:00.1234567891Z", Instant{base, 123'456'789}},
      {"1969-12-31T23:59:59.999999999Z", Instant{-1, 999'999'999}},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-1-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00Zx", std::nullopt},
      {"+2026-01-01T00:00:00Z", std::nullopt},
      {"12026-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(timefmt::parse_rfc3339(c.text, &error), c.instant) << c.text;
    // A refusal must also explain itself, so the error text may not stay empty.
    if (!c.instant) {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

// Every four-digit year parses and formats back, also where 64-bit nanoseconds (1677-09-21 to
// 2262-04-11) cannot reach.
TEST(Timefmt, EveryFourDigitYearRoundTrips) {
  struct Case {
    const char* millis;
    const char* instant;
  };
  // Both columns name the same moment; they differ only where the fraction ends in zeros, as .250
  // against .25.
  const Case cases[] = {
      {"0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00Z"},
      {"0005-03-01T12:00:00.250Z", "0005-03-01T12:00:00.25Z"},
      {"1677-09-21T00:12:43.145Z", "1677-09-21T00:12:43.145Z"},
      {"1600-02-29T23:59:59.999Z", "1600-02-29T23:59:59.999Z"},
      {"2262-04-11T23:47:16.855Z", "2262-04-11T23:47:16.855Z"},
      {"2300-06-15T08:30:00.001Z", "2300-06-15T08:30:00.001Z"},
      {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto parsed = timefmt::parse_rfc3339(c.millis, &error);
    ASSERT_TRUE(parsed) << c.millis << ": " << error;
    EXPECT_EQ(timefmt::format_millis(*parsed), c.millis);
    EXPECT_EQ(timefmt::format_instant(*parsed), c.instant);
    // Parsing the shorter form must lead back to the same Instant, so dropping the zeros loses
    // nothing.
    EXPECT_EQ(timefmt::parse_rfc3339(c.instant), parsed) << c.instant;
  }
  // Text order is time order across the whole range.
  EXPECT_LT(*timefmt::parse_rfc3339("0000-01-01T00:00:00Z"), *timefmt::parse_rfc3339("1677-09-21T00:12:43Z"));
  EXPECT_LT(*timefmt::parse_rfc3339("2262-04-12T00:00:00Z"), *timefmt::parse_rfc3339("9999-12-31T23:59:59Z"));

  // An offset at either end moves the instant out of four digits: written in the expanded form,
  // never mistaken for the 24-character one, and never a crash.
  EXPECT_EQ(timefmt::format_millis(*timefmt::parse_rfc3339("0000-01-01T00:00:00+01:00")), "-0001-12-31T23:00:00.000Z");
  // An offset of -01:00 adds an hour: 23:30:00.5 on the last day of 9999 becomes 00:30:00.5 in
  // year 10000.
  EXPECT_EQ(timefmt::format_millis(*timefmt::parse_rfc3339("9999-12-31T23:30:00.5-01:00")),
            "+10000-01-01T00:30:00.500Z");
  // Unlike format_millis, format_instant has no expanded form and panics on a year past 9999.
  EXPECT_THROW(timefmt::format_instant(*timefmt::parse_rfc3339("9999-12-31T23:30:00-01:00")), Panic);
  clear_panicking();  // the thread goes on with the binary's other tests, which take locks

  // The nanosecond counter's own ends convert without overflow.
  EXPECT_EQ(timefmt::format_instant(INT64_MIN), "1677-09-21T00:12:43.145224192Z");
  // INT64_MAX is 9'223'372'036 s and 854'775'807 ns. INT64_MIN rounds down to second
  // -9'223'372'037, which leaves the 145'224'192 ns seen above.
  EXPECT_EQ(timefmt::format_instant(INT64_MAX), "2262-04-11T23:47:16.854775807Z");
}

TEST(Text, HexUtf8AndTrim) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  // The leading x must survive, which shows that this form of hex_lower appends to the string.
  std::string out = "x";
  util::hex_lower(bytes, out);
  EXPECT_EQ(out, "x000fa5ff");
  EXPECT_EQ(util::hex_lower(std::span<const uint8_t>()), "");
  EXPECT_EQ(util::parse_hex("000FA5ff"), (std::vector<uint8_t>{0x00, 0x0f, 0xa5, 0xff}));
  // Three digits do not make whole bytes, so odd lengths are refused.
  EXPECT_FALSE(util::parse_hex("abc"));
  EXPECT_FALSE(util::parse_hex("zz"));

  EXPECT_TRUE(util::is_valid_utf8("澄屿 ok"));
  // C3 opens a two-byte sequence, but 28 is not a continuation byte.
  EXPECT_FALSE(util::is_valid_utf8("\xC3\x28"));
  EXPECT_FALSE(util::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(util::is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(util::is_valid_utf8("\xE6\xBE"));      // cut short

  EXPECT_EQ(util::trim_white_space("\u3000 \t标题\u00a0\u2003"), "标题");
  // Only the ends are trimmed; the wide space between the letters stays.
  EXPECT_EQ(util::trim_white_space("a\u3000b"), "a\u3000b");
  EXPECT_EQ(util::trim_white_space("\u3000\u3000"), "");
  EXPECT_EQ(util::trim_white_space("\u200b x"), "\u200b x");  // zero-width space is not White_Space
}

}  // namespace
}  // namespace qv

#include "base/error.h"
#include "base/repo_time.h"

namespace qv {
namespace {

TEST(RepoTime, FixedWidthInstantsAndTheContentLimit) {
  wallclock::set_source_for_tests([] { return int64_t{1'767'225'600} * 1'000'000'000; });
  // The three fraction digits stay even when zero, so the width is the same in both checks.
  EXPECT_EQ(repo::now_rfc3339(), "2026-01-01T00:00:00.000Z");
  wallclock::set_source_for_tests([] { return int64_t{1'767'225'600} * 1'000'000'000 + 500'000'000; });
  EXPECT_EQ(repo::now_rfc3339(), "2026-01-01T00:00:00.500Z");
  wallclock::set_source_for_tests(nullptr);

  // The limit of 204800 bytes, 200 * 1024, is itself allowed; one byte more is refused with a
  // message that names both numbers.
  EXPECT_NO_THROW(repo::check_content_len(204800));
  try {
    repo::check_content_len(204801);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件");
  }
}

}  // namespace
}  // namespace qv

#include "base/util/sha256.h"

namespace qv {
namespace {

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(util::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  // The span takes its length from the string, so the terminating NUL is not hashed.
  EXPECT_EQ(util::sha256_hex(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qv
