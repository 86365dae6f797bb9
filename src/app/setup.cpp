#include "app/setup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "app/app.h"
#include "app/app_paths.h"
#include "app/auto_backup.h"
#include "app/bridge.h"
#include "app/deep_links.h"
#include "app/tray.h"
#include "app/updater.h"
#include "app/setup_fatal.h"
#include "app/windows.h"
#include "base/db.h"
#include "base/error.h"
#include "base/log.h"
#include "base/platform/files.h"
#include "base/platform/protect.h"
#include "base/rt/runtime.h"
#include "move/move_item.h"
#include "notebook/notes.h"
#include "platform/scheme_registration.h"
#include "platform/shell.h"
#include "sync/boot/boot_sweep.h"
#include "sync/lan/lan_hooks.h"
#include "sync/lan/lan_net.h"
#include "sync/lan/lan_pump.h"
#include "sync/lan/lan_seat.h"
#include "sync/supervisor.h"

namespace qv::app {

namespace {

constexpr std::string_view kNotLoadedText = "{},此空间未装载;请把该文件移出数据目录";
constexpr std::string_view kSyncOffText = "{};已停用此空间的同步(本地照常可用)";

// Runs one step; a failure (Error, SqlError, a system error) reaches `fail` with its text. A panic
// passes through untouched (it is no std::exception): it has been reported already.
template <class Fn, class Fail>
auto attempt(Fn&& fn, Fail&& fail) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    fail(std::string_view(e.what()));
  }
  __builtin_unreachable();
}

struct Paths {
  Path main_db;
  Path lock_file;
  std::optional<Path> data_dir;  // none in test mode
};

// What an interrupted snapshot transfer left in ".boot" goes before any space opens; what could
// not be removed is one WARN line, and start-up goes on.
void sweep_boot_leftovers(const Path& boot_dir) {
  const sync::transport::BootSweepReport report = sync::transport::sweep_boot_snapshots(boot_dir);
  if (!report.clean()) log_warn(sync::transport::boot_sweep_report(report));
}

// The program listens on every IPv4 address; in test mode only on the loopback, so that a test run
// never opens the LAN port to the real network.
std::shared_ptr<sync::lan_net::LanNet> make_lan_net(rt::Runtime& runtime) {
  sync::lan_net::LanNetConfig config;
  if (test_mode()) config.listen_addr = {boost::asio::ip::address_v4::loopback(), sync::lan_net::kLanPort};
  return sync::lan_net::LanNet::create(runtime.executor(), std::move(config));
}

// The sync task's hooks with the LAN side joined: the seat over the LAN state with dial planning,
// the session with adverts and the planner's presence side, and the link pumps.
sync::transport::FrontHooks lan_front_hooks(rt::Runtime& runtime) {
  sync::transport::FrontHooks hooks = sync_front_hooks();
  hooks.lan = sync::lan_net::planner_seat_maker(runtime.executor());
  hooks.session = sync::lan_net::lan_session_runner();
  if (!hooks.pumps)
    hooks.pumps = std::make_shared<sync::transport::lan_pump::LanPumps>(runtime.executor(), runtime.blocking_executor());
  return hooks;
}

// Where the main space, its writer lock and the other spaces live.
Paths settle_paths() {
  if (auto db = test_db_path()) {
    Path lock = *db;
    lock += ".writer.lock";
    return {*db, lock, std::nullopt};
  }
  auto dir = app_data_dir();
  if (!dir) setup_fatal::step("resolve app data dir", "neither XDG_DATA_HOME nor HOME is an absolute path");
  attempt([&] { std::filesystem::create_directories(*dir); },
          [](std::string_view e) { setup_fatal::step("create app data dir", e); });
  ::chmod(dir->c_str(), 0700);
  return {*dir / spaces::kMainFileName, *dir / spaces::kWriterLockName, *dir};
}

