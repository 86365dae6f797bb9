#include "commands/space_commands.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <system_error>

#include "app/move_between_spaces.h"
#include "app/reset.h"
#include "app/sync_events.h"
#include "base/error.h"
#include "base/rt/async_mutex.h"
#include "base/util/text.h"
#include "base/util/ulid.h"
#include "commands/guard.h"
#include "notebook/repo.h"
#include "spaces/spaces.h"

namespace qv::commands {

namespace {

constexpr const char* kTestModeNoCreate = "测试模式(KX_DB_PATH)不建空间";
constexpr const char* kNameTheSpace = "给空间起个名字(比如「家庭」)";

// The entry of a running space: its name under "db", then its status under "sync status".
SpaceView running_entry(const sync::supervisor::SpaceRuntime& runtime) {
  SpaceView view{runtime.id, std::nullopt, {}, true};
  {
    auto db = runtime.db;
    auto conn = db->lock();
    view.name = spaces::read_space_name(*conn);
  }
  view.status = app::sync_status_of(runtime);
  return view;
}

SpaceView unloaded_entry(const std::string& id, const std::string& reason) {
  SpaceView view{id, std::nullopt, {}, false};
  view.status.state = "off";
  view.status.error = reason;
  return view;
}

std::string space_payload(const std::string& space_id) { return answer_text(Json{{"space", space_id}}); }

}  // namespace

std::vector<SpaceView> list_spaces(app::AppSpaces& spaces) {
  std::vector<RuntimeRef> running = spaces.sup->running_spaces();
  std::sort(running.begin(), running.end(), [](const RuntimeRef& a, const RuntimeRef& b) {
    const bool a_other = a->id != spaces::kMainSpaceId, b_other = b->id != spaces::kMainSpaceId;
    return std::tie(a_other, a->id) < std::tie(b_other, b->id);
  });
  std::vector<SpaceView> views;
  for (const RuntimeRef& runtime : running) views.push_back(running_entry(*runtime));
  for (const auto& [id, reason] : spaces.unmounted) views.push_back(unloaded_entry(id, reason));
  return views;
}

void rename_space(const std::string& space_id, const std::string& name, app::App& app, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id,
              [&](Conn& conn, clock::Clock& clock) { spaces::set_space_name(conn, clock, name); });
  const std::string payload = space_payload(space_id);
  app::post_page_events(app.shell, {{"notebook", "space-name-changed", payload}, {"capture", "space-name-changed", payload}});
}

std::string get_foreground_space(app::ForegroundSpace& fg) { return *fg.id.lock(); }

void set_foreground_space(const std::string& space_id, app::App& app, app::AppSpaces& spaces,
                          app::ForegroundSpace& fg) {
  lookup_space(*spaces.sup, space_id);  // released at once: no lock of the space is taken
  *fg.id.lock() = space_id;
  std::vector<app::PageEvent> events;
  const std::string payload = answer_text(Json(space_id));
  for (const platform::WindowSpec& window : app.config.windows) events.push_back({window.label, "space-foreground", payload});
  app::post_page_events(app.shell, std::move(events));
}

std::string space_change_mark(const std::string& space_id, app::AppSpaces& spaces) {
  // Generations and change counts start again in every process: a mark kept by a page across a
  // restart of the program must not match the new process's marks.
  static const std::string process = ulid::mint();
  RuntimeRef runtime = lookup_space(*spaces.sup, space_id);
  auto db = runtime->db;
  auto conn = db->lock();
  const repo::ChangeCount count = repo::change_count(*conn);
  return fmt::format("{}.{}.{}.{}", process, runtime->generation, count.writes, count.data_version);
}

rt::Awaitable<SpaceView> create_space(const std::string& name, app::App& app, app::AppSpaces& spaces) {
  if (!spaces.data_dir) throw Error(kTestModeNoCreate);
  const app::Path data_dir = *spaces.data_dir;
  const std::string trimmed(util::trim_white_space(name));
  if (trimmed.empty()) throw Error(kNameTheSpace);

  rt::AsyncMutex::Guard lifecycle = co_await spaces.lifecycle.lock();
  const spaces::CreatedSpace created = spaces::create_space(data_dir, trimmed);  // leaves no file on failure
  // Opening, the clock, the bindings, the conflict check and the start; every failure has closed the
  // new connection by the time it returns, so the file can go.
  app::MountOutcome mounted = app::mount_space(spaces, app.handle, created.space_id, created.path);
  if (mounted.kind != app::MountOutcome::Kind::Mounted) {
    try {
      spaces::delete_db_files(created.path);
    } catch (const Error&) {
      // The answer is the step's failure; a file left here is an empty space that start-up mounts.
    }
    throw Error(mounted.text);
  }
  SpaceView view{mounted.runtime->id, trimmed, app::sync_status_of(*mounted.runtime), true};
  lifecycle.unlock();
  co_return view;
}

rt::Awaitable<void> reset_space(const std::string& space_id, app::App& app, app::AppSpaces& spaces) {
  co_await app::reset_space_impl(app.handle, spaces, space_id);
}

rt::Awaitable<move_item::MoveOutcome> move_item_to_space(const std::string& space_id, const std::string& target_space_id,
                                                         const std::string& item_id, app::AppSpaces& spaces) {
  rt::AsyncMutex::Guard lifecycle = co_await spaces.lifecycle.lock();
  move_item::MoveOutcome outcome = app::move_item_between_spaces(*spaces.sup, space_id, target_space_id, item_id);
  lifecycle.unlock();
  co_return outcome;
}

}  // namespace qv::commands
