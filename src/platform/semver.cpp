/*
 * Parses semantic versions and orders them. Parsing cuts the text from the back, build first, then
 * pre-release, then the three numbers, and gives none at the first part that breaks a rule. The
 * comparison relies on what parsing ensures, above all that numeric pre-release identifiers have
 * no leading zeros.
 */
#include "platform/semver.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>

namespace qv::platform {

namespace {

// False for empty text. The cast matters because isdigit is undefined for negative char values.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// "0" is accepted, "01" is not, and a value too large for 64 bits gives none instead of wrapping.
std::optional<uint64_t> number(std::string_view s) {
  if (!digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits at dots and refuses empty identifiers, so "a..b" and "a." both give none. With
// numeric_rule, "01" is refused too, while "01a" passes because it is not a number.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t dot = s.find('.', at);
    std::string_view id = s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        })) {
      return std::nullopt;
    }
    if (numeric_rule && digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    at = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  SemVer v;
  // The build goes first because it may hold dashes: in "1.0.0+a-b" the dash does not start a
  // pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

// The build is not compared, so two versions that differ only there come out equal.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release ranks above its own pre-releases: 1.0.0 is greater than 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool nx = digits(x), ny = digits(y);
    // Numbers are compared as text, so their length has no limit: "9" is below "10" by size, and
    // equal sizes compare digit by digit.
    if (nx && ny) {
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with letters or dashes.
      return nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so the longer list is greater: "alpha" comes before
  // "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace qv::platform
