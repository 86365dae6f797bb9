// The space commands: the switcher's list, renaming, the foreground space that both windows show
// (and that the capture window writes into), and the three that change which spaces exist or what
// they hold: create_space, reset_space, move_item_to_space.
//
// list_spaces: main first, then the other running spaces by id (byte order), each read under its
//   "db" and then its "sync status" mutex, one at a time; then the spaces start-up found but did not
//   load, as not alive with sync "off" and the reason as the status error. A failing name read fails
//   the whole list. Spaces that are starting, stopping or being reset are not listed.
// rename_space: write form; after the locks are released, "space-name-changed" {space} to
//   "notebook", then "capture", also when the name was unchanged; none on a refusal.
// set_foreground_space: the runtime lookup only (a space waiting for a restart may be chosen), then
//   the "foreground" mutex, then "space-foreground" (the id as a JSON string) to every window. A
//   refused lookup keeps the old foreground.
//
// The lifecycle commands run as tasks. create_space and move_item_to_space hold the spaces state's
// lifecycle lock across their whole work; reset_space leaves it to the reset, which takes it after
// its own test-mode refusal. None of them emits an event itself: a started space announces itself
// through its own forwarder.
//
// Events go to the shell's main thread in one posted task per command, so their order holds and no
// lock is held while they are delivered; a failed emission never changes an answer.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_spaces.h"
#include "app/states.h"
#include "base/rt/fwd.h"
#include "commands/records.h"

namespace qv::commands {

std::vector<SpaceView> list_spaces(app::AppSpaces& spaces);
void rename_space(const std::string& space_id, const std::string& name, app::App& app, app::AppSpaces& spaces);
std::string get_foreground_space(app::ForegroundSpace& fg);
void set_foreground_space(const std::string& space_id, app::App& app, app::AppSpaces& spaces,
                          app::ForegroundSpace& fg);

// space_change_mark: read form. A text that moves whenever anything the lists of the space show may
// have changed: the process, the runtime's generation (a reset starts a new one) and its
// connection's change count (repo::change_count). The page asks it before a quiet reload and
// fetches nothing when it equals the mark of the lists it drew. Nothing else is promised about it.
std::string space_change_mark(const std::string& space_id, app::AppSpaces& spaces);

// Test mode: "测试模式(KX_DB_PATH)不建空间"; a name empty after trimming: "给空间起个名字(比如「家庭」)"
// (both before the lock). Then, under the lifecycle lock, the database file is made, opened, its
// clock loaded, checked against the running spaces and started; any failure after the file exists
// deletes it again and answers that step's text.
rt::Awaitable<SpaceView> create_space(const std::string& name, app::App& app, app::AppSpaces& spaces);
rt::Awaitable<void> reset_space(const std::string& space_id, app::App& app, app::AppSpaces& spaces);
rt::Awaitable<move_item::MoveOutcome> move_item_to_space(const std::string& space_id, const std::string& target_space_id,
                                                         const std::string& item_id, app::AppSpaces& spaces);

}  // namespace qv::commands
