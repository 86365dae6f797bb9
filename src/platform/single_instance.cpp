/*
 * Decides by a file lock whether this process serves or hands its launch to the one that does.
 * claim_instance tries the lock; the winner binds the socket and gets an InstanceServer, a loser
 * sends its launch as one JSON line and waits for the reply. Both ends use read_line and
 * write_all, so a change to the framing affects both. The server answers nobody until start()
 * gives it a callback; from then on one thread takes connections in turn until the destructor
 * wakes it.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

namespace qv::platform {

namespace {

constexpr const char* kLockName = "quorvel.lock";
constexpr const char* kSocketName = "quorvel.sock";
constexpr size_t kMaxLine = 1 << 20;  // a launch's arguments; anything longer is not one
constexpr int kReadTimeoutMs = 2000;  // a connected peer that says nothing is dropped

// Reads errno, so nothing may change it first; callers that close a descriptor save errno and put
// it back.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::system_category(), what); }

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path holds 108 bytes on Linux and one is needed for the final NUL, so a path of 107 bytes
  // fits and one of 108 is refused rather than cut short.
  if (text.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    fail("single-instance socket path " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; without it SIGPIPE would by
    // default end the process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the first newline (excluded); none on a timeout, a close before it, or an overlong line.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    // Looked for before the length check, so a complete line is returned even when its last chunk
    // passes kMaxLine. Bytes after the newline are dropped.
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > kMaxLine) return std::nullopt;
  }
}

bool same_user(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Binds and listens on a fresh socket file; the lock is held, so a file already there is a dead
// instance's. The umask keeps the file 0600 from the moment it exists.
int listen_on(const std::filesystem::path& path) {
  sockaddr_un addr = socket_address(path);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("single-instance socket");
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail("single-instance socket " + path.string());
  }
  return fd;
}

// One attempt to hand the launch over; true when the holder answered "ok".
bool forward(const std::filesystem::path& path, const SecondLaunch& launch) {
  sockaddr_un addr = socket_address(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("single-instance socket");
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write_all(fd, second_launch_line(launch) + "\n") && read_line(fd, kReadTimeoutMs) == "ok";
  ::close(fd);
  return ok;
}

}  // namespace

std::string second_launch_line(const SecondLaunch& launch) {
  nlohmann::json value = {{"args", launch.args}, {"cwd", launch.cwd}};
  // Without indentation the dump is one line, and a newline inside an argument is written as an
  // escape, so the first real newline ends the message. Arguments may hold any bytes on Linux:
  // invalid UTF-8 becomes U+FFFD instead of making dump throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SecondLaunch> parse_second_launch_line(std::string_view line) {
  nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto args = value.find("args");
  auto cwd = value.find("cwd");
  if (args == value.end() || !args->is_array() || cwd == value.end() || !cwd->is_string()) return std::nullopt;
  SecondLaunch launch{{}, cwd->get<std::string>()};
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  return launch;
}

InstanceServer::InstanceServer(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), stop_fd_(::eventfd(0, EFD_CLOEXEC)), socket_path_(std::move(socket_path)) {}

InstanceServer::~InstanceServer() {
  uint64_t one = 1;
  if (thread_.joinable()) {
    // Makes stop_fd_ readable, which wakes the poll in serve(). A connection being answered is
    // finished first, so join may wait for on_launch_, and a callback that destroyed the server
    // would be joining its own thread.
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(stop_fd_);
  ::close(listen_fd_);
  // Removed while the lock is still held, so the file never disappears under a newer holder.
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

void InstanceServer::start(std::function<void(SecondLaunch)> on_launch) {
  // Set before the thread starts, since answer() reads it there without a lock. Call start() once:
  // assigning over a running std::thread ends the program.
  on_launch_ = std::move(on_launch);
  thread_ = std::thread([this] { serve(); });
}

void InstanceServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    answer(conn);
    ::close(conn);
  }
}

// A launch is acknowledged before it is handled, so the second process can end at once.
void InstanceServer::answer(int conn) {
  if (!same_user(conn)) return;
  auto line = read_line(conn, kReadTimeoutMs);
  if (!line) return;
  auto launch = parse_second_launch_line(*line);
  if (!launch) return;
  write_all(conn, "ok\n");
  on_launch_(std::move(*launch));
}

InstanceClaim claim_instance(const std::filesystem::path& dir, const SecondLaunch& launch,
                             std::chrono::milliseconds patience) {
  const auto lock_path = dir / kLockName;
  const auto socket_path = dir / kSocketName;
  // A flock belongs to the open file description, which a child process shares; O_CLOEXEC keeps a
  // program started from here from holding the lock after this process ends.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) fail("single-instance lock " + lock_path.string());
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      int listen_fd;
      try {
        listen_fd = listen_on(socket_path);
      } catch (...) {
        ::close(lock_fd);
        throw;
      }
      return InstanceClaim{std::make_unique<InstanceServer>(lock_fd, listen_fd, socket_path)};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int saved = errno;
      ::close(lock_fd);
      errno = saved;
      fail("single-instance lock " + lock_path.string());
    }
    if (forward(socket_path, launch)) {
      ::close(lock_fd);
      return InstanceClaim{};
    }
    // Checked after a full round, so even a patience of zero tries the lock and the handover once.
    // A round can run past the deadline: with 5000 ms and a holder that stays silent, rounds start
    // near 0, 2020 and 4040 ms, and the last ends near 6040.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      errno = ETIMEDOUT;
      fail("the running instance did not answer on " + socket_path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qv::platform
