/*
 * Computes ordering keys that sort strictly between two neighbours. key_between validates both,
 * splits them into integer part and fraction, and returns a bare integer when one fits the gap;
 * otherwise it appends a fraction from midpoint to an integer part. The other steps rely on that
 * validation and panic when they meet a wrong head or digit. All of them work on strings alone and
 * keep no state between calls.
 */
#include "oplog/frindex.h"

#include <fmt/format.h>

#include "base/error.h"

namespace qv::frindex {

namespace {

// The characters stand in ascending byte order, so comparing keys as bytes agrees with comparing
// their digit values. Reordering them would break the sort order of the keys.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kBase = 62;
const std::string kSmallestInteger = "A" + std::string(26, '0');

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return (c >= '0' && c <= '9') || is_ascii_letter(c); }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  panic("已校验");
}

char digit_char(int value) {
  if (value < 0 || value >= kBase) panic("digits 全是 ASCII");
  return kAlphabet[static_cast<size_t>(value)];
}

// A byte shown as a quoted character in escaped debug form: '-', '\n', '\u{7f}'; a byte of a
// multi-byte UTF-8 character shows as the character whose code is that byte's value.
std::string quoted_byte(char byte) {
  const auto b = static_cast<unsigned char>(byte);
  switch (b) {
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case '\0': return "'\\0'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (b < 0x20 || (b >= 0x7F && b <= 0xA0) || b == 0xAD) return fmt::format("'\\u{{{:x}}}'", b);
  if (b < 0x80) return fmt::format("'{}'", byte);
  // U+0080 to U+00FF in UTF-8.
  const char utf8[] = {static_cast<char>(0xC0 | b >> 6), static_cast<char>(0x80 | (b & 0x3F))};
  // Byte 0xE9, for example, becomes the two bytes C3 A9. The array has no terminator, so the view
  // is given its length.
  return fmt::format("'{}'", std::string_view(utf8, 2));
}

}  // namespace

size_t integer_length(char head) {
  if (head >= 'a' && head <= 'z') return static_cast<size_t>(head - 'a') + 2;
  if (head >= 'A' && head <= 'Z') return static_cast<size_t>('Z' - head) + 2;
  panic("已校验的键头字符必是字母");
}

std::string_view integer_part(std::string_view key) { return key.substr(0, integer_length(key.at(0))); }

std::optional<std::string> validate(std::string_view key) {
  if (key.empty()) return "排序键不能为空";
  if (!is_ascii_letter(key[0]))
    return fmt::format("排序键头字符必须是字母:{}(键 {})", quoted_byte(key[0]), key);
  const size_t n = integer_length(key[0]);
  if (key.size() < n) return fmt::format("排序键整数段不完整:{}(头字符要求总长 ≥ {})", key, n);
  for (char c : key) {
    if (!is_digit(c)) return fmt::format("排序键含 base62 之外的字符:{}(键 {})", quoted_byte(c), key);
  }
  // No key fits between "a1V" and "a1V0", because '0' is the lowest digit, so a trailing zero
  // would create a gap that cannot be filled. The size test exempts integers such as "a0".
  if (key.size() > n && key.back() == '0') return fmt::format("排序键小数段不得以 '0' 结尾(非规范形态):{}", key);
  if (key == kSmallestInteger) return fmt::format("最小整数段保留,不可作为键:{}", key);
  return std::nullopt;
}

// Adds one from the right with carry: "a9" becomes "aA". When the carry reaches the head, the
// length changes with it: "az" becomes "b00", "Yzz" becomes "Z0" and "Zz" becomes "a0".
std::optional<std::string> increment_integer(std::string_view integer) {
  std::string s(integer);
  for (size_t i = s.size() - 1; i >= 1; --i) {
    if (s[i] != 'z') {
      s[i] = digit_char(digit_value(s[i]) + 1);
      return s;
    }
    s[i] = '0';
  }
  // The carry passed the first digit: the next head, one digit longer or shorter.
  const char head = s[0];
  if (head == 'Z') return "a0";
  if (head == 'z') return std::nullopt;
  s[0] = static_cast<char>(head + 1);
  if (s[0] > 'a') {
    s.push_back('0');
  } else {
    s.pop_back();
  }
  return s;
}

