#include "base/log.h"

#include <cstdio>
#include <string>

namespace qv {
namespace {

// One fwrite per line, so lines of different threads never interleave.
void write_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void log_info(std::string_view text) { write_line("INFO ", text); }
void log_warn(std::string_view text) { write_line("WARN ", text); }

}  // namespace qv
