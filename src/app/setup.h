// Setup: the step that turns the empty shell into the running notebook, once, on the main thread,
// after both windows exist (hidden) and before either is shown.
//
// In order: paths; the writer lock; the backup coordinator and its start-up sweep of the staging
// area (an unclean sweep is a WARN line, and the coordinator keeps backups blocked); the ".boot" directory;
// [boot snapshot sweep: seam]; in normal mode the leftover sweeps and the completion of an
// interrupted main reset; the listing of the space files; per space, open, clock, the two healing
// steps and the account binding; the conflict verdicts; the supervisor; per space to start, the item
// check (until one space holds items) and the start; the shared states; the command line's deep
// link; in normal mode the scheme registration with the desktop; the deep-link listener; the hotkeys;
// the notebook's decorations off and its window-state saver; the tray; the first windows.
//
// Every space file's identity is read before any space is opened: a file that is a second name (a
// hard or symbolic link) of an earlier space is never opened read-write, because SQLite names the
// WAL after the path, so two names would give one database two logs. It is listed as not loaded.
//
// A step without a fallback panics with its report text (setup_fatal.h). Nothing done before is
// undone; the process ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_spaces.h"
#include "sync/front_task.h"
#include "app/auto_backup.h"
#include "backup/coordinator.h"
#include "base/sql.h"
#include "oplog/clock.h"
#include "spaces/spaces.h"

namespace qv::app {

struct App;

// The operations of setup that can fail, so tests can make each one fail in turn. The defaults are
// the real operations.
struct SetupOps {
  std::function<spaces::WriterLease(const Path&)> acquire_writer_lock;
  std::function<void(const Path&)> sweep_joining_leftovers;
  std::function<std::vector<spaces::SpaceFile>(const Path&, const std::optional<Path>&)> list_space_files;
  std::function<Conn(const Path&)> open_db;
  std::function<void(const Conn&, clock::Clock&)> heal_space_name;
  std::function<void(const Conn&, clock::Clock&)> heal_topic_positions;
  std::function<spaces::AccountBinding(const std::string&, const Path&, const Conn&, const std::string&)>
      read_account_binding;
  std::function<bool(const Conn&)> space_has_items;
  std::function<RuntimeRef(const AppHandle&, AppSpaces&, const std::string&, const Path&, Conn, clock::Clock,
                           std::optional<std::string>)>
      start_space;
};
SetupOps real_setup_ops();

// What the space steps leave behind.
struct SpacesSetup {
  spaces::WriterLease lease;
  std::shared_ptr<AppSpaces> spaces;
  bool any_items = false;  // a started space holds an item
  std::shared_ptr<backup::BackupCoordinator> backup;  // swept at start-up, not yet shared
};

// Steps 1 to 17: everything up to and including the start of every space.
// REQUIRES: handle.shell_runtime set; runs where nothing else uses the spaces yet.
// app_version is the version text that the backup files record.
SpacesSetup setup_spaces(const AppHandle& handle, const SetupOps& ops = real_setup_ops(),
                         const std::string& app_version = {});

// The whole of setup on the application handle.
void setup(App& app);

// The auto-backup thread's way to the pages: from any thread, the event goes to every window of
// the configuration that exists, in the configuration's order, on the main thread (posted).
EmitToAllWindows emit_to_all_windows(App& app);

// "SELECT EXISTS(SELECT 1 FROM items)": every row counts, trashed and sealed ones too.
bool space_has_items(const Conn& conn);

// The first argument (program path included) that is at least 10 bytes long and begins with
// "quorvel://".
std::optional<std::string> command_line_deep_link(const std::vector<std::string>& argv);

// The hooks of every space's sync front task without LAN: the session-less frame deck and the relay
// session loop (setup adds the LAN seat, the LAN session side and the pumps when it has a LAN state).
sync::transport::FrontHooks sync_front_hooks();

// Asks each runtime's sync task to stop and waits for each, up to `deadline` per task. Once a task has
// ended, the event pump of its space ends too (its channel closes).
// REQUIRES: not on one of the runtime's threads.
void stop_sync_tasks(rt::Runtime& runtime, const std::vector<RuntimeRef>& spaces,
                     std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));

}  // namespace qv::app