// Mirrors increment_integer with a borrow: "b00" becomes "az", "a0" becomes "Zz" and "Z0" becomes
// "Yzz".
std::optional<std::string> decrement_integer(std::string_view integer) {
  std::string s(integer);
  for (size_t i = s.size() - 1; i >= 1; --i) {
    if (s[i] != '0') {
      s[i] = digit_char(digit_value(s[i]) - 1);
      return s;
    }
    s[i] = 'z';
  }
  const char head = s[0];
  if (head == 'A') return std::nullopt;
  if (head == 'a') return "Zz";
  s[0] = static_cast<char>(head - 1);
  if (s[0] >= 'A' && s[0] <= 'Y') {
    s.push_back('z');
  } else {
    s.pop_back();
  }
  return s;
}

std::string midpoint(std::string_view a, std::optional<std::string_view> b) {
  if (b) {
    // The common prefix, reading a past its end as '0' digits.
    size_t p = 0;
    for (;; ++p) {
      // Running out of b while every digit matched means that a is not below b, so no result
      // exists.
      if (p >= b->size()) panic(fmt::format("midpoint 前置条件被破坏:a={} 不小于 b={}", a, *b));
      const char ca = p < a.size() ? a[p] : '0';
      if (ca != (*b)[p]) break;
    }
    if (p > 0) {
      return std::string(b->substr(0, p)) + midpoint(p < a.size() ? a.substr(p) : "", b->substr(p));
    }
  }
  const int da = a.empty() ? 0 : digit_value(a[0]);
  const int db = b ? digit_value((*b)[0]) : kBase;
  // Rounding up lands strictly between the two digits when they are at least two apart: 1 and 4
  // give 3. The result is at least 1, so the fraction does not end in '0'. Without b the upper
  // digit counts as 62, so an empty a gives 31, 'V'.
  if (db - da > 1) return std::string(1, digit_char((da + db + 1) / 2));
  // Adjacent first digits.
  if (b && b->size() > 1) return std::string(1, (*b)[0]);
  // Keeping a's digit already puts the result below b, so only the rest of a still bounds it. For
  // a "1" and b "2" this gives "1V"; for a "zz" without b it gives "zzV".
  return digit_char(da) + midpoint(a.empty() ? "" : a.substr(1), std::nullopt);
}

std::string key_between(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  for (const auto& key : {a, b}) {
    if (!key) continue;
    if (auto refusal = validate(*key)) throw Error(*refusal);
  }
  if (!a && !b) return "a0";

  if (a && b) {
    if (!(*a < *b)) throw Error(fmt::format("排序键无中间可插:要求 a < b,收到 a={} b={}", *a, *b));
    const std::string_view ia = integer_part(*a), ib = integer_part(*b);
    const std::string_view fa = a->substr(ia.size()), fb = b->substr(ib.size());
    // With equal integer parts, a < b carries over to the fractions, which is what midpoint
    // requires.
    if (ia == ib) return std::string(ia) + midpoint(fa, fb);
    auto next = increment_integer(ia);
    if (!next) throw Error(fmt::format("排序键计算进入不可达分支(必是 frindex bug):{}", *a));
    // Between "a0V" and "a2" this returns "a1". Between "a0V" and "a1" the next integer is b
    // itself, so the line below extends a's fraction and gives "a0l".
    if (*next < *b) return *next;
    return std::string(ia) + midpoint(fa, std::nullopt);
  }

  if (a) {
    const std::string_view ia = integer_part(*a);
    if (auto next = increment_integer(ia)) return *next;
    return std::string(ia) + midpoint(a->substr(ia.size()), std::nullopt);  // above the largest integer
  }

  const std::string_view ib = integer_part(*b);
  // The fraction of b cannot be empty here, since validate refuses the reserved integer by itself.
  if (ib == kSmallestInteger) return std::string(ib) + midpoint("", b->substr(ib.size()));
  if (b->size() > ib.size()) return std::string(ib);  // the bare integer lies below its extensions
  auto previous = decrement_integer(ib);
  if (!previous) throw Error(fmt::format("排序键计算进入不可达分支(必是 frindex bug):{}", *b));
  if (*previous == kSmallestInteger) return *previous + midpoint("", std::nullopt);  // reserved alone
  return *previous;
}

}  // namespace qv::frindex
