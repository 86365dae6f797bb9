// The staging area: the one directory where whole plaintext copies of space databases live, each
// only while one backup or restore needs it, under a PlaintextSnapshot that deletes it afterwards.
//
// A snapshot is "{ULID}.sqlite3" with its SQLite companions "-journal", "-wal" and "-shm", always
// handled in that order. The sweep deletes only regular files of exactly those names and reports
// everything else: whatever stays there may be a readable copy of the user's data. Nothing here
// deletes a directory, follows a symbolic link, or treats a missing file as a failed deletion.
//
// No lock of its own: every user holds the coordinator's run slot, so backups, restores and sweeps
// never overlap. File steps go through platform::files() so tests can make them fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::backup::engine {

using Path = std::filesystem::path;

// One plaintext copy in the staging area. Dropped while not removed, it deletes its four files and
// ignores every failure. Owned by one operation on one thread; movable, not copyable.
class PlaintextSnapshot {
 public:
  explicit PlaintextSnapshot(Path path) : path_(std::move(path)) {}
  PlaintextSnapshot(PlaintextSnapshot&& other) noexcept;
  PlaintextSnapshot& operator=(PlaintextSnapshot&&) = delete;
  PlaintextSnapshot(const PlaintextSnapshot&) = delete;
  ~PlaintextSnapshot();

  const Path& path() const { return path_; }
  bool removed() const { return removed_; }
  void mark_removed() { removed_ = true; }

 private:
  Path path_;
  bool removed_ = false;
};

// The database file and its three companions, in the order they are deleted.
std::vector<Path> snapshot_files(const Path& db_path);

// Creates the directory (mode 0700, with missing parents), checks it, and names a new snapshot in
// it. Creates no file. Returns the snapshot or the user text "建备份暂存目录失败 {}:{}" or that of
// stat_staging_dir.
struct SnapshotOrText {
  std::optional<PlaintextSnapshot> snapshot;
  std::string text;
};
SnapshotOrText staging_db_path(const Path& staging_dir);

// Nothing when the path is a real directory (not a link); otherwise "看不到备份暂存目录 {}:{}" or
// "{} 不是一个真实目录(symlink / 别的东西?)——不跟着走,这里要放的是明文整库副本".
std::optional<std::string> stat_staging_dir(const Path& staging_dir);

// Deletes the four files, trying every one. Success marks the snapshot removed; otherwise
// "明文临时快照删不掉({n} 处),盘上留着**明文数据库副本**:{path —— error;…}".
std::optional<std::string> remove_plaintext_snapshot(PlaintextSnapshot& snapshot);

struct StagingSweep {
  bool clean = true;
  std::vector<Path> unrecognised;                         // in listing order
  std::vector<std::pair<Path, std::string>> undeletable;  // in the order met
  uint64_t cleaned = 0;
};

// Whether a name is a snapshot's or one of its companions' (the file type is checked apart).
bool is_snapshot_name(const std::string& name);

// Deletes recognised snapshot files and reports everything else. Never fails as a whole; a missing
// directory is clean and is not created.
StagingSweep sweep_staging(const Path& staging_dir);

// "备份暂存区干净", or the Dirty text with one line per undeletable and per unrecognised entry.
std::string sweep_report(const StagingSweep& sweep);
void append_undeletable_lines(std::string& out, const std::vector<std::pair<Path, std::string>>& entries);
void append_unrecognised_lines(std::string& out, const std::vector<Path>& entries);

}  // namespace qv::backup::engine
