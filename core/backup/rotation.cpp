/*
 * Enters a finished backup in its space's ledger, then walks the entries from newest to oldest and
 * decides which stay, which files are deleted and which are handed to the user. verify_and_rotate
 * drives the pass: check_owned_file gives the verdict on a file, delete_owned removes a surplus
 * one, and record_released carries the outcome from the report into the AutoFile. The new entry is
 * added before its file is verified, so a pass stopped by that verification still leaves it
 * recorded, with its sequence number used up.
 */
#include "backup/rotation.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "backup/reader.h"
#include "base/error.h"
#include "base/platform/files.h"
#include "base/util/text.h"
#include "spaces/spaces.h"

namespace qv::backup::automatic {
namespace {

namespace fs = std::filesystem;

RotationReport stopped(std::string text) {
  RotationReport report;
  report.problem = std::move(text);
  return report;
}

// Reads back the hex text the ledger stores: 32 digits give the 16 bytes of a salt. Other lengths
// and non-hex text give nothing, and the caller then releases the file without examining it.
std::optional<Salt> parse_salt(const std::string& text) {
  if (text.size() != 32) return std::nullopt;
  auto bytes = util::parse_hex(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  Salt salt{};
  std::copy(bytes->begin(), bytes->end(), salt.begin());
  return salt;
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  return platform::files().exists(path, error) && !error;
}

// Deletes a recorded file whose identity holds still across two reads. Appends to the report.
// Returns whether the entry leaves the ledger.
bool delete_owned(const fs::path& path, RotationReport& report) {
  std::string text = platform::shown(path);
  spaces::FileIdentity first, second;
  try {
    first = spaces::file_identity(path);
    second = spaces::file_identity(path);
  } catch (const Error& e) {
    report.retry.emplace_back(text, e.what());
    return false;
  }
  if (!(first == second)) {
    report.retry.emplace_back(text, "正要删的时候这个文件被换掉了 —— 没有删它");
    return false;
  }
  std::error_code error = platform::files().remove(path);
  if (!error) {
    report.deleted.push_back(text);
    return true;
  }
  // A file that is already gone needs no retry, so its entry leaves the ledger, but it is not
  // listed as deleted because this pass did not delete it.
  if (error == std::errc::no_such_file_or_directory) return true;
  report.retry.emplace_back(text, fmt::format("删不掉:{}", error.message()));
  return false;
}

void record_released(AutoFile& file, const RotationReport& report) {
  std::erase_if(file.released, [](const Released& r) { return !path_exists(fs::path(r.dir) / r.file); });
  for (const auto& [path, why] : report.released) {
    std::optional<Released> record = released_from_path(path, why);
    if (!record) continue;
    // A file released before keeps its first record and reason; the same file and directory are
    // not entered twice.
    bool known = std::any_of(file.released.begin(), file.released.end(),
                             [&](const Released& r) { return r.file == record->file && r.dir == record->dir; });
    if (!known) file.released.push_back(std::move(*record));
  }
  // New records go to the end, so the front holds the oldest: two over the cap drops the first
  // two.
  if (file.released.size() > kMaxReleased)
    file.released.erase(file.released.begin(), file.released.end() - static_cast<std::ptrdiff_t>(kMaxReleased));
  // Unlike the released records, which accumulate, the retry list describes the latest completed
  // pass only.
  file.last_retry.clear();
  for (const auto& [path, why] : report.retry)
    if (auto record = released_from_path(path, why)) file.last_retry.push_back(std::move(*record));
}

}  // namespace

// The verdict decides the entry's fate in the caller: Gone drops it, NotMine releases the file for
// good, Unreadable keeps it for a later pass, and only Same lets the file be counted or deleted.
// An I/O error must therefore stay apart from the other verification failures, or a passing read
// error would end the file's management.
OwnedCheck check_owned_file(const fs::path& path, const std::string& space_id, const Salt& salt,
                            const BackupKey& key) {
  VerifiedBackup verified;
  try {
    verified = verify_backup(path, key);
  } catch (const VerifyError& e) {
    if (e.kind() == VerifyError::Kind::Gone) return {OwnedCheck::Kind::Gone, {}};
    if (e.kind() == VerifyError::Kind::Io) return {OwnedCheck::Kind::Unreadable, e.detail()};
    return {OwnedCheck::Kind::NotMine, e.text()};
  }
  if (verified.trailer.space_id != space_id)
    return {OwnedCheck::Kind::NotMine, fmt::format("它里面记的空间是 {},不是 {}", verified.trailer.space_id, space_id)};
  // Another backup of the same space under the same key passes everything above; the salt tells it
  // from the recorded one.
  if (verified.salt != salt)
    return {OwnedCheck::Kind::NotMine, "这个名字底下已经不是我备出来的那一份了(文件身份变了)——不再自动管它"};
  return {OwnedCheck::Kind::Same, {}};
}

RotationReport verify_and_rotate(AutoFile& file, const std::string& space_id, const fs::path& new_file,
                                 const Salt& salt, const BackupKey& key) {
  if (!new_file.has_parent_path()) return stopped("备份产物没有父目录,这一轮不清理任何东西");
  std::error_code error;
  // The canonical form is what the ledger stores and compares, so one directory reached through
  // different links still counts as the same folder.
  fs::path folder = fs::canonical(new_file.parent_path(), error);
  if (error) return stopped(fmt::format("认不出备份目录的真实位置({}),这一轮不清理任何东西", error.message()));
  std::string folder_text = platform::shown(folder);
  std::string name = new_file.filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) return stopped("备份产物的文件名不是合法 UTF-8,这一轮不清理任何东西");
  // At the maximum the increment below would wrap to 0, and later backups would then sort as the
  // oldest.
  if (file.next_seq == std::numeric_limits<uint64_t>::max()) return stopped("产出序号溢出了,这一轮不清理任何东西");
  uint64_t seq = file.next_seq++;
  std::vector<LedgerEntry>& list = file.ledger[space_id];
  list.push_back({name, folder_text, util::hex_lower(salt), seq});

