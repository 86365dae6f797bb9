// One log line per key (an address) and interval: an open network can make the same event many
// times a second, and the log must stay readable and small. At most `capacity` keys are remembered:
// past it the least recently seen one is forgotten (and has its line again at its next event).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "relay/src/lru_map.h"

namespace qv::relay {

class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  LineThrottle(std::chrono::milliseconds interval, size_t capacity) : interval_(interval), windows_(capacity) {}

  // An event of `key` at `now`: when its line is due, how many of its events went unlogged since
  // its last line; none while that line is younger than the interval (the event is then counted).
  std::optional<uint64_t> due(const std::string& key, Clock::time_point now) {
    Window* window = windows_.find(key);
    if (window && now - window->since < interval_) {
      ++window->unlogged;
      return std::nullopt;
    }
    const uint64_t unlogged = window ? window->unlogged : 0;
    windows_.put(key) = Window{now, 0};
    return unlogged;
  }

 private:
  struct Window {
    Clock::time_point since;
    uint64_t unlogged = 0;
  };
  std::chrono::milliseconds interval_;
  LruMap<std::string, Window> windows_;
};

}  // namespace qv::relay
