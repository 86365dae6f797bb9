// The backup commands: the settings page's synchronous ones (status, the code ceremony, the folder,
// the automatic schedule) and the two long ones (a run of every space, a fresh sweep of the staging
// area), all over the application's BackupCoordinator.
//
// Each body calls the coordinator operation of its command and answers its record; a BackupError
// reaches the page as its text, unchanged (the frame answers qv::Error's text). The bodies keep no
// state and take no lock of their own: the coordinator takes its mutex for each operation. The
// backup code passes through backup_begin_setup and backup_confirm_setup only as a value; nothing
// here logs it or keeps it.
//
// The long ones move the coordinator's work (files, encryption, SQLite) to the runtime's blocking
// pool; a job that ends in a panic there answers "备份任务没跑起来:{}" / "清扫任务没跑起来:{}" /
// "验证任务没跑起来:{}" / "恢复任务没跑起来:{}".
//
// "backup_restore" holds the lifecycle lock of the spaces state and the supervisor's
// configuration-transition flag from before the restore until after the new space is mounted and
// announced; the flag is cleared before the lock is released, on every path. The typed code goes
// to the coordinator as a value and nowhere else (the command is secret: its trace omits arguments).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/rt/fwd.h"
#include "commands/records.h"

namespace qv::commands {

// The registered coordinator. Setup registers it before any page can call: its absence is a panic.
backup::BackupCoordinator& backup_coordinator(app::App& app);

BackupStatusView backup_status(app::App& app);
// An absent, empty or white-space-only dir means the default folder; any other dir goes on untrimmed.
std::string backup_begin_setup(app::App& app, const std::optional<std::string>& dir);
void backup_confirm_setup(app::App& app, const std::string& code);
void backup_cancel_setup(app::App& app);
// The status after the change, so `dir` shows the new folder.
BackupStatusView backup_set_dir(app::App& app, const std::string& dir);
// Creates the status's folder (with its parents) and hands its file URI to the system's opener.
// Refusal "打不开 {folder}:{why}".
void backup_open_dir(app::App& app);
AutoBackupStatusView backup_set_auto(app::App& app, bool enabled);
AutoBackupStatusView backup_reset_auto(app::App& app);
AutoBackupStatusView backup_auto_status(app::App& app);

// The blocking work of the two long commands (any thread but a runtime runner).
BackupRunReport backup_run_blocking(app::App& app);
BackupStatusView backup_retry_cleanup_blocking(app::App& app);

rt::Awaitable<BackupRunReport> backup_run(app::App& app);
rt::Awaitable<BackupStatusView> backup_retry_cleanup(app::App& app);

// The folder's backup files, newest first.
std::vector<BackupFileView> backup_list(app::App& app);

BackupManifestView backup_verify_blocking(app::App& app, const std::string& path);
backup::RestoreOutcome backup_restore_blocking(app::App& app, const std::string& file, const std::string& code);

rt::Awaitable<BackupManifestView> backup_verify(app::App& app, std::string path);
// Restores, mounts the new space and announces it with "space-name-changed" to "notebook" then
// "capture". A restored file whose mount fails is still answered, `integrated` false, with a warning.
rt::Awaitable<RestoreReport> backup_restore(app::App& app, app::AppSpaces& spaces, std::string file,
                                            std::string code);

// Test-only: replaces app::mount_space in backup_restore (empty: the real one), so a test can make
// the mount of the restored space fail.
using MountSpace = std::function<app::MountOutcome(app::AppSpaces&, const app::AppHandle&, const std::string&,
                                                   const std::filesystem::path&)>;
void set_restore_mount_for_tests(MountSpace mount);

// "file://" and the absolute path, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace qv::commands
