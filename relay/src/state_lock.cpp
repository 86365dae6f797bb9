#include "relay/src/state_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/error.h"

namespace qv::relay {

namespace {

// The lock file is opened without following a link: the owner's commands run as root, and a link
// planted in the state's folder must not make them truncate or lock a file elsewhere.
int open_lock_file(const std::filesystem::path& path, int flags) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// The pid the holder wrote into the lock file, or "".
std::string holder_pid(const std::filesystem::path& path) {
  const int fd = open_lock_file(path, O_RDONLY);
  if (fd < 0) return "";
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  std::string pid(text, n > 0 ? static_cast<size_t>(n) : 0);
  pid.erase(pid.find_first_not_of("0123456789") == std::string::npos ? pid.size() : pid.find_first_not_of("0123456789"));
  return pid;
}

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
  throw Error(fmt::format("relay state lock {}: {}", path.string(),
                          error == ELOOP ? "it is a symbolic link, which is refused" : std::strerror(error)));
}

}  // namespace

std::filesystem::path lock_file_of(const std::filesystem::path& state) { return state.string() + ".lock"; }

StateLock StateLock::take(const std::filesystem::path& state, std::chrono::milliseconds wait) {
  const auto path = lock_file_of(state);
  const int fd = open_lock_file(path, O_RDWR | O_CREAT);
  if (fd < 0) fail(path, errno);
  platform::FileLock lock(fd);  // closes it on every way out
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(path, errno);
  if (!S_ISREG(st.st_mode)) fail(path, EPERM);
  // An owner's command holds the lock for a moment: a starting relay waits that long, not failing
  // a start the service manager would not retry.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) fail(path, errno);
    if (std::chrono::steady_clock::now() >= until) {
      const std::string pid = holder_pid(path);
      throw Error(fmt::format("the relay state {} is in use by the running quorvel-relay{}: stop it first "
                              "(systemctl stop quorvel-relay, for the packaged one)",
                              state.string(), pid.empty() ? "" : " (pid " + pid + ")"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Through the locked descriptor itself, so that no second open can be sent elsewhere.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    fail(path, errno);
  return StateLock(std::move(lock));
}

}  // namespace qv::relay
