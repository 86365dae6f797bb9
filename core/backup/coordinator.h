// The backup coordinator: backup settings, setup, runs, staging and the automatic schedule.
//
// Seam: this header holds so far only the backup settings file and the backup key
// (coordinator_settings.cpp); the coordinator object with its paths, run slot, setup, runs and
// schedule is built later on top of them.
//
// `.backup.json` stores the backup folder and the 32-byte backup key, the key sealed by the per-user
// secret protection (platform/protect.h) and written as padded Base64 in `key_protected`; only this
// user on this machine can unseal it, so a copied file loads as Corrupt. The file is written only
// here:
//
//   {
//     "key_protected": "…",
//     "dir": "/home/u/备份"
//   }
//
// (two-space indentation, no newline after the closing brace). A clear `key_hex` member (64 hex
// digits) is accepted when reading and is resealed into `key_protected` when the folder changes.
//
// The setup state is read from the disk on every call; nothing is cached. A save goes through a
// temporary ".backup.json.tmp-{ULID}" beside the file; when the file is absent and such a temporary
// is there, a save was interrupted, and setting up again would mint a second key and make every
// existing backup unreadable: the load reports HalfWritten instead of NotSetUp, and nothing here
// deletes the temporary.
//
// The operations hold no lock of their own; the coordinator runs them under its mutex.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format.h"
#include "base/error.h"

namespace qv::backup {

// The loaded settings.
struct BackupSettings {
  std::filesystem::path dir;  // exactly as stored, not trimmed
  BackupKey key{};
};

// Why loading or saving the settings failed. what() is the display text callers show.
class SettingsProblem : public Error {
 public:
  enum class Kind { NotSetUp, HalfWritten, Corrupt, Io };

  static SettingsProblem not_set_up();
  // The leftover temporaries, in ascending path order.
  static SettingsProblem half_written(std::vector<std::filesystem::path> paths);
  static SettingsProblem corrupt(std::string detail);
  static SettingsProblem io(std::string detail);

  Kind kind() const { return kind_; }
  // The carried text of Corrupt and Io; empty otherwise.
  const std::string& detail() const { return detail_; }
  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  std::string text() const { return what(); }

 private:
  SettingsProblem(Kind kind, std::string detail, std::vector<std::filesystem::path> paths);
  Kind kind_;
  std::string detail_;
  std::vector<std::filesystem::path> paths_;
};

// The prefix of the settings file's temporaries, whatever the file's own name (test mode too).
inline constexpr std::string_view kSettingsTempPrefix = ".backup.json.tmp-";

namespace coordinator {

// What save_settings writes: the key member (the sealed form, or the clear form carried over from a
// hand-made file) and the folder text.
struct SettingsRecord {
  enum class KeyMember { Protected, Hex };
  KeyMember key_member = KeyMember::Protected;
  std::string key_text;  // Base64 of the sealed key, or 64 hex digits
  std::string dir;
};

// Reads the settings. Throws SettingsProblem: NotSetUp when the file and its directory are absent
// or the file is absent with no temporary beside it, HalfWritten when temporaries are there,
// Corrupt for content that is not acceptable (the key is checked before the folder), Io for a
// failing read. Never creates or removes anything.
BackupSettings load_settings(const std::filesystem::path& settings_path);

// Replaces the file atomically (creating its directory). Throws SettingsProblem Io.
void save_settings(const std::filesystem::path& settings_path, const SettingsRecord& record);

// The file's text for a record, as save_settings writes it.
std::string settings_text(const SettingsRecord& record);

// Seals the new key and saves it with the folder. Only NotSetUp goes on: an existing setup is
// refused as Corrupt "已经设置过备份了,不能重复生成钥" and the file is not touched; HalfWritten,
// Corrupt and Io are passed on. Returns the key. Throws SettingsProblem.
BackupKey store_new_key(const std::filesystem::path& settings_path, const std::filesystem::path& backup_dir,
                        const BackupKey& key);

// Replaces the folder, keeping the key member (a valid clear key_hex is resealed into
// key_protected). A missing file is Io "读备份设置失败:…", not NotSetUp. REQUIRES: the folder was
// validated by the caller. Throws SettingsProblem.
void save_new_dir(const std::filesystem::path& settings_path, const std::filesystem::path& backup_dir);

// The path as UTF-8 text; Io "备份目录路径不是合法 UTF-8" when it is not valid UTF-8.
std::string dir_text(const std::filesystem::path& path);

}  // namespace coordinator
}  // namespace qv::backup
