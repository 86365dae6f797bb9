#include "commands/backup_commands.h"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/error.h"
#include "app/app_spaces.h"
#include "base/rt/async_mutex.h"
#include "base/rt/run_on.h"
#include "base/rt/runtime.h"
#include "base/util/text.h"
#include "platform/main_thread.h"
#include "platform/shell.h"

namespace qv::commands {

namespace {

// A panic of the blocking work, carried back to the waiting task once the pool's thread has ended
// its panic.
class JobPanicked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs work on the blocking pool and resumes the calling task with its result. A BackupError (and
// any other refusal) passes through unchanged; a job that panicked or was cancelled answers
// not_run with the reason.
template <class R, class Work>
rt::Awaitable<R> on_blocking_pool(app::App& app, std::string_view not_run, Work work) {
  std::optional<std::string> reason;
  try {
    auto job = [work]() -> R {
      try {
        return work();
      } catch (const Panic& p) {
        clear_panicking();  // the pool's thread goes on with other jobs
        throw JobPanicked(p.what());
      }
    };
    auto on_the_pool = rt::run_on(app.runtime.blocking_executor(), std::move(job));  // named: see run_on.h
    co_return co_await std::move(on_the_pool);
  } catch (const JobPanicked& p) {
    reason = p.what();
  } catch (const boost::system::system_error& e) {
    reason = e.what();
  }
  throw Error(fmt::format(fmt::runtime(not_run), *reason));
}

std::mutex mount_mutex;
MountSpace mount_for_tests;  // guarded by mount_mutex

app::MountOutcome mount_restored(app::AppSpaces& spaces, const app::AppHandle& handle, const std::string& space_id,
                                 const std::filesystem::path& path) {
  MountSpace mount;
  {
    std::lock_guard lock(mount_mutex);
    mount = mount_for_tests;
  }
  if (mount) return mount(spaces, handle, space_id, path);
  return app::mount_space(spaces, handle, space_id, path);
}

// The warning of a restored file that could not be mounted.
std::string mount_warning(const app::MountOutcome& outcome, const std::string& path) {
  if (outcome.kind == app::MountOutcome::Kind::Conflict)
    return fmt::format("⚠ 恢复出来的库已经落在盘上({}),⛔ 没有覆盖任何东西 —— 但它的身份与已有空间撞上了,这一趟没装配进来:{}。"
                       "出路:先删掉那个文件,再恢复一次(每一趟恢复都会重新生成一枚设备身份)",
                       path, outcome.text);
  return fmt::format("⚠ 恢复出来的库已经落在盘上({}),⛔ 没有覆盖任何东西 —— 但这一趟没装配进来:{}。"
                     "先重启一次澄屿(启动时会重新装配一遍);若它仍然没出现在空间列表里,那就不是重启能修的,按上面那句原因处理那个文件",
                     path, outcome.text);
}

// Tells both windows that the spaces changed; posted to the main thread, notebook first. A failing
// emit is the shell's and is ignored.
void announce_new_space(platform::Shell& shell, const std::string& space_id) {
  const std::string payload = nlohmann::json{{"space", space_id}}.dump();
  shell.post([&shell, payload] {
    shell.emit("notebook", "space-name-changed", payload);
    shell.emit("capture", "space-name-changed", payload);
  });
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

backup::BackupCoordinator& backup_coordinator(app::App& app) {
  if (!app.backup) panic("BackupCoordinator must be registered before the pages call");
  return *app.backup;
}

BackupStatusView backup_status(app::App& app) { return backup_coordinator(app).backup_dir(); }

std::string backup_begin_setup(app::App& app, const std::optional<std::string>& dir) {
  std::optional<std::string> chosen = dir;
  if (chosen && util::trim_white_space(*chosen).empty()) chosen.reset();
  return backup_coordinator(app).begin_setup(chosen);
}

void backup_confirm_setup(app::App& app, const std::string& code) { backup_coordinator(app).confirm_setup(code); }

void backup_cancel_setup(app::App& app) { backup_coordinator(app).cancel_setup(); }

BackupStatusView backup_set_dir(app::App& app, const std::string& dir) {
  backup::BackupCoordinator& coordinator = backup_coordinator(app);
  coordinator.set_dir(dir);
  return coordinator.backup_dir();
}

std::string file_uri(const std::filesystem::path& absolute) {
  std::string uri = "file://";
  for (unsigned char c : absolute.string()) {
    if (unreserved(c) || c == '/')
      uri += static_cast<char>(c);
    else
      uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

void backup_open_dir(app::App& app) {
  // A copy of the folder: no coordinator lock is held while the folder is made and opened.
  const std::string dir = backup_coordinator(app).backup_dir().dir;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw Error(fmt::format("打不开 {}:{}", dir, error.message()));
  std::filesystem::path absolute = std::filesystem::absolute(dir, error);
  if (error) throw Error(fmt::format("打不开 {}:{}", dir, error.message()));
  // The opener takes a file URI and never a command line: the folder's name cannot become a command.
  bool opened = false;
  platform::run_on_main(app.shell, [&] { opened = app.shell.open_uri(file_uri(absolute.lexically_normal())); });
  if (!opened) throw Error(fmt::format("打不开 {}:{}", dir, "系统没有能打开这个文件夹的程序"));
}

AutoBackupStatusView backup_set_auto(app::App& app, bool enabled) { return backup_coordinator(app).set_auto(enabled); }

AutoBackupStatusView backup_reset_auto(app::App& app) { return backup_coordinator(app).reset_auto(); }

AutoBackupStatusView backup_auto_status(app::App& app) { return backup_coordinator(app).auto_status(); }

BackupRunReport backup_run_blocking(app::App& app) { return backup_coordinator(app).run_now(); }

BackupStatusView backup_retry_cleanup_blocking(app::App& app) { return backup_coordinator(app).retry_cleanup(); }

rt::Awaitable<BackupRunReport> backup_run(app::App& app) {
  return on_blocking_pool<BackupRunReport>(app, "备份任务没跑起来:{}", [&app] { return backup_run_blocking(app); });
}

rt::Awaitable<BackupStatusView> backup_retry_cleanup(app::App& app) {
  return on_blocking_pool<BackupStatusView>(app, "清扫任务没跑起来:{}",
                                            [&app] { return backup_retry_cleanup_blocking(app); });
}

std::vector<BackupFileView> backup_list(app::App& app) { return backup_coordinator(app).list_backups(); }

BackupManifestView backup_verify_blocking(app::App& app, const std::string& path) {
  return backup_coordinator(app).verify_file(path);
}

backup::RestoreOutcome backup_restore_blocking(app::App& app, const std::string& file, const std::string& code) {
  return backup_coordinator(app).restore_file(file, code);
}

// The blocking work borrows the arguments from this coroutine's frame, which outlives it: a work
// that owned strings would be destroyed twice by the pool's entry point under GCC 12.
rt::Awaitable<BackupManifestView> backup_verify(app::App& app, std::string path) {
  auto work = [&app, &path] { return backup_verify_blocking(app, path); };
  co_return co_await on_blocking_pool<BackupManifestView>(app, "验证任务没跑起来:{}", work);
}

rt::Awaitable<RestoreReport> backup_restore(app::App& app, app::AppSpaces& spaces, std::string file,
                                            std::string code) {
  rt::AsyncMutex::Guard lifecycle = co_await spaces.lifecycle.lock();
  // Declared after the lock, so it ends first on every path: the flag is clear before the lock goes.
  sync::supervisor::ConfigTransitionGuard transition = spaces.sup->begin_config_transition();
  auto work = [&app, &file, &code] { return backup_restore_blocking(app, file, code); };  // as backup_verify
  backup::RestoreOutcome outcome = co_await on_blocking_pool<backup::RestoreOutcome>(app, "恢复任务没跑起来:{}", work);
  const backup::restore::RestoredSpace& space = outcome.space;
  RestoreReport report;
  report.space_id = space.space_id;
  report.path = outcome.path_text;
  report.source_space_name = space.source_space_name;
  report.created_at = space.created_at;
  if (space.staging_note)
    report.warnings.push_back(fmt::format(
        "⚠ 空间已经恢复好了,只是暂存目录里那个名字没清掉:{}(库本体无损,下次启动会再清一次)", *space.staging_note));
  app::MountOutcome mounted = mount_restored(spaces, app.handle, space.space_id, space.path);
  if (mounted.kind == app::MountOutcome::Kind::Mounted) {
    announce_new_space(app.shell, space.space_id);
    report.integrated = true;
  } else {
    report.warnings.push_back(mount_warning(mounted, outcome.path_text));
  }
  co_return report;
}

void set_restore_mount_for_tests(MountSpace mount) {
  std::lock_guard lock(mount_mutex);
  mount_for_tests = std::move(mount);
}

}  // namespace qv::commands