// Steps 3-5: the backup paths, the coordinator and the sweep of what an interrupted backup left in
// the staging area. An unclean sweep does not stop start-up; the coordinator blocks backups itself.
std::shared_ptr<backup::BackupCoordinator> make_backup_coordinator(const Paths& paths, const std::string& app_version) {
  backup::BackupPaths backup_paths = backup::coordinator::paths_beside_db(paths.main_db);
  if (paths.data_dir) {
    auto config_dir = app_config_dir();
    if (!config_dir) setup_fatal::step("resolve app config dir", "neither XDG_DATA_HOME nor HOME is an absolute path");
    backup_paths = backup::coordinator::paths_in_app_dirs(*config_dir, *paths.data_dir, paths.main_db);
  }
  auto coordinator = std::make_shared<backup::BackupCoordinator>(std::move(backup_paths), app_version);
  if (auto report = coordinator->startup_sweep()) log_warn(*report);
  return coordinator;
}

struct OpenedAtStart {
  spaces::SpaceFile file;
  Conn conn;
  clock::Clock clock;
};

// The DoNotMount verdicts of the files alone, before anything is opened. A path that does not exist
// yet (the main database of a first run) has no identity and no duplicate.
spaces::SpaceConflicts duplicate_files(const std::vector<spaces::SpaceFile>& listed) {
  std::vector<spaces::AccountBinding> by_file;
  for (const spaces::SpaceFile& file : listed) {
    std::error_code error;
    if (!std::filesystem::exists(file.path, error)) continue;
    auto identity = attempt([&] { return spaces::file_identity(file.path); },
                            [&](std::string_view e) { setup_fatal::open_space(file.space_id, e); });
    // Device ids are not known yet: one of its own per space, so only the file can collide.
    by_file.push_back(spaces::AccountBinding{file.space_id, "\x01" + file.space_id, std::nullopt, identity});
  }
  spaces::SpaceConflicts conflicts = spaces::check_space_conflicts(by_file);
  std::erase_if(conflicts, [](const auto& entry) { return entry.second.kind != spaces::ConflictKind::DoNotMount; });
  return conflicts;
}

// A move between spaces interrupted between its copy and its delete is finished (or forgotten)
// before any space starts, while setup owns every connection. It never stops start-up: a failure
// keeps the record for the next start.
void finish_interrupted_moves(const std::vector<move_item::SpaceAtStart>& spaces,
                              const std::vector<std::pair<std::string, std::string>>& unloaded) {
  std::vector<std::string> unopened;
  for (const auto& [id, text] : unloaded) unopened.push_back(id);
  for (const move_item::RecoveryNote& note : move_item::finish_interrupted_moves(spaces, unopened))
    note.failed ? log_warn(note.text) : log_info(note.text);
}

// Opens one space at start: its file, its clock, the legacy repairs, its account binding.
OpenedAtStart open_space(const spaces::SpaceFile& file, const SetupOps& ops, std::vector<spaces::AccountBinding>& bindings) {
  const std::string& id = file.space_id;
  Conn conn = attempt([&] { return ops.open_db(file.path); }, [&](std::string_view e) { setup_fatal::open_space(id, e); });
  clock::Clock clock = attempt([&] { return clock::Clock::load(conn); },
                               [](std::string_view e) { setup_fatal::step("init sync clock", e); });
  attempt([&] { ops.heal_space_name(conn, clock); }, [&](std::string_view e) { setup_fatal::heal_space_name(id, e); });
  attempt([&] { ops.heal_topic_positions(conn, clock); },
          [&](std::string_view e) { setup_fatal::heal_topic_positions(id, e); });
  bindings.push_back(attempt([&] { return ops.read_account_binding(id, file.path, conn, clock.device_id()); },
                             [&](std::string_view e) { setup_fatal::read_identity(id, e); }));
  return OpenedAtStart{file, std::move(conn), std::move(clock)};
}

// The desktop's handler of "quorvel://" links is this program; a failure is only a WARN line.
void register_scheme_with_desktop(App& app) {
  platform::SchemeRegistration where;
  if (!platform::scheme_registration_from_env(where)) return;
  where.executable = current_executable();
  where.scheme = app.config.deep_link_scheme;
  if (std::error_code error = platform::register_url_scheme(where)) {
    log_warn(fmt::format("未能把 {}:// 链接登记给本程序:{}", where.scheme, error.message()));
  }
}

}  // namespace

