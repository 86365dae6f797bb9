// The lock on a relay state: one process at a time uses it, the running relay or one owner's
// command. An flock() on PATH.lock, which holds the holder's pid for the refusal text; the system
// drops the lock with the process, so a killed relay leaves nothing to clean up.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/platform/files.h"

namespace qv::relay {

class StateLock {
 public:
  // Takes the lock of the state at `state` and writes this process's pid into it, waiting up to
  // `wait` for another holder to let go. Throws qv::Error when another process still holds it
  // ("... is in use by quorvel-relay pid N ..."), when the lock file is a link or not a plain file,
  // or when it cannot be taken. The relay waits; an owner's command passes zero and is refused at
  // once while the relay runs.
  static StateLock take(const std::filesystem::path& state,
                        std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  explicit StateLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

std::filesystem::path lock_file_of(const std::filesystem::path& state);

}  // namespace qv::relay
