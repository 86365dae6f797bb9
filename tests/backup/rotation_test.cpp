/*
 * Tests which old backup files are deleted after a new one is made, when the next automatic run is
 * due, and what the user is told about it. The rotation tests write real backup files into a
 * folder and record them in an AutoFile ledger; verify_and_rotate then checks the new file, adds
 * it to the ledger and sorts older entries into deleted, released or to be retried. The remaining
 * tests feed fixed values to the due check and to the summary and notice texts, without touching
 * the disk.
 */
#include "backup/rotation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "backup/coordinator.h"
#include "backup_test_files.h"
#include "base/util/text.h"
#include "util/temp_dir.h"

namespace qv::backup::automatic {
namespace {

namespace fs = std::filesystem;

struct RotationTest : ::testing::Test {
  test::TempDir dir;
  // Resolves symbolic links in the temporary path, so that ledger entries and expected report
  // paths share one spelling. It reads dir, which must therefore be declared before it.
  fs::path folder = fs::canonical(dir.path());
  AutoFile file;
  uint8_t next_salt = 1;

  // A backup file of the space in the folder, recorded in the ledger unless told otherwise.
  std::pair<fs::path, Salt> make(const std::string& name, const std::string& space = "main", bool record = true) {
    // The first file gets 16, the second 32, so the files of one test can be told apart by salt.
    Salt salt = test::test_salt(next_salt++ * 16);
    auto meta = test::test_meta();
    meta.space_id = space;
    test::write_file(folder / name, test::backup_bytes(test::pattern(100), 4096, test::test_key(), salt, meta));
    // The entry always goes under "main", even when the file itself names another space; that is
    // how a test gets a file that disagrees with its ledger.
    if (record) file.ledger["main"].push_back({name, folder.string(), util::hex_lower(salt), file.next_seq++});
    return {folder / name, salt};
  }
  RotationReport rotate_new(const std::string& name) {
    // Left out of the ledger because verify_and_rotate records the new file itself.
    auto [path, salt] = make(name, "main", false);
    return verify_and_rotate(file, "main", path, salt, test::test_key());
  }
};

TEST_F(RotationTest, KeepsTheNewestAndDeletesOnlyVerifiedOlderFiles) {
  for (const char* name : {"a.qvbak", "b.qvbak", "c.qvbak", "d.qvbak"}) make(name);
  RotationReport report = rotate_new("e.qvbak");
  // Of five files the default keeps three, c, d and e; the other two are deleted from newer to
  // older.
  EXPECT_EQ(report.deleted, (std::vector<std::string>{(folder / "b.qvbak").string(), (folder / "a.qvbak").string()}));
  EXPECT_FALSE(fs::exists(folder / "a.qvbak"));
  EXPECT_TRUE(fs::exists(folder / "c.qvbak"));
  ASSERT_EQ(file.ledger["main"].size(), 3u);
  EXPECT_EQ(file.ledger["main"].back().file, "e.qvbak");

  file.keep = 2;
  // The ledger held c, d and e; with f it has four entries, so keeping two deletes two.
  EXPECT_EQ(rotate_new("f.qvbak").deleted.size(), 2u);
  EXPECT_EQ(file.ledger["main"].size(), 2u);
}

TEST_F(RotationTest, DoubtfulFilesAreReleasedOrRetriedNeverDeleted) {
  make("gone.qvbak");
  // An entry whose file has gone is dropped silently: it appears in none of the report's lists
  // below.
  fs::remove(folder / "gone.qvbak");
  make("other.qvbak", "01HQAAAAAAAAAAAAAAAAAAAAA1");
  auto [resalted, _] = make("resalted.qvbak");
  // 32 hex digits still parse as a salt but differ from the file's, whereas badsalt, one digit
  // short, cannot be read at all. The two get different reasons.
  file.ledger["main"].back().salt = std::string(32, 'f');
  make("badsalt.qvbak");
  file.ledger["main"].back().salt.pop_back();
  make("moved.qvbak");
  file.ledger["main"].back().dir = "/elsewhere";
  make("unreadable.qvbak");
  fs::remove(folder / "unreadable.qvbak");
  fs::create_directory(folder / "unreadable.qvbak");  // opens, then every read fails
  file.keep = 2;

  RotationReport report = rotate_new("new.qvbak");
  EXPECT_TRUE(report.deleted.empty());
  // Newest entry first, the reverse of the order in which the files were made.
  std::vector<std::pair<std::string, std::string>> released = {
      {"/elsewhere/moved.qvbak", "备份落点改过了,旧目录里的这份从此归你自己管"},
      {(folder / "badsalt.qvbak").string(), "账里的指纹读不出来"},
      {(folder / "resalted.qvbak").string(), "这个名字底下已经不是我备出来的那一份了(文件身份变了)——不再自动管它"},
      {(folder / "other.qvbak").string(), "它里面记的空间是 01HQAAAAAAAAAAAAAAAAAAAAA1,不是 main"},
  };
  EXPECT_EQ(report.released, released);
  ASSERT_EQ(report.retry.size(), 1u);
  EXPECT_EQ(report.retry[0].first, (folder / "unreadable.qvbak").string());
  // Kept: the new file and the unreadable one, which used no place.
  ASSERT_EQ(file.ledger["main"].size(), 2u);
  EXPECT_EQ(file.last_retry.size(), 1u);
  EXPECT_EQ(file.released.size(), 4u);
  for (const fs::path& kept : {folder / "other.qvbak", folder / "resalted.qvbak", folder / "badsalt.qvbak"})
    EXPECT_TRUE(fs::exists(kept));

  // Released twice keeps the first reason; a released file the user deleted vanishes.
  fs::remove(folder / "other.qvbak");
  make("resalted2.qvbak");
  rotate_new("newer.qvbak");
  // Four were released before. other.qvbak has just been removed and /elsewhere/moved.qvbak does
  // not exist, which leaves badsalt and resalted.
  EXPECT_EQ(file.released.size(), 2u);
}

TEST_F(RotationTest, EarlyStopsTouchNothing) {
  make("old.qvbak");
  make("older.qvbak");
  file.keep = 2;
  auto [path, salt] = make("new.qvbak", "main", false);
  fs::remove(path);
  RotationReport gone = verify_and_rotate(file, "main", path, salt, test::test_key());
  EXPECT_EQ(gone.problem, "刚备好的那份文件已经不在了 —— 这一轮一个旧备份都没清理");
  EXPECT_TRUE(fs::exists(folder / "old.qvbak"));
  // Two old entries and the new one: nothing is trimmed although keep is 2.
  EXPECT_EQ(file.ledger["main"].size(), 3u);  // the entry stays, next_seq raised

  // No higher number can be given out after this one, so the call must stop before it changes the
  // ledger; the copy below proves that it did.
  file.next_seq = std::numeric_limits<uint64_t>::max();
  AutoFile before = file;
  RotationReport full = rotate_new("x.qvbak");
  EXPECT_EQ(full.problem, "产出序号溢出了,这一轮不清理任何东西");
  EXPECT_EQ(file, before);
}

TEST(IsDue, WholeSecondsFromTheLastSuccess) {
  using timefmt::Instant;
  // The second value is the part below a second. One day later at 499 only 86,399 whole seconds
  // have passed, so the run is not due; at 500 it is. The largest interval, 4,294,967,295 minutes,
  // is 257,698,037,700 seconds and needs 64-bit arithmetic.
  Instant last{1'000'000, 500};
  struct Case {
    Instant now;
    std::optional<Instant> last;
    uint32_t every;
    bool due;
  };
  Case cases[] = {
      {{1'000'000 + 1439 * 60, 500}, last, 1440, false},  // 23 h 59
      {{1'000'000 + 1440 * 60, 499}, last, 1440, false},
      {{1'000'000 + 1440 * 60, 500}, last, 1440, true},  // exactly 24 h
      {{999'000, 0}, last, 1440, true},                   // the last success lies in the future
      {{5, 0}, std::nullopt, 1440, true},
      {{1'000'000 + 86400LL * 365 * 1000, 0}, last, std::numeric_limits<uint32_t>::max(), false},
      {{1'000'000 + 4294967295LL * 60, 500}, last, std::numeric_limits<uint32_t>::max(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_due(c.now, c.last, c.every), c.due) << c.now.secs;
}

TEST(AutoSummary, PartsInOrderAndTheNoticeRule) {
  BackupRunReport report;
  report.made = {{"main", "/b/1", 1}};
  report.failed = {{"x", "坏了", std::nullopt, std::nullopt}};
  // The inner values are the deleted, released and retried files and the problem. Two deleted
  // paths give the count of 2, while the lists and counters that are empty add no part to the
  // text.
  std::vector<SpaceRotation> rotations = {{"main", {{"/b/0", "/b/00"}, {}, {}, std::nullopt}}};
  EXPECT_EQ(coordinator::auto_summary(report, rotations), "备好 1 个空间 · 失败 1 个 · 清掉 2 份旧备份");
  report.skipped = 2;
  report.fatal = "停";
  rotations.push_back({"y", {{}, {{"/b/r", "why"}}, {{"/b/t", "why"}}, std::string("p")}});
  EXPECT_EQ(coordinator::auto_summary(report, rotations),
            "备好 1 个空间 · 失败 1 个 · 还有 2 个根本没跑 · 整批停下:停 · 清掉 2 份旧备份 · "
            "1 个空间这轮没清理(刚备好的那份复验没过) · 1 份旧文件从此不再自动管 · 1 份下次再试");

  AutoTickOutcome clean;
  clean.kind = AutoTickOutcome::Kind::Ran;
  clean.report.made = {{"main", "/b/1", 1}};
  clean.rotations = {{"main", {{"/b/0"}, {}, {{"/b/t", "why"}}, std::nullopt}}};  // deletions, retries: quiet
  EXPECT_FALSE(coordinator::auto_notice(clean));
  AutoTickOutcome released = clean;
  // A released file is no longer managed automatically, so the user has to hear of it even when
  // the backups themselves went well.
  released.rotations[0].report.released = {{"/b/r", "why"}};
  released.text = "s";
  EXPECT_EQ(coordinator::auto_notice(released)->reason, "ran:s");
  AutoTickOutcome none = clean;
  // A run that made no backup gives a notice even though nothing is listed as failed.
  none.report.made.clear();
  EXPECT_TRUE(coordinator::auto_notice(none));
  AutoTickOutcome problem;
  problem.kind = AutoTickOutcome::Kind::Problem;
  problem.text = "坏";
  EXPECT_EQ(coordinator::auto_notice(problem)->reason, "refused:坏");
  // An outcome left at its default values gives no notice.
  AutoTickOutcome skipped;
  EXPECT_FALSE(coordinator::auto_notice(skipped));
}

}  // namespace
}  // namespace qv::backup::automatic
