/*
 * Drives a BackupCoordinator against real SQLite files in a temporary directory and checks the
 * refusal texts, run reports and status views it gives back. The normal path is begin_setup,
 * confirm_setup with the returned code, make_space, then run_now or auto_tick; stopping partway
 * provokes the refusals. Backup, restore and cleanup compete for one slot, which tests hold by
 * hand to imitate a running job. Plaintext that cannot be deleted sets a block that outlasts its
 * run until retry_cleanup lifts it. File faults apply while a FilesOverride is in scope.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "backup/backup_code.h"
#include "backup/coordinator.h"
#include "base/db.h"
#include "base/platform/files.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "util/temp_dir.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using K = BackupError::Kind;

// Exceptions other than BackupError pass through and fail the test; a call that succeeds yields a
// marker that matches no expected text.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const BackupError& e) {
    return e.text();
  }
  return "<no error>";
}

struct CoordinatorTest : ::testing::Test {
  test::TempDir dir;
  // Members are built in declaration order and destroyed in reverse, so dir must stay above coord
  // for the directory to outlive it.
  BackupCoordinator coord{coordinator::paths_in_app_dirs(dir.path(), dir.path(), dir.file("notebook.sqlite3")),
                          "1.0"};
  CoordinatorTest() { platform::set_protector(platform::fake_protector()); }

  void make_space(const std::string& id) {
    Conn conn = db::open(dir.file(id == "main" ? "notebook.sqlite3" : id + ".sqlite3"));
    exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {ulid::mint()});
  }
  void set_up() { coord.confirm_setup(coord.begin_setup(std::nullopt)); }
};

TEST_F(CoordinatorTest, BusyTextsNameTheRunningKindAndAPanicFreesTheSlot) {
  {
    // The slot stays taken for as long as this object lives, so each block's closing brace is what
    // lets the next take_slot succeed.
    auto slot = coord.take_slot(RunKind::Restore, K::RestoreBusy);
    EXPECT_EQ(error_of([&] { coord.run_now(); }), "现在有一趟恢复在跑,等它结束再备份");
    EXPECT_EQ(coord.backup_dir().busy, "restore");
  }
  {
    auto slot = coord.take_slot(RunKind::Backup, K::BackupBusy);
    EXPECT_EQ(error_of([&] { coord.take_slot(RunKind::Restore, K::RestoreBusy); }), "现在有一趟备份在跑,等它结束再恢复");
    EXPECT_EQ(error_of([&] { coord.set_dir(dir.file("b").string()); }), "现在有一趟备份在跑,等它结束再备份");
    EXPECT_EQ(error_of([&] { coord.begin_setup(std::nullopt); }), "现在有一趟备份在跑,等它结束再备份");
  }
  {
    auto slot = coord.take_slot(RunKind::Cleanup, K::CleanupBusy);
    EXPECT_EQ(error_of([&] { coord.retry_cleanup(); }), "现在有一趟清扫在跑,等它结束再清扫");
  }
  // The throw unwinds past slot, whose destructor has to release it; otherwise busy would still be
  // set in the check below.
  EXPECT_THROW(
      {
        auto slot = coord.take_slot(RunKind::Backup, K::BackupBusy);
        throw std::runtime_error("job failed");
      },
      std::runtime_error);
  EXPECT_FALSE(coord.backup_dir().busy);
}

TEST_F(CoordinatorTest, Ceremony) {
  EXPECT_EQ(error_of([&] { coord.confirm_setup("x"); }), "没有正在进行的备份码核对");
  EXPECT_EQ(error_of([&] { coord.begin_setup("   "); }), "备份目录不能为空");
  EXPECT_EQ(error_of([&] { coord.begin_setup("backups"); }), "备份目录要给完整路径(现在是「backups」)");
  std::string first = coord.begin_setup(std::nullopt);
  // This second call replaces the pending code, which is why first is among the wrong inputs
  // below. The spaces around the path must be trimmed, as the later check of view.dir shows.
  std::string code = coord.begin_setup("  " + dir.file("mine").string() + " ");
  // 13 groups of four symbols joined by 12 hyphens: 52 + 12 = 64.
  ASSERT_EQ(code.size(), 64u);
  std::string lower = code, bare, spaced, changed = code, bad = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : code) {
    if (c != '-') bare += c;
    spaced += c == '-' ? ' ' : c;
  }
  // The new symbol is still legal, so this input is wrong by value alone. U below is outside the
  // alphabet, and substr(5) drops the first group with its hyphen. All these mistakes must give
  // the same text.
  changed[0] = changed[0] == '0' ? '1' : '0';
  bad[1] = 'U';
  const std::string mismatch = "和显示的备份码对不上,请照着一字一字再抄一遍(这一步就是为了确认你真抄下了)";
  for (const std::string& wrong : {first, changed, bad, code.substr(5)})
    EXPECT_EQ(error_of([&] { coord.confirm_setup(wrong); }), mismatch) << wrong;
  EXPECT_TRUE(coord.backup_dir().awaiting_ceremony);
  EXPECT_EQ(error_of([&] { coord.run_now(); }), "备份码还没核对完:把显示的码完整抄一遍输回去,才算设置好");
  for (const std::string& right : {lower, bare, spaced}) {
    // Setup cannot be started again once confirmed, so each typed form needs its own coordinator
    // and directory. right merely selects the form to apply to the newly shown code.
    test::TempDir other;
    BackupCoordinator fresh(coordinator::paths_beside_db(other.file("main.db")), "1.0");
    std::string shown = fresh.begin_setup(std::nullopt);
    std::string typed = right == lower ? shown : right == bare ? shown : shown;
    for (char& c : typed) c = right == lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
    if (right == bare) typed.erase(std::remove(typed.begin(), typed.end(), '-'), typed.end());
    if (right == spaced) std::replace(typed.begin(), typed.end(), '-', ' ');
    EXPECT_NO_THROW(fresh.confirm_setup(typed)) << typed;
    EXPECT_TRUE(fresh.backup_dir().configured);
  }
  coord.confirm_setup(spaced);
  BackupStatusView view = coord.backup_dir();
  EXPECT_TRUE(view.configured);
  EXPECT_FALSE(view.awaiting_ceremony);
  EXPECT_EQ(view.dir, dir.file("mine").string());
  EXPECT_EQ(error_of([&] { coord.begin_setup(std::nullopt); }), "已经设置过备份了。换钥是另一件事(已有备份会解不开),v1 不提供");
}

TEST_F(CoordinatorTest, RunReportsAndTheStagingStops) {
  EXPECT_EQ(error_of([&] { coord.run_now(); }), "还没设置备份:先生成并抄下备份码");
  set_up();
  make_space("main");
  for (const char* id : {"01HQAAAAAAAAAAAAAAAAAAAAA1", "01HQAAAAAAAAAAAAAAAAAAAAA2", "01HQAAAAAAAAAAAAAAAAAAAAA3"})
    make_space(id);
  BackupRunReport all = coord.run_now();
  EXPECT_EQ(all.made.size(), 4u);
  EXPECT_EQ(all.made[0].space_id, "main");
  EXPECT_FALSE(all.fatal);

  {  // the second space cannot prepare the staging area
    platform::FaultyFiles faulty;
    faulty.fail(platform::FileOp::CreateDirs, std::errc::permission_denied, 3);  // probe, space 1, space 2
    platform::FilesOverride use(faulty);
    BackupRunReport report = coord.run_now();
    // One made, one failed and two skipped account for the four spaces. The staging fault ends
    // this run but sets no block, so the next run_now is still allowed to start.
    EXPECT_EQ(report.made.size(), 1u);
    EXPECT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.skipped, 2u);
    ASSERT_TRUE(report.fatal);
    EXPECT_EQ(report.fatal->rfind("备份暂存区有问题,整批停下:建备份暂存目录失败 ", 0), 0u);
    EXPECT_FALSE(report.blocked);
  }
  std::string block;
  {  // the plaintext of the second space cannot be deleted
    platform::FaultyFiles faulty;
    faulty.fail(platform::FileOp::Remove, std::errc::permission_denied, 0,
                std::nullopt);
    platform::FilesOverride use(faulty);
    BackupRunReport report = coord.run_now();
    ASSERT_TRUE(report.blocked);
    EXPECT_EQ(report.fatal, report.blocked);
    EXPECT_EQ(report.blocked->rfind("明文临时文件删不掉,整批停下(不再产生新的明文副本):", 0), 0u);
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.failed[0].leftover_kind, "unverified");
    // One failure plus three skips is four, so the batch ended at the first space it tried.
    EXPECT_EQ(report.skipped, 3u);
    block = *report.blocked;
  }
  // The injected fault is gone by now, yet the block persists and run_now refuses with the stored
  // text until retry_cleanup clears it.
  EXPECT_EQ(error_of([&] { coord.run_now(); }), block);
  EXPECT_EQ(coord.backup_dir().blocked, block);
  BackupStatusView cleaned = coord.retry_cleanup();
  EXPECT_FALSE(cleaned.blocked);
  EXPECT_EQ(coord.run_now().made.size(), 4u);
}

TEST_F(CoordinatorTest, BlockComesBeforeTheSetupCheckAndStartupSweepSetsIt) {
  fs::create_directories(coord.paths().staging_dir / "stray");
  auto text = coord.startup_sweep();
  ASSERT_TRUE(text);
  EXPECT_EQ(coord.block(), text);
  // Setup is now half done, so two refusals apply at once. The block must win, and the setup text
  // appears after the block is cleared.
  coord.begin_setup(std::nullopt);
  EXPECT_EQ(error_of([&] { coord.run_now(); }), *text);
  fs::remove(coord.paths().staging_dir / "stray");
  EXPECT_FALSE(coord.retry_cleanup().blocked);
  EXPECT_EQ(error_of([&] { coord.run_now(); }), "备份码还没核对完:把显示的码完整抄一遍输回去,才算设置好");
}

TEST(BackupPaths, TestModeSitsBesideTheDatabase) {
  BackupPaths p = coordinator::paths_beside_db("/dev/main.db");
  EXPECT_EQ(p.settings_file, "/dev/main.db.backup.json");
  EXPECT_EQ(p.auto_file, "/dev/main.db.backup-auto.json");
  EXPECT_EQ(p.staging_dir, "/dev/main.db.backup-staging");
  EXPECT_EQ(p.default_dir, "/dev/main.db.backups");
  EXPECT_FALSE(p.data_dir);
}

}  // namespace
}  // namespace qv::backup

namespace qv::backup {
namespace {

TEST_F(CoordinatorTest, AutoTickSkipsInOrderAndRecordsItsRun) {
  // Setup is missing here too, yet the tick reports Disabled, so the switch is looked at first.
  EXPECT_EQ(coord.auto_tick().skip.kind, AutoSkip::Kind::Disabled);
  EXPECT_EQ(error_of([&] { coord.set_auto(true); }), "还没设置备份:先生成并抄下备份码");
  set_up();
  make_space("main");
  coord.set_auto(true);
  {
    auto slot = coord.take_slot(RunKind::Restore, K::RestoreBusy);
    AutoTickOutcome busy = coord.auto_tick();
    EXPECT_EQ(busy.skip.kind, AutoSkip::Kind::Busy);
    EXPECT_EQ(busy.skip.busy, RunKind::Restore);
    EXPECT_EQ(error_of([&] { coord.set_auto(false); }), "现在有一趟恢复在跑,等它结束再备份");
  }
  AutoTickOutcome ran = coord.auto_tick();
  ASSERT_EQ(ran.kind, AutoTickOutcome::Kind::Ran);
  EXPECT_EQ(ran.text, "备好 1 个空间");
  EXPECT_FALSE(coordinator::auto_notice(ran));
  AutoBackupStatusView view = coord.auto_status();
  EXPECT_TRUE(view.last_success_at);
  EXPECT_EQ(view.last_result, "备好 1 个空间");
  EXPECT_EQ(coord.auto_tick().skip.kind, AutoSkip::Kind::NotDue);  // the wall clock holds it

  // The eight Chinese characters take three UTF-8 bytes each, hence 24.
  EXPECT_EQ(error_of([&] { coord.begin_setup(std::nullopt); }).substr(0, 24), "已经设置过备份了");
  std::ofstream(coord.paths().auto_file) << "{}x";
  EXPECT_EQ(coord.auto_tick().kind, AutoTickOutcome::Kind::Problem);
  EXPECT_TRUE(coord.auto_status().problem);
  EXPECT_FALSE(coord.reset_auto().problem);
}

TEST_F(CoordinatorTest, AnUnsavedOutcomeBecomesANoticeShownOnce) {
  AutoFile file;
  fs::create_directories(coord.paths().auto_file);  // a directory where the file should be
  coord.record_auto_outcome(file, "备好 1 个空间", true);
  // With the obstacle gone, the notice has to come from what the coordinator kept in memory, and
  // the first auto_status call uses it up.
  fs::remove(coord.paths().auto_file);
  auto first = coord.auto_status().pending_notice;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("自动备份跑完了,但结果没能记下来(", 0), 0u);
  EXPECT_FALSE(coord.auto_status().pending_notice);
}

}  // namespace
}  // namespace qv::backup
