#include "platform/process_start.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace qv::platform {

std::chrono::steady_clock::time_point process_started_at() {
  const auto now = std::chrono::steady_clock::now();
  std::ifstream file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields are counted after its last ')'.
  const auto name_end = stat.rfind(')');
  timespec boot{};
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (name_end == std::string::npos || name_end + 2 > stat.size() || ticks_per_second <= 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return now;
  }
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  // Field 22 of the line (starttime, in ticks since boot) follows the state and 18 more after the name.
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return now;
  const double since_boot = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) * 1e-9;
  const double alive = since_boot - static_cast<double>(start_ticks) / static_cast<double>(ticks_per_second);
  if (alive < 0) return now;
  return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(alive));
}

}  // namespace qv::platform
