// The start-up sweep of the ".boot" folder: every "boot-snapshot-" and "boot-recv-" file there is
// a plain copy of a space database that an interrupted transfer left behind. Setup removes them
// before any space opens and warns about what it could not remove; the sweep itself never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qv::sync::transport {

struct BootSweepFailure {
  std::filesystem::path path;  // the entry's full path
  std::string text;            // "删不掉:{}"
};

struct BootSweepReport {
  enum class Kind { Clean, ListFailed, Unclean };
  Kind kind = Kind::Clean;
  uint64_t removed = 0;
  // ListFailed: the folder and "读目录失败:{}"; nothing was deleted.
  std::filesystem::path folder;
  std::string list_text;
  // Unclean: at most 8 failures kept in the order met, the rest counted.
  std::vector<BootSweepFailure> failures;
  uint64_t unlisted = 0;
  uint64_t unreadable = 0;            // directory entries that could not be read
  std::error_code first_unreadable;  // the error of the first of them

  static constexpr size_t kListedFailures = 8;
  bool clean() const { return kind == Kind::Clean; }
};

// Deletes the leftovers in boot_dir. A file that vanished meanwhile is passed over uncounted;
// entries of any other name are left alone. Runs on the setup thread before any space starts.
BootSweepReport sweep_boot_snapshots(const std::filesystem::path& boot_dir);

// The report's text; setup writes it as "WARN {}\n" to standard error when the sweep is not clean.
std::string boot_sweep_report(const BootSweepReport& report);

// For each (path, error) entry in order: a line break, two spaces, the path, " —— " and the
// error's text, appended to text; an empty list appends nothing.
void append_detail_lines(std::string& text, const std::vector<BootSweepFailure>& entries);

}  // namespace qv::sync::transport
