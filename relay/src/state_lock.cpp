#include "relay/src/state_lock.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/error.h"

namespace qv::relay {

std::filesystem::path lock_file_of(const std::filesystem::path& state) { return state.string() + ".lock"; }

StateLock StateLock::take(const std::filesystem::path& state) {
  const auto path = lock_file_of(state);
  platform::LockAttempt attempt = platform::real_files().lock_exclusive(path);
  if (attempt.status == platform::LockStatus::Held) {
    std::string pid;
    std::ifstream(path) >> pid;
    throw Error(fmt::format("the relay state {} is in use by the running quorvel-relay{}: stop it first (systemctl "
                            "stop quorvel-relay, for the packaged one)",
                            state.string(), pid.empty() ? "" : " (pid " + pid + ")"));
  }
  if (attempt.status != platform::LockStatus::Locked)
    throw Error(fmt::format("relay state lock {}: {}", path.string(), attempt.error.message()));
  // Another descriptor of the file: the flock() on the first one stays.
  std::ofstream(path, std::ios::trunc) << ::getpid() << "\n";
  return StateLock(std::move(attempt.lock));
}

}  // namespace qv::relay
