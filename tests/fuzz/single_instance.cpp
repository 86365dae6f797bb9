// Fuzzes the line a second launch sends to the running program: a line that reads must be
// written back, as one line without a line break, to a text that reads to the same launch.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qv::fuzz::check;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto launch = qv::platform::parse_second_launch_line(line);
  if (!launch) return 0;
  const std::string written = qv::platform::second_launch_line(*launch);
  check(written.find('\n') == std::string::npos);
  check(qv::platform::parse_second_launch_line(written) == launch);
  return 0;
}
