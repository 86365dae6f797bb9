// The lock on a relay state: one process at a time uses it, the running relay or one owner's
// command. An flock() on PATH.lock, which holds the holder's pid for the refusal text; the system
// drops the lock with the process, so a killed relay leaves nothing to clean up.
#pragma once

#include <filesystem>

#include "base/platform/files.h"

namespace qv::relay {

class StateLock {
 public:
  // Takes the lock of the state at `state` and writes this process's pid into it. Throws qv::Error
  // when another process holds it ("... is in use by quorvel-relay pid N ...") or it cannot be taken.
  static StateLock take(const std::filesystem::path& state);

 private:
  explicit StateLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

std::filesystem::path lock_file_of(const std::filesystem::path& state);

}  // namespace qv::relay
