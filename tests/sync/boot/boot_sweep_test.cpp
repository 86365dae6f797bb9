/*
 * Checks how a sweep of a boot folder deletes leftover snapshot files and words its result. Each
 * fixture test fills a fresh temporary folder, runs the sweep, and compares both the report's
 * fields and the exact text built from it. Failures are injected by putting a FaultyFiles behind a
 * FilesOverride before the sweep runs, so no real permission or disk error is needed. The last
 * test calls the helper that appends detail lines directly.
 */
#include "sync/boot/boot_sweep.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/platform/files.h"
#include "util/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using sync::transport::BootSweepReport;

// The first placeholder takes the number removed, the second the number of undeletable files,
// listed or not. As this is a runtime string and not a constant expression, its users must wrap it
// in fmt::runtime.
const std::string kFailedHead = "引导快照清扫没做干净(这趟删了 {} 个):{} 项删不掉 —— 它们可能是**明文数据库的完整或半截残留**,建议手工删除。";

class BootSweepTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  fs::path boot = dir.path() / ".boot";
  void SetUp() override { fs::create_directories(boot); }
  fs::path put(const std::string& name) {
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the path is returned.
    std::ofstream(boot / name) << "plain";
    return boot / name;
  }
};

// Only the two prefixes go, whatever follows them (nothing too); other names stay uncounted.
TEST_F(BootSweepTest, OnlyLeftoversAreDeletedAndTheCleanTextCountsThem) {
  for (const char* name : {"boot-recv-01J0AAAAAAAAAAAAAAAAAAAAAA.sqlite3", "boot-snapshot-x", "boot-recv-",
                           "boot-snapshot-.sqlite3-journal"})
    put(name);
  // Near misses: the first two lack the hyphen that ends the prefix, and the last has the prefix
  // but not at the start of its name.
  const std::vector<fs::path> kept{put("boot-recv"), put("boot-snapshot.sqlite3"), put("notes.sqlite3"),
                                   put("xboot-recv-1")};
  const BootSweepReport report = sync::transport::sweep_boot_snapshots(boot);
  EXPECT_TRUE(report.clean());
  EXPECT_EQ(report.removed, 4u);
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  // Eight files were put and four removed, so exactly the four kept ones remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(boot), {}), 4);
  EXPECT_EQ(sync::transport::boot_sweep_report(report), "引导快照残留已清干净(这趟删了 4 个)");
  EXPECT_EQ(sync::transport::boot_sweep_report(sync::transport::sweep_boot_snapshots(boot)),
            "引导快照残留已清干净(这趟删了 0 个)");
}

// A file another process deleted between listing and removal is neither removed nor a failure.
TEST_F(BootSweepTest, AVanishedFileIsNotCounted) {
  const fs::path gone = put("boot-recv-gone");
  put("boot-recv-here");
  platform::FaultyFiles faulty;
  // Declared after faulty and so destroyed before it: the override never outlives the object it
  // refers to.
  platform::FilesOverride use(faulty);
  faulty.fail(platform::FileOp::Remove, std::errc::no_such_file_or_directory, 1, gone);
  const BootSweepReport report = sync::transport::sweep_boot_snapshots(boot);
  EXPECT_TRUE(report.clean());
  EXPECT_EQ(report.removed, 1u);
}

