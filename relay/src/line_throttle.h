// One log line per key (an address) and interval: an open network can make the same event many
// times a second, and the log must stay readable and small.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qv::relay {

class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineThrottle(std::chrono::milliseconds interval) : interval_(interval) {}

  // An event of `key` at `now`: when its line is due, how many of its events went unlogged since
  // its last line; none while that line is younger than the interval (the event is then counted).
  std::optional<uint64_t> due(const std::string& key, Clock::time_point now) {
    auto it = windows_.find(key);
    if (it != windows_.end() && now - it->second.since < interval_) {
      ++it->second.unlogged;
      return std::nullopt;
    }
    const uint64_t unlogged = it == windows_.end() ? 0 : it->second.unlogged;
    if (windows_.size() > kRemembered)
      std::erase_if(windows_, [&](const auto& e) { return now - e.second.since >= interval_; });
    windows_[key] = Window{now, 0};
    return unlogged;
  }

 private:
  static constexpr size_t kRemembered = 4096;  // past this many keys, those past their interval go
  struct Window {
    Clock::time_point since;
    uint64_t unlogged = 0;
  };
  std::chrono::milliseconds interval_;
  std::map<std::string, Window> windows_;
};

}  // namespace qv::relay
