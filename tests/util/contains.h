// Membership in a list of texts, for assertions on what a peer was sent.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace qv::test {

inline bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace qv::test