SetupOps real_setup_ops() {
  SetupOps ops;
  ops.acquire_writer_lock = [](const Path& p) { return spaces::acquire_writer_lock(p); };
  ops.sweep_joining_leftovers = [](const Path& p) { spaces::sweep_joining_leftovers(p); };
  ops.list_space_files = [](const Path& main, const std::optional<Path>& dir) { return spaces::list_space_files(main, dir); };
  ops.open_db = [](const Path& p) { return db::open(p); };
  ops.heal_space_name = [](const Conn& c, clock::Clock& k) { spaces::heal_legacy_space_name(c, k); };
  ops.heal_topic_positions = [](const Conn& c, clock::Clock& k) { notes::heal_legacy_topic_positions(c, k); };
  ops.read_account_binding = [](const std::string& id, const Path& p, const Conn& c, const std::string& device) {
    return spaces::read_account_binding(id, p, c, device);
  };
  ops.space_has_items = space_has_items;
  ops.start_space = start_space;
  return ops;
}

EmitToAllWindows emit_to_all_windows(App& app) {
  return [&app](std::string_view event, const std::string& payload) {
    app.shell.post([&app, name = std::string(event), payload] {
      for (const platform::WindowSpec& window : app.config.windows) {
        if (app.shell.has_window(window.label)) app.shell.emit(window.label, name, payload);
      }
    });
  };
}

bool space_has_items(const Conn& conn) {
  return query_row(conn, "SELECT EXISTS(SELECT 1 FROM items)", {}, [](const Row& r) { return r.boolean(0); });
}

std::optional<std::string> command_line_deep_link(const std::vector<std::string>& argv) {
  for (const std::string& arg : argv) {
    if (arg.size() >= 10 && arg.starts_with("quorvel://")) return arg;
  }
  return std::nullopt;
}

