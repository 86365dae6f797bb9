// The test relay as a child process on an ephemeral loopback port, the TLS material for its wss
// listener, test devices with Ed25519 keys, and a way to run one coroutine to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/fwd.h"
#include "sync/transport/signing.h"
#include "syncconf/config.h"
#include "util/test_time.h"

namespace qv::test {

// A fresh CA and a leaf it signed, PEM files in `dir`. The leaf names `names` (IP addresses and
// DNS names) as subject alternative names.
struct TlsFiles {
  std::filesystem::path ca_cert, leaf_cert, leaf_key;
};
TlsFiles make_test_tls(const std::filesystem::path& dir,
                       const std::vector<std::string>& names = {"127.0.0.1", "localhost"});

// quorvel-relay running as a child, with --test-control (the port on stdout, control commands on
// stdin) unless `serving`. The destructor closes its stdin (and sends a serving relay SIGTERM) and,
// if it has not ended within two seconds, kills it by its pid.
//
// kill() ends it at once (SIGKILL: no goodbye to any device); start() runs it again on the same port
// with the same options. Only a relay given a state_file knows its accounts after that.
class RelayProcess {
 public:
  struct Options {
    std::optional<TlsFiles> tls;      // wss with this certificate; plain ws without
    std::vector<std::string> args;    // more command-line options (limits)
    std::filesystem::path state_file;  // --state-file; empty: the accounts live in memory only
    // As a user runs it: no --test-control, so no port on stdout and no control channel; the port
    // is read from its log. REQUIRES: state_file and log_file.
    bool serving = false;
    std::filesystem::path log_file;  // its stderr is appended here; empty: the test's stderr
  };
  explicit RelayProcess(Options options);
  RelayProcess() : RelayProcess(Options{}) {}
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  void kill();
  // SIGTERM; the exit status once it has ended, or -1 when it had to be killed after 5 s.
  int terminate();
  // REQUIRES: killed. Throws std::runtime_error when it does not come up on its old port.
  void start();
  void restart() {
    kill();
    start();
  }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  uint16_t port() const { return port_; }
  // ws://127.0.0.1:port/ws, or wss://<host>:port/ws when TLS.
  std::string url(const std::string& host = "127.0.0.1") const;

  // One control command and its answer. Fails the test on an answer without "ok": true.
  nlohmann::json control(const nlohmann::json& command);
  nlohmann::json state() { return control({{"cmd", "state"}}); }
  void fault(nlohmann::json switches);
  // Writes the command on its stdin and tells whether any line comes back on stdout within `wait`.
  bool answers(const nlohmann::json& command, std::chrono::milliseconds wait);

 private:
  void launch(const std::string& listen);
  uint16_t read_port();
  void close_pipes();

  Options options_;
  pid_t pid_ = -1;
  FILE* to_child_ = nullptr;
  FILE* from_child_ = nullptr;
  uint16_t port_ = 0;
  bool tls_ = false;
  uintmax_t log_start_ = 0;  // where this launch's lines begin in the log file
};

// A bare TCP connection to the relay at ip:port that never says anything (the kind an open network
// brings), from the local address `from` when given (any of 127.0.0.0/8 reaches a loopback relay);
// -1 when it cannot connect.
int connect_tcp(const std::string& ip, uint16_t port, const std::string& from = "");
// Whether the other end has closed (or reset) the connection within `within` (scaled by the test
// time factor).
bool closed_within(int fd, std::chrono::milliseconds within);

// A device of a test account: ids and a fresh key.
struct TestDevice {
  std::string account, device;
  sync::transport::Key32 seed{};
  sync::transport::PublicKey pubkey{};
  sync::transport::SyncIdentity identity(const std::string& server_url = "") const;
};
TestDevice make_device(std::string account, std::string device);
// Registers the devices with the relay; the first is the account's admin.
void seed_account(RelayProcess& relay, const std::vector<TestDevice>& devices);

// An io_context of the test's own thread that runs one coroutine at a time to its end and returns
// its value; its exception (a qv::Error with the user text) is rethrown. Connections opened in one
// run stay usable in the next, so a test device keeps one runner for its whole life.
class AsyncRunner {
 public:
  template <class T>
  T run(rt::Awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    io_.restart();
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
    });
    io_.run();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
  void run(rt::Awaitable<void> task) {
    std::exception_ptr error;
    io_.restart();
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) { error = e; });
    io_.run();
    if (error) std::rethrow_exception(error);
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
};

}  // namespace qv::test
