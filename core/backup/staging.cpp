/*
 * Names, deletes and sweeps the plaintext database copies in the staging directory.
 * staging_db_path hands out a PlaintextSnapshot that owns a path before any file exists there; the
 * owner ends it with remove_plaintext_snapshot, which reports failures, and otherwise the
 * destructor deletes quietly. sweep_staging works from the directory listing instead and removes
 * copies that no live object owns. It cannot tell a leftover from a copy in use, so it must not
 * run while a backup or restore is staging.
 */
#include "backup/staging.h"

#include <fmt/format.h>

#include <system_error>

#include "base/platform/files.h"
#include "base/util/text.h"
#include "base/util/ulid.h"
#include "spaces/spaces.h"

namespace qv::backup::engine {
namespace {

constexpr std::string_view kCompanions[] = {"-journal", "-wal", "-shm"};
constexpr std::string_view kSnapshotSuffix = ".sqlite3";

bool is_missing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

void remove_quietly(const Path& db_path) {
  for (const Path& file : snapshot_files(db_path)) (void)platform::files().remove(file);
}

}  // namespace

// Without marking the source as removed, its destructor would also try to delete files that now
// belong to the new object.
PlaintextSnapshot::PlaintextSnapshot(PlaintextSnapshot&& other) noexcept
    : path_(std::move(other.path_)), removed_(other.removed_) {
  other.removed_ = true;  // the moved-from shell owns nothing
}

// The last resort on paths that never called remove_plaintext_snapshot, or where it failed; a
// destructor has no way to report, so errors are dropped.
PlaintextSnapshot::~PlaintextSnapshot() {
  if (!removed_) remove_quietly(path_);
}

std::vector<Path> snapshot_files(const Path& db_path) {
  std::vector<Path> files{db_path};
  for (std::string_view suffix : kCompanions) files.emplace_back(db_path.native() + std::string(suffix));
  return files;
}

SnapshotOrText staging_db_path(const Path& staging_dir) {
  if (std::error_code error = platform::files().create_dirs(staging_dir))
    return {std::nullopt, fmt::format("建备份暂存目录失败 {}:{}", platform::shown(staging_dir), error.message())};
  // Checked after the creation, so an existing entry at that path is examined too.
  if (auto text = stat_staging_dir(staging_dir)) return {std::nullopt, *text};
  return {PlaintextSnapshot(staging_dir / (ulid::mint() + std::string(kSnapshotSuffix))), {}};
}

std::optional<std::string> stat_staging_dir(const Path& staging_dir) {
  std::error_code error;
  // symlink_status does not follow a link, so a link to a directory is refused instead of leading
  // the plaintext elsewhere.
  auto status = std::filesystem::symlink_status(staging_dir, error);
  if (error) return fmt::format("看不到备份暂存目录 {}:{}", platform::shown(staging_dir), error.message());
  if (status.type() != std::filesystem::file_type::directory)
    return fmt::format("{} 不是一个真实目录(symlink / 别的东西?)——不跟着走,这里要放的是明文整库副本", platform::shown(staging_dir));
  return std::nullopt;
}

// Tries every file even after one fails, so the text names all that remain. Files already missing
// count as removed, since the companions often do not exist. After a failure the snapshot is still
// unmarked, and its destructor tries once more.
std::optional<std::string> remove_plaintext_snapshot(PlaintextSnapshot& snapshot) {
  std::vector<std::string> failures;
  for (const Path& file : snapshot_files(snapshot.path())) {
    std::error_code error = platform::files().remove(file);
    if (error && !is_missing(error)) failures.push_back(fmt::format("{} —— {}", platform::shown(file), error.message()));
  }
  if (failures.empty()) {
    snapshot.mark_removed();
    return std::nullopt;
  }
  return fmt::format("明文临时快照删不掉({} 处),盘上留着**明文数据库副本**:{}", failures.size(),
                     fmt::join(failures, ";"));
}

// Takes off at most one companion suffix, then ".sqlite3", and requires a canonical ULID as the
// rest: "{ULID}.sqlite3-wal" passes, while "{ULID}-wal" and "{ULID}.sqlite3-wal-shm" do not.
bool is_snapshot_name(const std::string& name) {
  if (!util::is_valid_utf8(name)) return false;
  std::string_view stem = name;
  for (std::string_view suffix : kCompanions) {
    if (stem.ends_with(suffix)) {
      stem.remove_suffix(suffix.size());
      break;
    }
  }
  if (!stem.ends_with(kSnapshotSuffix)) return false;
  stem.remove_suffix(kSnapshotSuffix.size());
  return spaces::is_canonical_ulid(stem);
}

StagingSweep sweep_staging(const Path& staging_dir) {
  StagingSweep sweep;
  std::error_code error;
  (void)std::filesystem::symlink_status(staging_dir, error);
  // A directory that does not exist holds no copies, so this is not reported as a problem.
  if (error && is_missing(error)) return sweep;
  if (auto text = stat_staging_dir(staging_dir)) {
    sweep.clean = false;
    sweep.undeletable.emplace_back(staging_dir, *text);
    return sweep;
  }
  platform::DirListing listing = platform::files().list_dir(staging_dir);
  if (listing.failure == platform::DirListing::Failure::Open) {
    sweep.clean = false;
    sweep.undeletable.emplace_back(staging_dir, fmt::format("读目录失败:{}", listing.error.message()));
    return sweep;
  }
  for (const std::string& name : listing.names) {
    Path entry = staging_dir / name;
    std::error_code type_error;
    bool regular = std::filesystem::symlink_status(entry, type_error).type() == std::filesystem::file_type::regular;
    if (type_error && is_missing(type_error)) continue;  // gone since the listing
    // Both tests must pass before anything is deleted; a link or directory bearing a snapshot's
    // name is reported and left alone.
    if (!is_snapshot_name(name) || !regular) {
      sweep.unrecognised.push_back(entry);
      continue;
    }
    std::error_code removed = platform::files().remove(entry);
    if (!removed)
      ++sweep.cleaned;
    else if (!is_missing(removed))
      sweep.undeletable.emplace_back(entry, removed.message());
  }
  // The names listed before the read error were still swept, but the rest are unknown, so this
  // entry keeps the sweep from counting as clean.
  if (listing.failure == platform::DirListing::Failure::Read)
    sweep.undeletable.emplace_back(staging_dir, fmt::format("读目录项失败:{}", listing.error.message()));
  sweep.clean = sweep.unrecognised.empty() && sweep.undeletable.empty();
  // The count survives only beside leftovers: three deleted and none left gives 0, three deleted
  // and one refused gives 3.
  if (sweep.clean) sweep.cleaned = 0;
  return sweep;
}

void append_undeletable_lines(std::string& out, const std::vector<std::pair<Path, std::string>>& entries) {
  for (const auto& [path, text] : entries) out += fmt::format("\n  删不掉:{} —— {}", platform::shown(path), text);
}

void append_unrecognised_lines(std::string& out, const std::vector<Path>& entries) {
  for (const Path& path : entries) out += fmt::format("\n  不认识:{}", platform::shown(path));
}

std::string sweep_report(const StagingSweep& sweep) {
  if (sweep.clean) return "备份暂存区干净";
  std::string out = fmt::format("备份暂存区没清干净(已清 {} 个):{} 个删不掉、{} 个不认识。⛔ 这些是**明文**数据库副本,清干净之前不再产生新备份。",
                                sweep.cleaned, sweep.undeletable.size(), sweep.unrecognised.size());
  append_undeletable_lines(out, sweep.undeletable);
  append_unrecognised_lines(out, sweep.unrecognised);
  return out;
}

}  // namespace qv::backup::engine
