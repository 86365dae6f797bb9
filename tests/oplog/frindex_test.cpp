/*
 * Pins the behaviour of the order keys that frindex builds, strings that sort by plain byte
 * comparison and leave room for further keys between two different ones. A key is an integer part,
 * whose length follows from its first letter, and an optional base62 fraction that must not end in
 * '0'. Known-answer tables fix the exact keys and error texts; random and repeated insertions then
 * check that a new key is valid and lies strictly between its neighbours.
 */
#include "oplog/frindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/error.h"

namespace qv {
namespace {

// Both have 27 characters, the length that the heads 'z' and 'A' call for. kLargest is a usable
// key, while kSmallest alone is refused, since no valid key could sort below it.
const std::string kLargest = "z" + std::string(26, 'z');
const std::string kSmallest = "A" + std::string(26, '0');
constexpr std::optional<std::string_view> kNone = std::nullopt;

// The "error: " prefix cannot be taken for a key, because a colon and a space are not base62
// digits. One table can therefore hold keys and refusals.
std::string between(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  try {
    return frindex::key_between(a, b);
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(Frindex, KeyBetweenKnownAnswers) {
  struct Case {
    std::optional<std::string> a, b;
    std::string expected;
  };
  // Digits count '0' as 0, 'A' as 10 and 'a' as 36, and halves round up. Between "a0" and "a0V"
  // the middle is (0 + 31) / 2 = 15.5, so 16, 'G'; between "a0V" and "a1" it is (31 + 62) / 2 =
  // 46.5, so 47, 'l'. For "a0" and "b00" a whole integer fits, so no fraction is added.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "a0"},
      {"a0", std::nullopt, "a1"},
      {std::nullopt, "a0", "Zz"},
      {"a5", std::nullopt, "a6"},
      {std::nullopt, "a5", "a4"},
      {"a0", "a1", "a0V"},
      {"a0", "a0V", "a0G"},
      {"a0V", "a1", "a0l"},
      {"a09", "a1", "a0a"},
      {"a0", "a01", "a00V"},
      {"a0z", "a1", "a0zV"},
      // Integer roll-overs.
      {"az", std::nullopt, "b00"},
      {"Zz", std::nullopt, "a0"},
      {"a0", "b00", "a1"},
      {std::nullopt, "b00", "az"},
      {"Zz", "a0", "ZzV"},
      // A neighbour with a fraction.
      {std::nullopt, "a0V", "a0"},
      {"a0z", std::nullopt, "a1"},
      // The largest and the reserved smallest integer.
      {kLargest, std::nullopt, kLargest + "V"},
      {std::nullopt, "A00000000000000000000000001", "A00000000000000000000000000V"},
      {std::nullopt, "A00000000000000000000000000V", "A00000000000000000000000000G"},
      // Refusals.
      {"a0", "a0", "error: 排序键无中间可插:要求 a < b,收到 a=a0 b=a0"},
      {"a1", "a0", "error: 排序键无中间可插:要求 a < b,收到 a=a1 b=a0"},
      {"a10", "a2", "error: 排序键小数段不得以 '0' 结尾(非规范形态):a10"},  // neighbours are validated
      {"a0", "b0", "error: 排序键整数段不完整:b0(头字符要求总长 ≥ 3)"},
      {std::nullopt, kSmallest, "error: 最小整数段保留,不可作为键:" + kSmallest},
  };
  for (const Case& c : cases) {
    // The views point into c's strings, which outlive the call.
    std::optional<std::string_view> a, b;
    if (c.a) a = *c.a;
    if (c.b) b = *c.b;
    EXPECT_EQ(between(a, b), c.expected) << c.a.value_or("-") << " .. " << c.b.value_or("-");
  }
}

TEST(Frindex, ValidateKnownAnswers) {
  struct Case {
    std::string key;
    const char* error;  // nullptr: valid
  };
  // The ban on a final '0' covers the fraction alone: "b00" is a bare integer and valid, while
  // "a00" is the integer "a0" with the fraction "0".
  const Case cases[] = {
      {"a0", nullptr},
      {"Zz", nullptr},
      {"a0V", nullptr},
      {"b00", nullptr},
      {kLargest, nullptr},
      {kSmallest + "1", nullptr},  // the reserved integer may begin a key with a fraction
      {"", "排序键不能为空"},
      {"1a", "排序键头字符必须是字母:'1'(键 1a)"},
      {"\na0", "排序键头字符必须是字母:'\\n'(键 \na0)"},
      {"\xC3\xA9", "排序键头字符必须是字母:'\xC3\x83'(键 \xC3\xA9)"},  // the byte C3 shows as U+00C3
      {"a", "排序键整数段不完整:a(头字符要求总长 ≥ 2)"},
      {"b0", "排序键整数段不完整:b0(头字符要求总长 ≥ 3)"},
      {"A0", "排序键整数段不完整:A0(头字符要求总长 ≥ 27)"},
      {"a0-", "排序键含 base62 之外的字符:'-'(键 a0-)"},
      {"a-0", "排序键含 base62 之外的字符:'-'(键 a-0)"},
      {"a0\x7F", "排序键含 base62 之外的字符:'\\u{7f}'(键 a0\x7F)"},
      {"a0'", "排序键含 base62 之外的字符:'\\''(键 a0')"},
      {"a0 ", "排序键含 base62 之外的字符:' '(键 a0 )"},
      {"a0\xC3\xA9", "排序键含 base62 之外的字符:'\xC3\x83'(键 a0\xC3\xA9)"},
      {"a10", "排序键小数段不得以 '0' 结尾(非规范形态):a10"},
      {"a00", "排序键小数段不得以 '0' 结尾(非规范形态):a00"},
      {kSmallest, "最小整数段保留,不可作为键:A00000000000000000000000000"},
  };
  for (const Case& c : cases) {
    const auto got = frindex::validate(c.key);
    if (c.error) {
      // An unexpected acceptance shows up as "valid" in the failure message instead of reading an
      // empty optional.
      EXPECT_EQ(got.value_or("valid"), c.error) << c.key;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.key;
    }
  }
}

TEST(Frindex, IntegerSteps) {
  struct Case {
    const char* integer;
    std::optional<std::string> next, previous;
  };
  // A carry or borrow past the last digit moves to the neighbouring head and may change the
  // length: "az" steps up to "b00", "Yzz" to the shorter "Z0". At either end of the range the
  // result is nullopt, not a wrap-around.
  const Case cases[] = {
      {"a0", "a1", "Zz"},   {"az", "b00", "ay"},       {"Zz", "a0", "Zy"}, {"b00", "b01", "az"},
      {"Yzz", "Z0", "Yzy"}, {"Z0", "Z1", "Yzz"},       {"bzz", "c000", "bzy"},
      {kLargest.c_str(), std::nullopt, "z" + std::string(25, 'z') + "y"},
      {kSmallest.c_str(), "A" + std::string(25, '0') + "1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frindex::increment_integer(c.integer), c.next) << c.integer;
    EXPECT_EQ(frindex::decrement_integer(c.integer), c.previous) << c.integer;
  }
  // Without an upper bound the middle is taken against 62: 62 / 2 = 31, which is 'V'.
  EXPECT_EQ(frindex::midpoint("", std::nullopt), "V");
}

TEST(Frindex, HelpersPanicOnKeysThatWereNotValidated) {
  auto panic_text = [](auto&& body) {
    try {
      body();
    } catch (const Panic& p) {
      clear_panicking();
      return std::string(p.what());
    }
    // Reached when nothing was thrown, so a lost check fails the comparison.
    return std::string("no panic");
  };
  EXPECT_EQ(panic_text([] { frindex::integer_length('1'); }), "已校验的键头字符必是字母");
  EXPECT_EQ(panic_text([] { frindex::midpoint("1", "1"); }), "midpoint 前置条件被破坏:a=1 不小于 b=1");
  EXPECT_EQ(panic_text([] { frindex::midpoint("-", std::nullopt); }), "已校验");
}

// Random canonical keys: every head, integer digits, and a fraction of up to 4 digits that does not
// end in '0'; the reserved integer alone is left out.
std::string random_key(std::mt19937& rng) {
  // The alphabet is in ascending byte order, which is what lets string comparison agree with digit
  // order.
  static constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kHeads = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  auto pick = [&](std::string_view from) { return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)]; };
  for (;;) {
    // Mostly short integers near zero, where real keys live, with the occasional long one.
    const bool near_zero = std::uniform_int_distribution<int>(0, 3)(rng) != 0;
    // The near-zero heads give integers of two to four characters.
    const char head = near_zero ? pick("XYZabc") : pick(kHeads);
    std::string key(1, head);
    const size_t n = frindex::integer_length(head);
    // Digits drawn from the ends of the alphabet as well, so that carries and borrows happen.
    while (key.size() < n) key += std::uniform_int_distribution<int>(0, 2)(rng) ? pick("0z") : pick(kDigits);
    const int fraction = std::uniform_int_distribution<int>(0, 4)(rng);
    // Trailing zeros are then trimmed, but not past the integer: "a0V00" becomes "a0V", and "b00"
    // stays whole.
    for (int i = 0; i < fraction; ++i) key += pick(i % 2 ? "01yz" : kDigits);
    while (key.size() > n && key.back() == '0') key.pop_back();
    if (key != kSmallest) return key;
  }
}

TEST(Frindex, RandomNeighboursGiveAValidKeyStrictlyBetween) {
  // A fixed seed makes a failing pair come up again with the same standard library.
  std::mt19937 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    std::string a = random_key(rng), b = random_key(rng);
    ASSERT_EQ(frindex::validate(a), std::nullopt) << a;
    // Equal keys have no room between them and would be refused; other pairs are swapped into
    // order first.
    if (a == b) continue;
    if (b < a) std::swap(a, b);
    const std::string k = frindex::key_between(a, b);
    ASSERT_EQ(frindex::validate(k), std::nullopt) << a << " .. " << b << " gave " << k;
    ASSERT_TRUE(a < k && k < b) << a << " .. " << b << " gave " << k;
    // Deterministic: the same neighbours give the same key.
    ASSERT_EQ(frindex::key_between(a, b), k);

    const std::string above = frindex::key_between(a, kNone);
    ASSERT_TRUE(a < above && !frindex::validate(above)) << a << " gave " << above;
    const std::string below = frindex::key_between(kNone, b);
    ASSERT_TRUE(below < b && !frindex::validate(below)) << b << " gave " << below;
  }
}

TEST(Frindex, RepeatedInsertionIntoOneGapStaysOrdered) {
  // Always inserting right after the lower neighbour, and always right before the upper one.
  for (bool after_lower : {true, false}) {
    // Each new key replaces one bound, so the gap keeps shrinking towards the other: "a0V" then
    // "a0G" on the lower side, "a0V" then "a0l" on the upper.
    std::string lo = "a0", hi = "a1";
    for (int i = 0; i < 500; ++i) {
      const std::string k = frindex::key_between(lo, hi);
      ASSERT_TRUE(lo < k && k < hi && !frindex::validate(k)) << lo << " .. " << hi << " gave " << k;
      (after_lower ? hi : lo) = k;
    }
  }
  // Appending and prepending across integer heads.
  std::string last = "a0", first = "a0";
  // Head 'a' holds 62 integers and 'b' 62 * 62 = 3844, so step 3906 reaches "c000"; going down,
  // step 3907 reaches "Xzzz". 5000 steps thus cross two heads each way.
  for (int i = 0; i < 5000; ++i) {
    const std::string up = frindex::key_between(last, kNone), down = frindex::key_between(kNone, first);
    ASSERT_TRUE(last < up && down < first) << last << " " << up << " " << first << " " << down;
    last = up, first = down;
  }
}

}  // namespace
}  // namespace qv
