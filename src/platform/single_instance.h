// One running program per user: the first process to take the lock serves, every later launch hands
// its arguments and working directory to it and ends.
//
// In one private directory ($XDG_RUNTIME_DIR, which the session keeps 0700):
//   quorvel.lock  flock(LOCK_EX | LOCK_NB) by the serving process, held until it ends
//   quorvel.sock  AF_UNIX stream socket (0600) on which it listens
// A second launch writes one JSON line and waits for the one-line answer "ok":
//   {"args":["/usr/bin/quorvel","quorvel://open?..."],"cwd":"/home/u"}\n
//
// The lock decides, not the socket: a killed instance leaves its socket file behind, but the kernel
// drops its lock, so the next start takes the lock, removes the stale file and binds afresh. Two
// launches at the same moment: one takes the lock; the other finds it held and connects, retrying
// while the winner has not bound yet (and taking the lock itself if the winner died meanwhile).
// Only a peer of the same user (SO_PEERCRED) is heard.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::platform {

struct SecondLaunch {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
  bool operator==(const SecondLaunch&) const = default;
};

// The line a second launch sends, without its newline; and its reading (none for anything that is
// not such an object: missing members, wrong types, trailing text).
std::string second_launch_line(const SecondLaunch& launch);
std::optional<SecondLaunch> parse_second_launch_line(std::string_view line);

// The serving side: holds the lock and listens. Each received launch reaches on_launch on the
// listener thread (the caller posts it to the main thread); the destructor stops the thread, closes
// the socket and removes its file, then releases the lock.
class InstanceServer {
 public:
  InstanceServer(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  void start(std::function<void(SecondLaunch)> on_launch);

 private:
  void serve();
  void answer(int conn);

  int lock_fd_;
  int listen_fd_;
  int stop_fd_;  // eventfd that ends serve()
  std::filesystem::path socket_path_;
  std::function<void(SecondLaunch)> on_launch_;
  std::thread thread_;
};

// The outcome of a launch: this process serves, or it handed its launch to the one that does.
struct InstanceClaim {
  std::unique_ptr<InstanceServer> server;  // null when forwarded
  bool forwarded() const { return server == nullptr; }
};

// Takes the instance in `dir` or forwards `launch` to its holder, trying for up to `patience`.
// Throws std::system_error when neither works (the directory is unusable, or a holder never answers).
InstanceClaim claim_instance(const std::filesystem::path& dir, const SecondLaunch& launch,
                             std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

}  // namespace qv::platform
