// What the pairing and snapshot tests add to the session harness: a device slot given a fresh
// space database before it starts (a new device, or one bound to the account but without its
// snapshot yet), the events each device emitted, and the snapshot files left in a data folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/db.h"
#include "syncconf/config.h"
#include "util/session_harness.h"

namespace qv::test {

// The account key every harness device holds.
inline sync::transport::Key32 harness_k_acc() {
  sync::transport::Key32 k{};
  for (size_t b = 0; b < k.size(); ++b) k[b] = static_cast<uint8_t>(0x40 + b);
  return k;
}

// Gives device i (not started) a new space database: only its device id when `bound` is false,
// else also bound to the account with its harness key but without a snapshot (no engine).
inline void give_fresh_space(SessionHarness& h, size_t i, const std::string& device_id, bool bound) {
  SessionHarness::Device& d = h.device(i);
  static int n = 0;
  Conn conn = db::open(d.dir.file("fresh-" + std::to_string(++n) + ".sqlite3"));
  sync::transport::meta_set(conn, "device_id", device_id);
  if (bound) sync::transport::store_account(conn, h.account(), harness_k_acc(), d.keys.seed, h.relay().url(), false);
  d.clock = supervisor::make_shared_clock(clock::Clock::load(conn));
  d.db = supervisor::make_shared_db(std::move(conn));
}

// Every event of each device since the test began (the harness's channels drained on each read).
class EventLog {
 public:
  explicit EventLog(SessionHarness& h) : h_(h), events_(8) {}

  const std::vector<SyncEvent>& of(size_t i) {
    SessionHarness::Device& d = h_.device(i);
    if (d.events)
      while (auto e = d.events->second.try_recv()) events_.at(i).push_back(std::move(*e));
    return events_.at(i);
  }
  std::vector<SyncEvent::Pair> pairs(size_t i) {
    std::vector<SyncEvent::Pair> out;
    for (const auto& e : of(i))
      if (auto* p = std::get_if<SyncEvent::Pair>(&e.kind)) out.push_back(*p);
    return out;
  }
  std::vector<std::string> phases(size_t i) {
    std::vector<std::string> out;
    for (const auto& p : pairs(i)) out.push_back(p.phase);
    return out;
  }
  std::vector<std::string> toasts(size_t i) {
    std::vector<std::string> out;
    for (const auto& e : of(i))
      if (auto* t = std::get_if<SyncEvent::Toast>(&e.kind)) out.push_back(t->msg);
    return out;
  }
  // The kinds of the snapshot events in order ("changed", "name", "toast", "boot"); Status and Pair left out.
  std::vector<std::string> kinds(size_t i) {
    std::vector<std::string> out;
    for (const auto& e : of(i)) {
      if (std::holds_alternative<SyncEvent::Changed>(e.kind)) out.push_back("changed");
      if (std::holds_alternative<SyncEvent::SpaceNameChanged>(e.kind)) out.push_back("name");
      if (std::holds_alternative<SyncEvent::Toast>(e.kind)) out.push_back("toast");
      if (std::holds_alternative<SyncEvent::Boot>(e.kind)) out.push_back("boot");
    }
    return out;
  }
  // Drops what device i emitted so far (its channel is replaced when it restarts).
  void forget(size_t i) {
    of(i);
    events_.at(i).clear();
  }

 private:
  SessionHarness& h_;
  std::vector<std::vector<SyncEvent>> events_;
};

// Snapshot files (sent or received) in a device's data folder.
inline std::vector<std::string> boot_files(SessionHarness& h, size_t i) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(h.device(i).dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("boot-", 0) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace qv::test
