// Devices of one test account running real relay sessions against qv_relay on 127.0.0.1.
//
// Each device has its own data directory and space database (bound to the account, optionally
// bootstrapped so that it has an engine), its own runtime records (status, events, request
// channel, stop flag, op-log signal) and one sync task running the front task with the relay
// session loop. The relay has the account seeded with every device (the first is the admin).
// Timings are short (keep-alive 200 ms, silence 1 s, back-off unit 20 ms), so endings and
// reconnects take a fraction of a second.
//
// Typical use:
//   SessionHarness h({.devices = 2});
//   h.start(0);
//   ASSERT_TRUE(h.online(0));
//   h.relay().control({{"cmd", "inject"}, ...});
//   EXPECT_TRUE(h.eventually([&] { return h.status(0).error == "..."; }));
//
// The test thread only reads records and sends requests; every sync task runs on the harness's
// own runtime threads. The harness installs the fake key protector for its lifetime.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "spaces/db_hook.h"
#include "spaces/space_runtime.h"
#include "sync/front_task.h"
#include "sync/session/session_loop.h"
#include "util/relay_fixture.h"
#include "util/temp_dir.h"

namespace qv::test {

namespace supervisor = sync::supervisor;
using sync::DeviceAction;
using sync::DoneAnswer;
using sync::PairCodeAnswer;
using sync::RequestFailed;
using sync::SessionRequest;
using sync::SessionRequestSender;
using sync::SyncEvent;
using sync::SyncStatus;

// The i-th canonical device id of the harness ("01HS" and 22 base-32 digits).
std::string harness_device_id(size_t i);

class SessionHarness {
 public:
  struct Options {
    size_t devices = 2;
    bool bootstrapped = true;  // with an engine from the start
    sync::transport::SyncTimings timings = short_timings();
    sync::transport::SessionSeams seams;  // the session's seams (defaults: the real deck)
    std::string account = "01HSACC0000000000000000000";
    // Called at every start of device i before its task is spawned: tests add a LAN seat and pumps.
    std::function<void(size_t i, sync::supervisor::SyncTaskInputs&, sync::transport::FrontHooks&)> before_start;
    // Devices bound to the account without the space (no engine): they ask a peer for a snapshot.
    std::vector<size_t> joining;
    // Devices whose data directory is the given folder (a small disk) instead of their own `dir`.
    std::map<size_t, std::filesystem::path> data_dirs;
  };
  static sync::transport::SyncTimings short_timings();
  // The account key every device of the harness holds.
  static sync::transport::Key32 account_key();

  struct Device {
    TestDevice keys;
    TempDir dir;
    std::filesystem::path data_dir;  // dir's path unless the options name another
    supervisor::SharedDb db;
    supervisor::SharedClock clock;
    supervisor::StatusCell status;
    std::optional<std::pair<sync::transport::EventSender, rt::UnboundedReceiver<SyncEvent>>> events;
    std::optional<SessionRequestSender> requests;
    std::optional<std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>>> stop;
    std::shared_ptr<sync::transport::OplogSignal> oplog;
    rt::TaskHandle task;
    std::vector<std::string> errors_shown;  // every error text of its status events, oldest first
  };

  explicit SessionHarness(Options options);
  SessionHarness() : SessionHarness(Options{}) {}
  ~SessionHarness();

  RelayProcess& relay() { return relay_; }
  Device& device(size_t i) { return *devices_.at(i); }
  size_t device_count() const { return devices_.size(); }
  const std::string& id(size_t i) const { return devices_.at(i)->keys.device; }
  const std::string& account() const { return options_.account; }

  // Starts (or restarts, with fresh runtime records over the same database) device i's sync task.
  void start(size_t i);
  // Sets the stop flag and waits for the task's end.
  void stop(size_t i);

  sync::SyncStatus status(size_t i);
  bool online(size_t i, std::chrono::milliseconds within = std::chrono::seconds(5));
  bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = std::chrono::seconds(5));
  // True once device i has shown this error text, read from its status events (so a text the next
  // reconnect clears at once is not missed) and its current status.
  bool showed_error(size_t i, const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(5));

  // The requests, as a command sends them: the answer, or none when the reply channel was dropped
  // unanswered or nothing came within `within`.
  std::optional<DoneAnswer> roster_refresh(size_t i, std::chrono::milliseconds within = std::chrono::seconds(5));
  std::optional<DoneAnswer> admin(size_t i, std::string target, DeviceAction action,
                                  std::chrono::milliseconds within = std::chrono::seconds(5));
  std::optional<PairCodeAnswer> pair_start(size_t i, std::chrono::milliseconds within = std::chrono::seconds(5));
  void server_changed(size_t i);
  // "done", or the failure text, or "(none)" for no answer.
  static std::string text_of(const std::optional<DoneAnswer>& answer);

  // The relay's log of device i's client frames: one list of kinds per connection, oldest first.
  std::vector<std::vector<std::string>> frames(size_t i);

 private:
  Options options_;
  RelayProcess relay_;
  rt::Runtime runtime_{2};
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace qv::test