// Eight undeletable files are listed with their paths in the order met, the rest only counted.
TEST_F(BootSweepTest, UndeletableFilesAreListedUpToEightThenCounted) {
  for (int i = 0; i < 10; ++i) put(fmt::format("boot-snapshot-{}", i));
  put("boot-recv-ok");
  platform::FaultyFiles faulty;
  platform::FilesOverride use(faulty);
  for (int i = 0; i < 10; ++i)
    faulty.fail(platform::FileOp::Remove, std::errc::permission_denied, 1, boot / fmt::format("boot-snapshot-{}", i));
  const BootSweepReport report = sync::transport::sweep_boot_snapshots(boot);
  ASSERT_EQ(report.kind, BootSweepReport::Kind::Unclean);
  EXPECT_EQ(report.removed, 1u);
  ASSERT_EQ(report.failures.size(), 8u);
  EXPECT_EQ(report.unlisted, 2u);

  // The headline counts all ten failures, 8 listed plus 2 unlisted, beside the one file removed.
  std::string expected = fmt::format(fmt::runtime(kFailedHead), 1, 10);
  std::set<fs::path> listed;
  // Directory order is unspecified, so the expected lines follow the report's own order; the set
  // then proves that the eight paths differ.
  for (const auto& failure : report.failures) {
    expected += fmt::format("\n  {} —— 删不掉:Permission denied", failure.path.string());
    listed.insert(failure.path);
  }
  expected += "\n  (另有 2 项未列出)";
  EXPECT_EQ(sync::transport::boot_sweep_report(report), expected);
  EXPECT_EQ(listed.size(), 8u);
  for (const fs::path& p : listed) EXPECT_EQ(p.parent_path(), boot);
}

// An unreadable entry leaves the sweep incomplete; its reason is the error's standard description.
TEST_F(BootSweepTest, UnreadableEntriesAndAFolderThatCannotBeListed) {
  put("boot-recv-a");
  put("boot-recv-b");
  {
    platform::FaultyFiles faulty;
    platform::FilesOverride use(faulty);
    // The first entry is read and deleted and the second fails, so one of the two files survives
    // this round.
    faulty.fail(platform::FileOp::ListDirEntry, std::errc::io_error, 2);
    const BootSweepReport report = sync::transport::sweep_boot_snapshots(boot);
    ASSERT_EQ(report.kind, BootSweepReport::Kind::Unclean);
    EXPECT_EQ(report.removed, 1u);
    EXPECT_EQ(sync::transport::boot_sweep_report(report),
              "引导快照清扫没做干净(这趟删了 1 个)。另有 1 个目录项读不出(首个原因:Input/output error)⇒ "
              "这一趟没扫全,不知道还有没有残留;⛔ 读不出的项拿不到文件名,别去动这个目录本身。");
  }
  // With the survivor this makes two entries again, so the second read can fail once more.
  put("boot-recv-c");
  {
    platform::FaultyFiles faulty;
    platform::FilesOverride use(faulty);
    faulty.fail(platform::FileOp::Remove, std::errc::permission_denied);
    faulty.fail(platform::FileOp::ListDirEntry, std::errc::io_error, 2);
    const BootSweepReport report = sync::transport::sweep_boot_snapshots(boot);
    ASSERT_EQ(report.failures.size(), 1u);
    // Which file was met first is unknown, so its path comes from the report.
    EXPECT_EQ(sync::transport::boot_sweep_report(report),
              fmt::format(fmt::runtime(kFailedHead), 0, 1) +
                  fmt::format("\n  {} —— 删不掉:Permission denied", report.failures[0].path.string()) +
                  "。另有 1 个目录项读不出(首个原因:Input/output error)⇒ "
                  "这一趟没扫全,不知道还有没有残留;⛔ 读不出的项拿不到文件名,别去动这个目录本身。");
  }
  const fs::path missing = dir.path() / "nowhere";
  const BootSweepReport report = sync::transport::sweep_boot_snapshots(missing);
  ASSERT_EQ(report.kind, BootSweepReport::Kind::ListFailed);
  EXPECT_EQ(sync::transport::boot_sweep_report(report),
            fmt::format("引导快照目录没扫成,盘上有没有明文残留未知:{} —— 读目录失败:No such file or directory",
                        missing.string()));
}

TEST(BootSweepDetailLines, EachEntryIsOneIndentedLineAndNoneAppendsNothing) {
  std::string text = "head";
  sync::transport::append_detail_lines(text, {});
  EXPECT_EQ(text, "head");
  // The line break comes before each entry, so the text never ends in one.
  sync::transport::append_detail_lines(text, {{"/a/b", "删不掉:x"}, {"/c", "删不掉:y"}});
  EXPECT_EQ(text, "head\n  /a/b —— 删不掉:x\n  /c —— 删不掉:y");
}

}  // namespace
}  // namespace qv::test
