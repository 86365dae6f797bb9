/*
 * Deletes leftover files from one folder and turns the outcome into text. sweep_boot_snapshots
 * lists the folder, removes the entries whose names match, and gathers every result in one
 * BootSweepReport, whose kind is settled from the failure counters at the end. boot_sweep_report
 * works from that report alone and does not touch the disk. Listing and deletion errors are
 * recorded as values, so one file that cannot be removed does not stop the others.
 */
#include "sync/boot/boot_sweep.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

#include "base/platform/files.h"

namespace qv::sync::transport {

namespace {

bool is_leftover(std::string_view name) {
  return name.starts_with("boot-snapshot-") || name.starts_with("boot-recv-");
}

void remove_leftover(BootSweepReport& report, const std::filesystem::path& path) {
  const std::error_code ec = platform::files().remove(path);
  if (!ec) {
    ++report.removed;
  } else if (ec != std::errc::no_such_file_or_directory) {
    // The list is capped but the total is not: with 10 failures, failures holds 8 and unlisted is
    // 2, and the report text adds them back to 10.
    if (report.failures.size() < BootSweepReport::kListedFailures) {
      report.failures.push_back({path, fmt::format("删不掉:{}", ec.message())});
    } else {
      ++report.unlisted;
    }
  }
}

}  // namespace

BootSweepReport sweep_boot_snapshots(const std::filesystem::path& boot_dir) {
  BootSweepReport report;
  platform::DirListing listing = platform::files().list_dir(boot_dir);
  if (listing.failure == platform::DirListing::Failure::Open) {
    report.kind = BootSweepReport::Kind::ListFailed;
    report.folder = boot_dir;
    report.list_text = fmt::format("读目录失败:{}", listing.error.message());
    return report;
  }
  // Names obtained before a read error are still swept, so a partial listing removes what it can.
  for (const std::string& name : listing.names) {
    if (is_leftover(name)) remove_leftover(report, boot_dir / name);
  }
  // An entry that could not be read ends the listing: its name, and so whether it was a
  // leftover, is unknown, and so is what came after it.
  if (listing.failure == platform::DirListing::Failure::Read) {
    report.unreadable = 1;
    report.first_unreadable = listing.error;
  }
  // removed plays no part here: a sweep that deleted ten files without trouble stays Clean.
  if (!report.failures.empty() || report.unlisted > 0 || report.unreadable > 0)
    report.kind = BootSweepReport::Kind::Unclean;
  return report;
}

void append_detail_lines(std::string& text, const std::vector<BootSweepFailure>& entries) {
  for (const BootSweepFailure& entry : entries)
    fmt::format_to(std::back_inserter(text), "\n  {} —— {}", entry.path.string(), entry.text);
}

std::string boot_sweep_report(const BootSweepReport& report) {
  switch (report.kind) {
    case BootSweepReport::Kind::Clean:
      return fmt::format("引导快照残留已清干净(这趟删了 {} 个)", report.removed);
    case BootSweepReport::Kind::ListFailed:
      return fmt::format("引导快照目录没扫成,盘上有没有明文残留未知:{} —— {}", report.folder.string(), report.list_text);
    case BootSweepReport::Kind::Unclean:
      break;
  }
  std::string text = fmt::format("引导快照清扫没做干净(这趟删了 {} 个)", report.removed);
  if (!report.failures.empty() || report.unlisted > 0) {
    fmt::format_to(std::back_inserter(text),
                   ":{} 项删不掉 —— 它们可能是**明文数据库的完整或半截残留**,建议手工删除。",
                   report.failures.size() + report.unlisted);
    append_detail_lines(text, report.failures);
    if (report.unlisted > 0) fmt::format_to(std::back_inserter(text), "\n  (另有 {} 项未列出)", report.unlisted);
  }
  // Independent of the deletion failures, so this sentence can follow the opening text directly.
  if (report.unreadable > 0)
    fmt::format_to(std::back_inserter(text),
                   "。另有 {} 个目录项读不出(首个原因:{})⇒ 这一趟没扫全,不知道还有没有残留;⛔ 读不出的项拿不到文件名,别去动这个目录本身。",
                   report.unreadable, report.first_unreadable.message());
  return text;
}

}  // namespace qv::sync::transport