  OwnedCheck fresh = check_owned_file(new_file, space_id, salt, key);
  if (fresh.kind != OwnedCheck::Kind::Same) {
    std::string reason = fresh.kind == OwnedCheck::Kind::Gone ? "刚备好的那份文件已经不在了"
                                                               : fmt::format("刚备好的那份文件复验没过:{}", fresh.text);
    return stopped(fmt::format("{} —— 这一轮一个旧备份都没清理", reason));
  }

  RotationReport report;
  // Taken out only after the last early return, so a stopped pass leaves the ledger list whole.
  std::vector<LedgerEntry> entries = std::move(list);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.seq > b.seq; });
  std::vector<LedgerEntry> staying;
  uint32_t kept = 1;  // the new file is the first one kept
  for (LedgerEntry& entry : entries) {
    if (entry.seq == seq) {
      staying.push_back(std::move(entry));
      continue;
    }
    if (entry.dir != folder_text) {
      report.released.emplace_back(platform::shown(fs::path(entry.dir) / entry.file), "备份落点改过了,旧目录里的这份从此归你自己管");
      continue;
    }
    fs::path path = folder / entry.file;
    std::string text = platform::shown(path);
    std::optional<Salt> recorded = parse_salt(entry.salt);
    if (!recorded) {
      report.released.emplace_back(text, "账里的指纹读不出来");
      continue;
    }
    OwnedCheck check = check_owned_file(path, space_id, *recorded, key);
    switch (check.kind) {
      case OwnedCheck::Kind::Gone: continue;
      case OwnedCheck::Kind::NotMine: report.released.emplace_back(text, check.text); continue;
      case OwnedCheck::Kind::Unreadable:
        report.retry.emplace_back(text, check.text);
        staying.push_back(std::move(entry));
        continue;
      case OwnedCheck::Kind::Same: break;
    }
    // With keep at 3, the new file and the next two that verify stay, and the fourth is deleted.
    // Gone, released and unreadable files never reach this count, so they take no place from a
    // good backup. A keep of 0 or 1 leaves just the new file.
    if (kept < file.keep) {
      ++kept;
      staying.push_back(std::move(entry));
      continue;
    }
    if (!delete_owned(path, report)) staying.push_back(std::move(entry));
  }
  std::stable_sort(staying.begin(), staying.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  file.ledger[space_id] = std::move(staying);
  record_released(file, report);
  return report;
}

}  // namespace qv::backup::automatic