SpacesSetup setup_spaces(const AppHandle& handle, const SetupOps& ops, const std::string& app_version) {
  Paths paths = settle_paths();
  // Protected keys are read while the spaces open: the key file is chosen before any of them.
  auto key_file = protection_key_file();
  if (!key_file) setup_fatal::step("resolve app config dir", "neither XDG_CONFIG_HOME nor HOME is an absolute path");
  platform::use_key_file(*key_file);

  spaces::WriterLease lease = attempt([&] { return ops.acquire_writer_lock(paths.lock_file); },
                                      [](std::string_view e) { setup_fatal::writer_lock(e); });
  auto backup = make_backup_coordinator(paths, app_version);

  Path parent = paths.main_db.parent_path();
  if (parent.empty()) panic("库文件必有父目录");
  Path boot_dir = parent / ".boot";
  // 0700: the folder holds plain copies of whole spaces while they travel.
  if (std::error_code ec = platform::files().create_dirs(boot_dir)) setup_fatal::step("create boot dir", ec.message());
  sweep_boot_leftovers(boot_dir);

  if (paths.data_dir) {
    attempt([&] { ops.sweep_joining_leftovers(*paths.data_dir); },
            [](std::string_view e) { setup_fatal::join_leftovers(e); });
    spaces::sweep_creating_leftovers(*paths.data_dir);
    bool finished = attempt([&] { return spaces::finish_pending_main_reset(*paths.data_dir); },
                            [](std::string_view e) { panic(fmt::format("main 空间重置续完失败:{}", e)); });
    if (finished) log_info("上次 main 空间重置未完成,已续完(fresh 空库)");
  }

  auto listed = attempt([&] { return ops.list_space_files(paths.main_db, paths.data_dir); },
                        [](std::string_view e) { setup_fatal::list_spaces(e); });

  std::vector<std::pair<std::string, std::string>> unloaded;
  spaces::SpaceConflicts duplicates = duplicate_files(listed);
  std::vector<OpenedAtStart> opened;
  std::vector<spaces::AccountBinding> bindings;
  for (const spaces::SpaceFile& file : listed) {
    if (auto found = duplicates.find(file.space_id); found != duplicates.end()) {
      unloaded.emplace_back(file.space_id, fmt::format(fmt::runtime(kNotLoadedText), found->second.text));
      continue;
    }
    opened.push_back(open_space(file, ops, bindings));
  }

  // Device and account verdicts need the opened files; a file swapped for a second name while setup
  // ran can still be found here, and is closed unused.
  spaces::SpaceConflicts conflicts = spaces::check_space_conflicts(bindings);
  struct ToStart {
    OpenedAtStart space;
    std::optional<std::string> sync_off;
  };
  std::vector<ToStart> to_start;
  for (OpenedAtStart& space : opened) {
    auto found = conflicts.find(space.file.space_id);
    if (found == conflicts.end()) {
      to_start.push_back({std::move(space), std::nullopt});
    } else if (found->second.kind == spaces::ConflictKind::DisableSync) {
      to_start.push_back({std::move(space), fmt::format(fmt::runtime(kSyncOffText), found->second.text)});
    } else {
      unloaded.emplace_back(space.file.space_id, fmt::format(fmt::runtime(kNotLoadedText), found->second.text));
    }
  }

  std::vector<move_item::SpaceAtStart> opened_spaces;
  for (ToStart& s : to_start) opened_spaces.push_back({s.space.file.space_id, &s.space.conn, &s.space.clock});
  finish_interrupted_moves(opened_spaces, unloaded);

  // The one LAN state of the process. Nothing is bound yet: the first LAN seat binds the
  // listener, and a bind failure becomes that space's LAN warning while the program goes on.
  auto sup = sync::supervisor::Supervisor::create(*handle.shell_runtime, std::numeric_limits<std::size_t>::max(),
                                                  make_lan_net(*handle.shell_runtime),
                                                  sync::transport::make_sync_task_body(lan_front_hooks(*handle.shell_runtime)));
  auto app_spaces = std::make_shared<AppSpaces>(sup, boot_dir, paths.data_dir);
  app_spaces->unmounted = std::move(unloaded);

  bool any_items = false;
  for (ToStart& s : to_start) {
    const std::string& id = s.space.file.space_id;
    if (!any_items) {
      any_items = attempt([&] { return ops.space_has_items(s.space.conn); },
                          [&](std::string_view e) { setup_fatal::check_items(id, e); });
    }
    attempt(
        [&] {
          return ops.start_space(handle, *app_spaces, id, s.space.file.path, std::move(s.space.conn),
                                 std::move(s.space.clock), std::move(s.sync_off));
        },
        [](std::string_view e) { setup_fatal::start_runtime(e); });
  }
  return SpacesSetup{std::move(lease), std::move(app_spaces), any_items, std::move(backup)};
}

void setup(App& app) {
  SpacesSetup done = setup_spaces(app.handle, real_setup_ops(), app.config.version);
  app.writer_lease.emplace(std::move(done.lease));
  app.backup = std::move(done.backup);
  // The ticker lives as long as the process; test mode runs no automatic backups.
  if (!test_mode()) spawn_auto_backup_thread(app.backup, emit_to_all_windows(app)).detach();
  app.spaces = std::move(done.spaces);
  app.fg.emplace();
  app.pending_deep_link.emplace();
  if (!test_mode()) register_scheme_with_desktop(app);
  if (auto link = command_line_deep_link(app.argv)) *app.pending_deep_link->url.lock() = *link;
  if (app.deep_links) app.deep_links->listen([&app](const std::string& payload) { on_deep_link(app, payload); });
  // The two global hotkeys; a key the desktop refuses is listed in HotkeyConflicts.
  if (app.hotkeys) app.hotkeys->start(load_hotkeys(hotkeys_path()));
  if (!app.shell.has_window("notebook")) panic("notebook window must exist");
  app.shell.set_decorated("notebook", false);
  app.window_saver = std::make_unique<WindowStateSaver>(app.shell, [&app] {
    if (auto file = window_state_file()) save_window_geometry(app.shell, *file);
  });
  if (app.tray_factory) build_tray(app, app.tray_factory);
  if (!done.any_items) show_window(app, "notebook");
  show_window(app, "capture");
}

}  // namespace qv::app
