// JSON texts nested to a chosen depth, for the readers' nesting limit.
#pragma once

#include <string>

namespace qv::test {

// `levels` containers around `inner`, alternating arrays and {"k": ...} objects from the outside in,
// so both kinds of container count. levels 0 gives inner itself.
inline std::string nested_json(int levels, const std::string& inner = "1") {
  std::string out;
  out.reserve(static_cast<size_t>(levels) * 6 + inner.size());
  for (int i = 0; i < levels; ++i) out += i % 2 == 0 ? "[" : "{\"k\":";
  out += inner;
  for (int i = levels - 1; i >= 0; --i) out += i % 2 == 0 ? "]" : "}";
  return out;
}

}  // namespace qv::test
