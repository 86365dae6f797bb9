// Bringing spaces to life on the application side, and the rule "one account binds at most one
// space" (空间=账户,一空间一账户).
//
// AppSpaces is the command state "spaces": the supervisor plus the cells that the space lifecycle
// commands share. None of the functions here takes the lifecycle mutex; the commands that call them
// hold it where they need to.
//
// Lock order: an attempt's reservation slot before the "reserved" set; one space's "db" before its
// "clock", one space at a time. Failures are qv::Error with the text for the user.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "oplog/clock.h"
#include "base/locks.h"
#include "base/rt/async_mutex.h"
#include "base/rt/watch.h"
#include "spaces/spaces.h"
#include "base/sql.h"
#include "spaces/sync_status.h"
#include "sync/supervisor.h"

namespace qv::rt {
class Runtime;
}

namespace qv::app {

using Path = std::filesystem::path;
using sync::supervisor::RuntimeRef;

// Where the spaces' sync events go. The application supplies one sink (ShellEventSink, which turns
// them into page events: sync_events.h); every live space's events reach it, in the order its sync
// side sent them, from the forwarder task (forward_sync_events) that start_space spawns on the
// shell's runtime.
class SyncEventSink {
 public:
  virtual ~SyncEventSink() = default;
  virtual void deliver(const std::string& space_id, sync::SyncEvent event) = 0;
};

// What the space operations need of the application: the shell's asynchronous runtime (where the
// event forwarders run) and the event sink.
struct AppHandle {
  rt::Runtime* shell_runtime = nullptr;  // REQUIRES: outlives every forwarder (the spaces' event channels)
  std::shared_ptr<SyncEventSink> events;
};

struct AppSpaces {
  explicit AppSpaces(std::shared_ptr<sync::supervisor::Supervisor> supervisor, Path boot, std::optional<Path> data)
      : sup(std::move(supervisor)), boot_dir(std::move(boot)), data_dir(std::move(data)) {}

  std::shared_ptr<sync::supervisor::Supervisor> sup;
  Path boot_dir;  // ".boot" beside the main database; copied into every RuntimeSpec
  // Spaces that setup found but did not mount, each with the reason shown to the user. Filled by
  // setup before the state is shared.
  std::vector<std::pair<std::string, std::string>> unmounted;
  std::optional<Path> data_dir;  // absent in test mode (KX_DB_PATH)
  Mutex<std::optional<rt::WatchSender<bool>>> join_cancel{"join_cancel"};  // cancel of the running join
  rt::AsyncMutex lifecycle;  // reset, create, restore, move, pairing start, server change: one at a time
  Mutex<std::unordered_set<std::string>> reserved{"reserved"};  // accounts reserved by running joins
};

// The display name of a space without a stored name.
std::string default_display_name(std::string_view space_id);

// Creates the space's event channel, starts its runtime through the supervisor and spawns the
// forwarder of its events to the shell's sink. A refused start returns the supervisor's text
// unchanged, and no forwarder is started.
RuntimeRef start_space(const AppHandle& app, AppSpaces& spaces, const std::string& space_id, const Path& db_path,
                       Conn conn, clock::Clock clock, std::optional<std::string> veto);

// The failure of open_new_space.
struct NewSpaceError {
  enum class Kind {
    Conflict,  // collides with a live space; the text is the conflict's, naming the live space
    Failed,    // opening or reading failed
  };
  Kind kind;
  std::string text;
};

struct OpenedSpace {
  Conn conn;
  clock::Clock clock;
};

// Opens a database that has just appeared, loads its clock and checks it against the live spaces
// (file identity, device id, account). Every failure after the open closes the connection.
// REQUIRES: space_id is not live.
std::variant<OpenedSpace, NewSpaceError> open_new_space(AppSpaces& spaces, const std::string& space_id,
                                                        const Path& db_path);

struct MountOutcome {
  enum class Kind { Conflict, Failed, Mounted };
  Kind kind;
  std::string text;    // Conflict, Failed
  RuntimeRef runtime;  // Mounted
};

// open_new_space, then start_space without a veto. A conflict starts nothing.
MountOutcome mount_space(AppSpaces& spaces, const AppHandle& app, const std::string& space_id, const Path& db_path);

// The bindings of the running spaces, each read under that space's "db" and "clock".
std::vector<spaces::AccountBinding> collect_space_accounts(AppSpaces& spaces);

// Refuses an account that a running join has reserved (whatever `except` says) or that a space other
// than `except` uses: with a data directory every space file on disk is probed, in test mode only the
// live spaces are read.
void ensure_account_unbound(AppSpaces& spaces, const std::optional<std::string>& except,
                            const std::string& account_id);

// The reservation slot of one join attempt ("reserved"): the account it reserved, if any.
using AccountReservationSlot = Mutex<std::optional<std::string>>;
inline std::unique_ptr<AccountReservationSlot> make_reservation_slot() {
  return std::make_unique<AccountReservationSlot>("reserved");
}

// Reserves the account for a join attempt: the membership test and the insertion into `reserved`
// happen under one hold of the set, so two attempts can never both reserve one account. Then the
// spaces are checked as ensure_account_unbound does; a refusal there gives the reservation back.
// On success the slot holds the account until release_reserved_account.
// REQUIRES: the slot is empty (a slot holding an account panics).
void reserve_unbound_account(AppSpaces& spaces, AccountReservationSlot& slot, const std::optional<std::string>& except,
                             const std::string& account_id);

// Ends the attempt's reservation: empties the slot and takes its account out of `reserved`. An empty
// slot is left alone, so a second call does nothing.
void release_reserved_account(AppSpaces& spaces, AccountReservationSlot& slot);

}  // namespace qv::app
