// The supervisor of the live spaces: the one place where space runtimes are created, looked up,
// listed and handed over to a reset, and the keeper of the program-wide config-transition flag.
//
// The live map ("live" reader-writer lock) holds one slot per live space id:
//   Starting(ticket)      reserved; the runtime is not built yet
//   Running(runtime)      the space's runtime
//   Resetting(generation) a reset owns the space
// A space id without an entry is not live. Tickets and reset generations come from one counter, so
// no number repeats and each is larger than every earlier one (the first is 1).
//
// Lookups hold the read lock only while they copy a reference out. start_runtime installs the op log
// hook, spawns the sync task and (for a vetoed space) writes the status record under the write lock,
// so "live" comes before "sync status"; no runtime lock is held while "live" is taken.
//
// Refusals are qv::Error with their text; a poisoned lock panics with its name ("live lock poisoned").
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/locks.h"
#include "base/rt/unbounded_channel.h"
#include "spaces/space_runtime.h"
#include "sync/transport/task_inputs.h"

namespace qv::rt {
class Runtime;
}

namespace qv::sync::supervisor {

// What a start needs besides the connection and the clock.
struct RuntimeSpec {
  SpaceId id;
  std::filesystem::path db_path;
  std::filesystem::path boot_dir;   // ".boot" beside the main database, for snapshot files
  std::optional<std::string> veto;  // present: sync stays off for this space, and this says why
  rt::UnboundedSender<SyncEvent> events;  // the caller keeps the receiving end
  // Handed unchanged to the sync task (SyncTaskInputs, which says what they mean); a live start
  // passes staging_task false and lan_enabled true.
  bool staging_task = false;
  bool lan_enabled = false;
};

// The body of a space's sync task, supplied by whoever builds the supervisor (the sync subsystem's
// run_space_sync). It runs until the stop value becomes true or it gives up; a returned text is a
// restart reason, which the supervisor stores in the runtime's restart cell.
using SyncTaskBody = std::function<rt::Awaitable<std::optional<std::string>>(SyncTaskInputs)>;

class Supervisor;

// A reserved live slot, consumed by start_runtime. Dropping one that is still armed removes the
// space's entry, but only while it is still Starting with this ticket.
class Reservation {
 public:
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  ~Reservation();

  const SpaceId& id() const { return id_; }
  uint64_t ticket() const { return ticket_; }

 private:
  friend class Supervisor;
  Reservation(std::shared_ptr<Supervisor> sup, SpaceId id, uint64_t ticket);
  std::shared_ptr<Supervisor> sup_;
  SpaceId id_;
  uint64_t ticket_;
  bool armed_ = true;
};

// Held by the commands that create or join an account or restore a backup. The flag shows true while
// at least one guard lives: changes that do not share the lifecycle lock may overlap, and the end of
// one must not open the board gate while another still runs.
class ConfigTransitionGuard {
 public:
  ConfigTransitionGuard(ConfigTransitionGuard&& other) noexcept;
  ConfigTransitionGuard& operator=(ConfigTransitionGuard&&) = delete;
  ConfigTransitionGuard(const ConfigTransitionGuard&) = delete;
  ~ConfigTransitionGuard();

 private:
  friend class Supervisor;
  explicit ConfigTransitionGuard(std::shared_ptr<Supervisor> sup);
  std::shared_ptr<Supervisor> sup_;
};

// A live slot as a lookup sees it.
struct Starting {
  uint64_t ticket;
};
struct Running {
  RuntimeRef runtime;
};
struct Resetting {
  uint64_t generation;
};
using LiveSlot = std::variant<Starting, Running, Resetting>;

// What a reset takes over from the live map: its generation, and the runtime if the space was running.
struct ResetTakeover {
  uint64_t generation;
  std::optional<RuntimeRef> runtime;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // REQUIRES: max_live >= 1 (0 panics "max_live 至少 1"). The runtime must outlive the supervisor.
  static std::shared_ptr<Supervisor> create(rt::Runtime& runtime, std::size_t max_live,
                                            std::shared_ptr<LanState> lan, SyncTaskBody sync_task);

  // Reserves the id's live slot: Starting with a new ticket.
  Reservation reserve(const SpaceId& id);
  // reserve, then start_runtime. A refused reservation closes the connection.
  RuntimeRef activate(RuntimeSpec spec, Conn conn, clock::Clock clock);
  // Builds the runtime and makes the slot Running. Every failure closes the connection and removes
  // the Starting entry.
  RuntimeRef start_runtime(Reservation reservation, RuntimeSpec spec, Conn conn, clock::Clock clock);

  // The running runtime, or the refusal of a space that is starting, resetting or unknown.
  RuntimeRef runtime(const SpaceId& id);
  // Every Running runtime, in no particular order.
  std::vector<RuntimeRef> running_spaces();
  // True when the id has no entry in any state.
  bool is_not_live(const SpaceId& id);

  // A reset's takeover of the slot (under the write lock): Running becomes Resetting and hands the
  // runtime out, no entry becomes Resetting; Starting and Resetting are refused. A generation is
  // used up even when refused.
  ResetTakeover begin_reset(const SpaceId& id);
  // Removes the entry only when it is Resetting with this generation.
  void end_reset(const SpaceId& id, uint64_t generation);
  // Closes the runtime's LAN seat when the program has a LAN state; otherwise nothing.
  void close_lan_seat(const SpaceId& id, uint64_t generation);

  ConfigTransitionGuard begin_config_transition();
  // Read without a lock: true while a configuration change runs somewhere in the program.
  bool config_transition() const { return transitions_.load() > 0; }

  std::size_t max_live() const { return max_live_; }

 private:
  Supervisor(rt::Runtime& runtime, std::size_t max_live, std::shared_ptr<LanState> lan, SyncTaskBody sync_task);
  friend class Reservation;
  friend class ConfigTransitionGuard;

  uint64_t take_ticket() { return next_ticket_.fetch_add(1) + 1; }
  void release_reservation(const SpaceId& id, uint64_t ticket);
  std::optional<rt::TaskHandle> spawn_sync_task(SyncTaskInputs inputs);

  rt::Runtime& rt_;
  const std::size_t max_live_;
  std::shared_ptr<LanState> lan_;
  SyncTaskBody sync_task_;
  std::atomic<uint64_t> next_ticket_{0};
  RwLock<std::unordered_map<SpaceId, LiveSlot>> live_;
  std::atomic<uint64_t> transitions_{0};  // live ConfigTransitionGuards
};

}  // namespace qv::sync::supervisor
