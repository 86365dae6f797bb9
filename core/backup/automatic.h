// The automatic backup's settings file, `.backup-auto.json`: whether automatic backup is on, how
// often it runs, how many of its own files it keeps per space, the ledger of the backup files it
// made and still manages, the files it handed back to the user, the files the last rotation will
// try again, and the outcome of the last run.
//
// The file holds no key material, so a file that cannot be used stops only the automatic backup
// (the problem texts say so, and that the file may be reset). Every call reads or writes the disk;
// nothing is cached.
//
// Reading is strict: members in any order, but a member that is not one of the record's own and a
// member given twice are refused at every level, except the space ids that key `ledger`, where a
// later list replaces an earlier one; null only for the two optional texts; numbers only as plain
// integers within the field's range; no byte-order mark. Writing: ordered_json at indent 2, members
// in struct order, `ledger` keys in byte order, no newline after the closing brace.
//
// A save goes through a temporary ".backup-auto.json.tmp-{ULID}" beside the file, and a load deletes
// every leftover temporary of that prefix. So loads and saves of one file must never overlap (a load
// would delete a save's temporary before its rename): the coordinator's lock keeps them apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/util/timefmt.h"

namespace qv::backup {

// One backup file made by an automatic run.
struct LedgerEntry {
  std::string file;  // bare file name
  std::string dir;   // the folder that holds it, as text
  std::string salt;  // the file's header salt as 32 hex digits (written in lower case)
  uint64_t seq = 0;  // production number: later files have higher numbers; unique within a space
  bool operator==(const LedgerEntry&) const = default;
};

// A file no longer managed, or waiting for another try, with the rotation's reason.
struct Released {
  std::string file;
  std::string dir;
  std::string why;
  bool operator==(const Released&) const = default;
};

struct AutoFile {
  bool enabled = false;
  uint32_t every_minutes = 1440;  // at least 1
  uint32_t keep = 3;              // at least 2
  uint64_t next_seq = 0;          // every seq in the ledger is below it
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_result;
  std::map<std::string, std::vector<LedgerEntry>> ledger;  // by space id, in byte order
  std::vector<Released> released;                          // oldest first, at most 50
  std::vector<Released> last_retry;                        // replaced by every rotation
  bool operator==(const AutoFile&) const = default;
};

inline constexpr std::string_view kAutoTempPrefix = ".backup-auto.json.tmp-";
inline constexpr size_t kMaxReleased = 50;
inline constexpr uint32_t kMinKeep = 2;

// Why a load or save failed. what() is the display text callers show.
class AutoFileProblem : public Error {
 public:
  enum class Kind {
    Corrupt,  // not acceptable JSON for AutoFile
    Invalid,  // acceptable JSON whose values break a rule
    Io,       // a read or write failure
  };
  static AutoFileProblem corrupt(std::string detail) { return AutoFileProblem(Kind::Corrupt, std::move(detail)); }
  static AutoFileProblem invalid(std::string detail) { return AutoFileProblem(Kind::Invalid, std::move(detail)); }
  static AutoFileProblem io(std::string detail) { return AutoFileProblem(Kind::Io, std::move(detail)); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string text() const { return what(); }

 private:
  AutoFileProblem(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

namespace automatic {

// Deletes leftover temporaries beside the file (failures ignored), then reads it: the default
// record when it does not exist. Never writes the settings file. Throws AutoFileProblem: Io for a
// failing read or content that is not UTF-8, Corrupt "JSON 不合法或有不认识的字段:…", Invalid
// with the first broken rule.
AutoFile load_auto_file(const std::filesystem::path& settings_path);

// The file's text as a record, by the reading rules above, with the value rules checked. Throws
// AutoFileProblem as load_auto_file does (Io only for a text that is not UTF-8).
AutoFile parse_auto_file(std::string_view text);

// Replaces the file atomically (creating its directory). Throws AutoFileProblem Io.
void save_auto_file(const std::filesystem::path& settings_path, const AutoFile& record);

// The file's text for a record, as save_auto_file writes it.
std::string auto_file_text(const AutoFile& record);

// Not empty, neither "." nor "..", no "/" or "\", and its own final path component (no drive letter
// and colon in front, as in "C:x").
bool is_bare_file_name(std::string_view name);

// "quorvel-{first 8 characters of space_id}-{YYYYMMDDTHHMMSSZ}-{ULID}.qvbak" (the stamp's digits are
// not checked as a date).
bool follows_naming_rule(std::string_view file, std::string_view space_id);

// The Released record of a full path: file its final component (valid UTF-8), dir the text of its
// parent folder. Absent for a path without either, or with a final component that is not UTF-8.
std::optional<Released> released_from_path(const std::filesystem::path& path, std::string why);

// Whether an automatic run is due: no last success, a last success later than now (the clock was
// set back), or at least every_minutes minutes since it (exactly equal is due). Compared in whole
// seconds plus nanoseconds, so the largest every_minutes does not overflow.
bool is_due(timefmt::Instant now, const std::optional<timefmt::Instant>& last_success, uint32_t every_minutes);

// The wall-clock time in UTC as RFC 3339 ("2025-01-01T00:00:00Z", "…00.5Z"); empty outside the
// years 0 to 9999.
std::string now_text();

}  // namespace automatic
}  // namespace qv::backup
