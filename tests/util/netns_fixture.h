// A small test LAN of network namespaces, made as root with iproute2: a hub namespace qv<pid>h with
// the bridge br0 (10.231.0.254/24, where the relay listens) and one namespace per device,
// qv<pid>a, qv<pid>b, qv<pid>c, each joined to br0 by a veth pair and addressed 10.231.0.1-3/24.
// Every namespace has lo up and no default route, and nothing links it to the host's namespace, so
// no packet of a test ever leaves the lab.
//
// Processes run under `ip netns exec`, with their pids kept. Teardown (the destructor, so also
// after a failed assertion or an exception): SIGTERM, SIGKILL after a grace period, then
// `ip netns del`. A test process that ends without the destructor (a crash, an abort, a sanitizer's
// report, exit()) still kills those processes and removes its namespaces on its way out; only
// one killed outright (SIGKILL) leaves them, and the next lab made removes those.
//
// Without root, iproute2 or the right to make namespaces the lab cannot be made: make() returns the
// failing command with its stderr, which the test hands to GTEST_SKIP (QV_NETNS_LAB_OR_SKIP), so
// CTest shows it as skipped, never as passed.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/test_time.h"

namespace qv::test {

// Whether `pred` holds, asked every 100 ms (each ask may talk to a lab process) until it does or
// `within` (scaled by the test time factor) has passed.
inline bool lab_eventually(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  return eventually(pred, within, std::chrono::milliseconds(100));
}

struct CommandResult {
  int status = -1;  // the exit code; -1 when the command could not run or was killed
  std::string out, err;
};
// Runs argv (argv[0] looked up in PATH) to its end and captures both outputs.
CommandResult run_command(const std::vector<std::string>& argv);

// Why no lab could be made: the command that failed and what it wrote to stderr.
struct NetnsRefusal {
  std::string command;
  std::string stderr_text;
  std::string text() const { return "network namespaces unavailable: `" + command + "`: " + stderr_text; }
};

// A process inside a namespace, with pipes to its stdin and from its stdout.
class NetnsProcess {
 public:
  NetnsProcess(pid_t pid, int to_child, int from_child);
  ~NetnsProcess();  // closes the pipes; the lab ends the process
  NetnsProcess(const NetnsProcess&) = delete;
  NetnsProcess& operator=(const NetnsProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line of its stdout without the newline; none at its end or when `limit` passes.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool write_line(const std::string& line);
  void close_stdin();
  // One JSON line in, one JSON line out; null when the process said nothing within `within`.
  nlohmann::json ask(const nlohmann::json& command, std::chrono::milliseconds within);
  // How the process is, for a test's message when it does not answer: "running", "sleeping",
  // "stopped", … (the kernel's state of it), or how it ended ("ended with code 1", "ended by signal 9
  // (Killed)"); it is not reaped.
  std::string state() const;

 private:
  pid_t pid_;
  int to_child_, from_child_;
  std::string buffer_;
};

class NetnsLab {
 public:
  static constexpr const char* kHubAddr = "10.231.0.254";
  static constexpr const char* kDevices = "abc";

  // A lab with `devices` device namespaces (1 to 3), or why none can be made. A half-made lab is
  // torn down before the refusal is returned.
  static std::variant<std::unique_ptr<NetnsLab>, NetnsRefusal> make(int devices = 3);
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // The namespace names: 'h' for the hub, 'a'..'c' for the devices.
  std::string ns(char which) const { return prefix_ + which; }
  std::vector<std::string> namespaces() const;
  // 10.231.0.1 for 'a', .2 for 'b', .3 for 'c'.
  static std::string device_addr(char device);

  // Starts argv (argv[0] an absolute path, or looked up in PATH) in the namespace; the lab ends it.
  // Its stderr is appended to `stderr_file` when one is given, else it is the test's.
  std::shared_ptr<NetnsProcess> spawn(char which, const std::vector<std::string>& argv,
                                      const std::filesystem::path& stderr_file = {});
  // Runs `fn` on a thread of this process that has joined the namespace's network: the sockets it
  // opens are the namespace's. Rethrows what `fn` throws; false when the thread could not join.
  bool run_in(char which, const std::function<void()>& fn) const;
  // Runs a command in the namespace to its end.
  CommandResult exec(char which, const std::vector<std::string>& argv) const;
  // Sets the device's veth (its end in the hub) down or up: the device drops off the LAN and back.
  void set_link(char device, bool up);
  // SIGTERM, then SIGKILL after `grace`; reaped. Its exit status, or -1 when it was killed.
  int stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(2));

  // Removes the namespaces named qv<pid><letter> whose pid no longer runs.
  static void remove_stale();

 private:
  explicit NetnsLab(std::string prefix) : prefix_(std::move(prefix)) {}
  std::optional<NetnsRefusal> build(int devices);
  std::optional<NetnsRefusal> ip(const std::vector<std::string>& args);

  std::string prefix_;
  std::vector<std::string> made_;  // the namespaces this lab added
  std::vector<pid_t> pids_;        // processes started in them, not yet stopped
};

// A namespace added by name outside a lab (tests of the lab's own sweep), removed when this goes
// out of scope or the test process dies, as a lab's are.
class ScopedNamespace {
 public:
  explicit ScopedNamespace(std::string name);
  ~ScopedNamespace();
  ScopedNamespace(const ScopedNamespace&) = delete;
  ScopedNamespace& operator=(const ScopedNamespace&) = delete;
  bool made() const { return made_; }

 private:
  std::string name_;
  bool made_ = false;
};

}  // namespace qv::test

// Makes `var` (a std::unique_ptr<NetnsLab>) or skips the test with the refusal.
#define QV_NETNS_LAB_OR_SKIP(var, devices)                                              \
  std::unique_ptr<::qv::test::NetnsLab> var;                                            \
  {                                                                                     \
    auto made_lab_ = ::qv::test::NetnsLab::make(devices);                               \
    if (auto* refusal_ = std::get_if<::qv::test::NetnsRefusal>(&made_lab_))             \
      GTEST_SKIP() << refusal_->text();                                                 \
    var = std::move(std::get<std::unique_ptr<::qv::test::NetnsLab>>(made_lab_));        \
  }
