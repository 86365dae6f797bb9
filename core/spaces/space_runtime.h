// The runtime of one live space: its one read-write connection, its clock, its sync status record,
// the request channel to its sync session, the stop signal and the handle of its sync task.
//
// Lock order: "db" before "clock", always (lock_db_and_clock is the one way commands take both);
// no runtime lock is held while the supervisor's "live" lock is taken.
//
// Shared cells whose holders a reset must wait out (the runtime itself, its connection and its
// clock) are Shared<T> handles: each copy is a lease counted under a lock, so "am I the only holder"
// has an exact answer that no concurrent copy can race (a copy needs a lease of its own to start from).
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "oplog/clock.h"
#include "base/locks.h"
#include "base/rt/task.h"
#include "base/rt/watch.h"
#include "base/sql.h"
#include "notebook/search_cache.h"
#include "spaces/sync_status.h"

namespace qv::sync::supervisor {

// A reference-counted handle whose holder count is exact: holders() is read under the same lock that
// every copy and release takes.
template <class T>
class Shared {
 public:
  Shared() = default;
  template <class... Args>
  static Shared make(Args&&... args) {
    return Shared(new Block(std::forward<Args>(args)...));
  }
  Shared(const Shared& other) : block_(other.block_) {
    if (block_) {
      std::lock_guard lock(block_->mutex);
      ++block_->holders;
    }
  }
  Shared(Shared&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Shared& operator=(Shared other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~Shared() { reset(); }

  void reset() {
    Block* block = std::exchange(block_, nullptr);
    if (!block) return;
    bool last;
    {
      std::lock_guard lock(block->mutex);
      last = --block->holders == 0;
    }
    if (last) delete block;
  }

  // How many handles share the value, this one included; 0 for an empty handle.
  std::size_t holders() const {
    if (!block_) return 0;
    std::lock_guard lock(block_->mutex);
    return block_->holders;
  }
  bool sole_holder() const { return holders() == 1; }

  T& operator*() const { return block_->value; }
  T* operator->() const { return &block_->value; }
  T* get() const { return block_ ? &block_->value : nullptr; }
  explicit operator bool() const { return block_ != nullptr; }
  friend bool operator==(const Shared& a, const Shared& b) { return a.block_ == b.block_; }

 private:
  struct Block {
    template <class... Args>
    explicit Block(Args&&... args) : value(std::forward<Args>(args)...) {}
    std::mutex mutex;
    std::size_t holders = 1;  // guarded by mutex
    T value;
  };
  explicit Shared(Block* block) : block_(block) {}
  Block* block_ = nullptr;
};

// The space's one read-write connection behind the "db" mutex, and its clock behind "clock".
using SharedDb = Shared<Mutex<Conn>>;
using SharedClock = Shared<Mutex<clock::Clock>>;

SharedDb make_shared_db(Conn conn);
SharedClock make_shared_clock(clock::Clock clock);

// Both locks of a space, taken db first and clock second; released in the opposite order. Holds a
// lease of each, so a reset waiting to be the only holder waits for the guards too.
class DbClockGuards {
 public:
  DbClockGuards(SharedDb db, SharedClock clock);
  DbClockGuards(DbClockGuards&&) = default;

  Conn& conn() { return *db_guard_; }
  clock::Clock& clock() { return *clock_guard_; }

 private:
  SharedDb db_;
  SharedClock clock_;
  Mutex<Conn>::Guard db_guard_;             // declared before clock_guard_: taken first,
  Mutex<clock::Clock>::Guard clock_guard_;  // released last
};

// The capabilities that each peer announced in its last Hello, behind the "peer caps" mutex. The sync
// engine records them; the board's column gate asks. Empty until a peer is heard from.
class PeerCaps {
 public:
  PeerCaps() : table_("peer caps") {}
  // Replaces what the device announced before.
  void record(const std::string& device_id, std::vector<std::string> capabilities);
  // record, except that a device not yet in the table is added only while fewer than max_devices
  // are; returns whether the announcement was kept.
  bool record_within(const std::string& device_id, std::vector<std::string> capabilities, size_t max_devices);
  // Whether the device's last announcement named the capability; false for a device never heard from.
  bool has(const std::string& device_id, std::string_view capability);
  void clear();

 private:
  Mutex<std::unordered_map<std::string, std::unordered_set<std::string>>> table_;
};

using StatusCell = std::shared_ptr<Mutex<SyncStatus>>;                  // "sync status"
using RestartCell = std::shared_ptr<Mutex<std::optional<std::string>>>;  // "restart"
using EngineFlag = std::shared_ptr<std::atomic<bool>>;
using PeerCapsCell = std::shared_ptr<PeerCaps>;
// A cell created empty for each start that only the sync task uses (its snapshot-commit slot); what
// it holds is the sync task's business.
using SyncTaskCell = std::shared_ptr<Mutex<std::any>>;  // "boot_commit"

// One live space. Built only by the Supervisor; shared between the live map, the commands that
// looked it up, its sync task and a reset.
struct SpaceRuntime {
  std::string id;
  std::filesystem::path db_path;
  SharedDb db;
  SharedClock clock;
  StatusCell status;
  SessionRequestSender requests;  // commands send requests to the space's session here
  rt::WatchSender<bool> stop;     // true tells the sync task to end
  RestartCell restart;            // set by the sync task: the program must restart for this space
  EngineFlag engine_ready;        // set by the sync task once it has assembled its sync engine
  PeerCapsCell peer_caps;
  uint64_t generation = 0;        // the reservation ticket; names the runtime's LAN seat
  mutable Mutex<std::optional<std::string>> veto;  // "veto"; fixed for the runtime's life
  Mutex<std::optional<rt::TaskHandle>> join;       // "join"; the sync task, absent when vetoed
  // Set for a live space, clear for a join's staging task; fixed for the runtime's life. A relay
  // session serves a peer's snapshot request only while it is set.
  bool serves_snapshots = false;
  // The boot-commit slot ("boot_commit"), the cell the sync task was given: a waiter placed here
  // gets the report of the space's snapshot import.
  SyncTaskCell boot_commit;
  // The last query's matches ("search", taken after "db"): the search view's later pages are
  // slices of them while the space is unchanged.
  mutable repo::SearchCache search;

  SpaceRuntime(std::string space_id, std::filesystem::path file, SharedDb shared_db, SharedClock shared_clock,
               StatusCell status_cell, SessionRequestSender request_sender, rt::WatchSender<bool> stop_sender,
               RestartCell restart_cell, EngineFlag engine_flag, PeerCapsCell caps, uint64_t ticket,
               std::optional<std::string> veto_text, std::optional<rt::TaskHandle> task);

  // "db" then "clock". Every write of the notebook domain runs under these guards. A poisoned lock
  // panics ("db mutex poisoned", "clock mutex poisoned").
  DbClockGuards lock_db_and_clock() const;
  // Copies, each taken under its mutex.
  std::optional<std::string> restart_reason() const;
  std::optional<std::string> veto_reason() const;
  // A copy of the status record (poisoned: "sync status mutex poisoned").
  SyncStatus status_snapshot() const;
};

using RuntimeRef = Shared<SpaceRuntime>;

}  // namespace qv::sync::supervisor
