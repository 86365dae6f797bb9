// quorvel-relay run as a command, as the owner runs it: its exit code and what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qv::relay::test_steps {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs the relay with `args`; one that has not ended within `seconds` is stopped (exit 124).
inline CommandResult run_relay(const std::vector<std::string>& args, int seconds = 10) {
  std::string line = "timeout " + std::to_string(seconds) + " '" QV_RELAY_BIN "'";
  for (const auto& arg : args) {
    line += " '";
    for (char c : arg) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "'";
  }
  line += " 2>&1";
  CommandResult result;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qv::relay::test_steps
