// Semantic versions ("1.4.0", "2.0.0-rc.1+build.5") and their precedence: major, minor and patch
// numerically; a pre-release is lower than its release; pre-release identifiers compare one by one
// (numeric ones as numbers and below alphanumeric ones, a shorter list first when all else is
// equal); build metadata is ignored.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;
};

// None unless the text is a semantic version (an optional leading "v" is allowed; numbers carry no
// leading zeros; identifiers are [0-9A-Za-z-], non-empty).
std::optional<SemVer> parse_semver(std::string_view text);

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace qv::platform
