// The coordinator's operations on existing backup files: listing the folder, verifying one file with
// the stored key, and restoring one as a new space with a typed backup code.
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "backup/backup_code.h"
#include "backup/coordinator.h"
#include "base/platform/files.h"
#include "base/util/text.h"

namespace qv::backup {
namespace {

using Path = std::filesystem::path;

// The text trimmed of white space when it is valid UTF-8; otherwise as it is.
std::string_view trimmed(const std::string& text) {
  return util::is_valid_utf8(text) ? util::trim_white_space(text) : std::string_view(text);
}

// The canonical form of the path (symbolic links resolved), or the path itself when that fails.
Path canonical_or_same(const Path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return Path(resolved);
}

// Whole milliseconds since 1970 (truncated), none before 1970.
std::optional<uint64_t> modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

// A path that names something other than a regular file (a FIFO, a device, a folder), judged
// without opening it: opening a FIFO for reading blocks until a writer comes, on a pool thread that
// holds the run slot. A path that does not exist passes, for the open to report.
bool names_a_non_regular_file(const Path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool newer_first(const BackupFileView& a, const BackupFileView& b) {
  if (a.modified_ms.has_value() != b.modified_ms.has_value()) return a.modified_ms.has_value();
  if (a.modified_ms && *a.modified_ms != *b.modified_ms) return *a.modified_ms > *b.modified_ms;
  return a.file_name < b.file_name;  // std::string compares bytes as unsigned char
}

}  // namespace

namespace coordinator {

std::string restore_error_text(const restore::RestoreError& error) {
  if (error.kind() == restore::RestoreError::Kind::WrongKey)
    return "这份备份不是你输入的这个备份码的:码抄错了,或者选错了文件";
  return error.message();
}

bool is_backup_file_name(std::string_view name) { return name.size() > 6 && name.ends_with(".qvbak"); }

}  // namespace coordinator

BackupSettings BackupCoordinator::configured_settings() {
  try {
    return coordinator::load_settings(paths_.settings_file);
  } catch (const SettingsProblem& problem) {
    throw coordinator::settings_error(problem);
  }
}

std::vector<BackupFileView> BackupCoordinator::list_backups() {
  const BackupSettings settings = configured_settings();
  platform::DirListing listing = platform::files().list_dir(settings.dir);
  if (listing.failure == platform::DirListing::Failure::Open && listing.error == std::errc::no_such_file_or_directory)
    return {};
  if (listing.failure != platform::DirListing::Failure::None)
    throw BackupError::with_text(BackupError::Kind::Refused,
                                 fmt::format("读不了备份目录 {}:{}", platform::shown(settings.dir), listing.error.message()));
  std::vector<BackupFileView> files;
  for (const std::string& name : listing.names) {
    if (!coordinator::is_backup_file_name(name)) continue;
    const Path path = settings.dir / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;  // an unreadable entry is passed over
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    files.push_back({platform::shown(path), util::lossy_utf8(name), static_cast<uint64_t>(st.st_size), modified_ms(st)});
  }
  std::sort(files.begin(), files.end(), newer_first);
  return files;
}

BackupManifestView BackupCoordinator::verify_file(const std::string& text) {
  BackupSettings settings = configured_settings();
  const Path path(text);  // untrimmed
  // Only files directly inside the backup folder: the folder is checked before the name, and
  // neither check opens the file.
  if (canonical_or_same(path.parent_path()) != canonical_or_same(settings.dir))
    throw BackupError::with_text(BackupError::Kind::Refused,
                                 fmt::format("只能验备份目录({})里的文件", platform::shown(settings.dir)));
  if (!coordinator::is_backup_file_name(path.filename().native()))
    throw BackupError::with_text(BackupError::Kind::Refused, "这不是一个 .qvbak 文件");
  if (names_a_non_regular_file(path))
    throw BackupError::with_text(BackupError::Kind::Refused, "这不是一个普通文件(管道、设备或目录),不验");
  VerifiedBackup verified;
  try {
    verified = verify_backup(path, settings.key);
  } catch (const VerifyError& e) {
    sodium_memzero(settings.key.data(), settings.key.size());
    throw BackupError::with_text(BackupError::Kind::VerifyFailed, e.text());
  }
  sodium_memzero(settings.key.data(), settings.key.size());
  const Trailer& t = verified.trailer;
  return {t.space_id, t.space_name, t.created_at, t.app_version, t.plain_bytes};
}

RestoreOutcome BackupCoordinator::restore_file(const std::string& file, const std::string& code) {
  SlotGuard slot = take_slot(RunKind::Restore, BackupError::Kind::RestoreBusy);
  if (std::optional<std::string> blocked = block())
    throw BackupError::with_text(BackupError::Kind::Blocked, *blocked);
  if (!paths_.data_dir) throw BackupError::with_text(BackupError::Kind::Refused, "测试模式(KX_DB_PATH)不恢复空间");
  const std::string_view chosen = trimmed(file);
  if (chosen.empty()) throw BackupError::with_text(BackupError::Kind::Refused, "要恢复哪一份?先选一个 .qvbak 文件");
  if (names_a_non_regular_file(Path(chosen)))
    throw BackupError::with_text(BackupError::Kind::Refused, "这不是一个普通文件(管道、设备或目录),不恢复");
  BackupKey key{};
  try {
    key = decode_backup_code(trimmed(code));
  } catch (const BackupCodeError& e) {
    throw BackupError::with_text(BackupError::Kind::RestoreFailed, fmt::format("备份码不对(抄漏了一位?):{}", e.what()));
  }
  try {
    restore::RestoredSpace space = restore::restore_from_file(Path(chosen), key, paths_.staging_dir, *paths_.data_dir);
    sodium_memzero(key.data(), key.size());
    std::string path_text = platform::shown(space.path);
    return {std::move(space), std::move(path_text)};
  } catch (const restore::RestoreError& e) {
    sodium_memzero(key.data(), key.size());
    if (e.plaintext_left()) {
      std::lock_guard lock(mutex_);
      block_ = coordinator::stop_text(engine::StopReason::PlaintextLeft, *e.plaintext_left());
    }
    throw BackupError::with_text(BackupError::Kind::RestoreFailed, coordinator::restore_error_text(e));
  } catch (...) {
    sodium_memzero(key.data(), key.size());
    throw;
  }
}

}  // namespace qv::backup
