/*
 * Reads the time factor once per process and polls conditions against a deadline stretched by it.
 */
#include "util/test_time.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace qv {

double test_time_factor() {
  static const double factor = [] {
    const char* text = std::getenv("QV_TEST_TIME_FACTOR");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Trailing text, as in "2x", or a value outside 1 to 1000 gives 1.
    return *end == '\0' && value >= 1.0 && value <= 1000.0 ? value : 1.0;
  }();
  return factor;
}

}  // namespace qv

namespace qv::test {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within, std::chrono::milliseconds poll) {
  const auto until = std::chrono::steady_clock::now() + scaled(within);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  // A last ask, so a condition that came true during the final sleep still counts.
  return pred();
}

}  // namespace qv::test
