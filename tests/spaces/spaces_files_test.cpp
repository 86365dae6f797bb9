// Creating, naming and removing space files; the writer lock; the start-up sweeps over every state an
// interrupted operation can leave.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "oplog/clock.h"
#include "base/db.h"
#include "spaces/spaces.h"
#include "base/sql.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::spaces {
namespace {

using test::error_text;
namespace fs = std::filesystem;

using test::touch;

using test::names_in;

// Counts logged operations on the space's name. A named space starts at 1 from its creation, so
// later tests compare against that.
int64_t space_ops(const Conn& conn) { return query_int(conn, "SELECT COUNT(*) FROM oplog WHERE entity = 'space'"); }

std::string device_of(const Path& path) {
  Conn conn = db::open(path);
  return clock::Clock::load(conn).device_id();
}

TEST(SpacesCreate, BuildsANamedClosedSpaceUnderItsFinalName) {
  test::TempDir dir;
  CreatedSpace created = create_space(dir.path(), "  读书  ");
  EXPECT_TRUE(is_canonical_ulid(created.space_id));
  EXPECT_EQ(created.path, dir.file(created.space_id + ".sqlite3"));
  // The exact listing also shows that no staging name, journal or WAL file is left once creation
  // returns.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{created.space_id + ".sqlite3"});
  Conn conn = db::open(created.path);
  EXPECT_EQ(read_space_name(conn), "读书");
  EXPECT_EQ(space_ops(conn), 1);
  EXPECT_EQ(pragma_int(conn, std::nullopt, "user_version"), 37);
}

TEST(SpacesCreate, RefusalsLeaveNoFile) {
  struct Case {
    std::string name, text;
  } cases[] = {
      {" \t\u3000 ", "空间名不能为空"},
      {std::string(201, 'a'), "space name 超长(201 字节 > 上限 200)"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    EXPECT_EQ(error_text([&] { create_space(dir.path(), c.name); }), c.text);
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}

// Either step may fail with the database already built. Whichever it is, creation must take back
// both the staging name and the final name, or a later listing would find a space that the caller
// was told does not exist.
TEST(SpacesCreate, FailedLinkOrFlushLeavesNoFinalName) {
  for (platform::FileOp op : {platform::FileOp::Link, platform::FileOp::SyncDir}) {
    test::TempDir dir;
    platform::FaultyFiles files;
    platform::FilesOverride override_files(files);
    files.fail(op, std::errc::io_error);
    std::string text = error_text([&] { create_space(dir.path(), "x"); });
    // The staging name contains a random id, so the text is checked from both ends around it.
    EXPECT_TRUE(text.starts_with("空间库归位失败 " + dir.path().string() + "/.creating-")) << text;
    EXPECT_TRUE(text.ends_with(":Input/output error")) << text;
    EXPECT_TRUE(names_in(dir.path()).empty()) << platform::to_string(op);
  }
}

TEST(SpacesCreate, FreshMainHasNoNameAndTakesNoExistingFile) {
  test::TempDir dir;
  Path main = build_fresh_main(dir.path());
  EXPECT_EQ(main, dir.file("notebook.sqlite3"));
  {
    Conn conn = db::open(main);
    EXPECT_EQ(read_space_name(conn), std::nullopt);
    // Being unnamed also means no operation in the log, so a new main has no name to sync to other
    // devices.
    EXPECT_EQ(space_ops(conn), 0);
  }
  // The existing file is refused and not replaced. Removing an old main is the job of the reset
  // path.
  EXPECT_EQ(error_text([&] { build_fresh_main(dir.path()); }), "空间库文件已存在 " + main.string() + "(撞名?)");
}

class SpacesNames : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = db::open(create_space(dir.path(), "旧名").path);
    // The clock is loaded from the database, so it can exist only once conn is open, hence the
    // optional.
    clk.emplace(clock::Clock::load(conn));
  }
  // Declared before conn so that it is destroyed after it: the connection closes first and the
  // directory is deleted then.
  test::TempDir dir;
  Conn conn;
  std::optional<clock::Clock> clk;
};

TEST_F(SpacesNames, UnchangedNameWritesNothingNewNameOneOperation) {
  // The new name is trimmed before it is compared. " 旧名 " equals the stored name, so nothing is
  // written and the count stays at 1.
  set_space_name(conn, *clk, " 旧名 ");
  EXPECT_EQ(space_ops(conn), 1);
  set_space_name(conn, *clk, "新名");
  EXPECT_EQ(read_space_name(conn), "新名");
  EXPECT_EQ(space_ops(conn), 2);
  EXPECT_EQ(error_text([&] { set_space_name(conn, *clk, "  "); }), "空间名不能为空");
  // Written by plain SQL because set_space_name refuses a blank name. Reading must return the
  // empty text, which differs from the missing value of an unnamed space.
  exec(conn, "UPDATE space_profile SET name = '' WHERE key = 'profile'");
  EXPECT_EQ(read_space_name(conn), "");
}

TEST_F(SpacesNames, HealsLegacyNames) {
  // Puts a name into sync_meta under the old key. OR REPLACE lets a later step overwrite a value
  // that healing refused and left in place.
  auto legacy = [&](std::string value) {
    exec(conn, "INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('space_name', ?1)", {value});
  };
  auto legacy_left = [&] { return query_exists(conn, "SELECT 1 FROM sync_meta WHERE key = 'space_name'"); };

  heal_legacy_space_name(conn, *clk);  // nothing to do
  EXPECT_EQ(space_ops(conn), 1);

  // A legacy name of blanks carries nothing worth keeping, so its row is deleted, the current name
  // stays and no operation is logged.
  legacy("   ");
  heal_legacy_space_name(conn, *clk);
  EXPECT_FALSE(legacy_left());
  EXPECT_EQ(space_ops(conn), 1);
  EXPECT_EQ(read_space_name(conn), "旧名");

  // Unlike set_space_name, healing does not trim. A trailing blank is refused, and the row must
  // survive so that it can be corrected by hand and tried again.
  legacy("尾随 ");
  std::string text = error_text([&] { heal_legacy_space_name(conn, *clk); });
  EXPECT_TRUE(text.starts_with("遗留空间名不符线上规范,拒绝开库(手工处理后重试):")) << text;
  EXPECT_TRUE(legacy_left());
  EXPECT_EQ(space_ops(conn), 1);

  // A well-formed legacy name replaces the current one through a normal operation: one from
  // creation plus this one gives 2. Its row then goes, so the next open does not apply it again.
  legacy("遗留");
  heal_legacy_space_name(conn, *clk);
  EXPECT_FALSE(legacy_left());
  EXPECT_EQ(read_space_name(conn), "遗留");
  EXPECT_EQ(space_ops(conn), 2);
}

TEST(SpacesWriterLock, HeldByAnotherProcess) {
  test::TempDir dir;
  const Path lock = dir.file("writer.lock");
  // One pipe tells the parent that the child has tried for the lock, the other tells the child to
  // finish. With both, the order of events does not depend on timing.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit and never return, or it would go on to run the remaining
  // tests as a second copy of the program.
  if (child == 0) {
    char byte = 0;
    // Declared outside the try block so that the lease lives until the process exits, and not
    // merely until the block ends.
    std::optional<WriterLease> lease;
    try {
      lease.emplace(acquire_writer_lock(lock));
      byte = 1;
    } catch (...) {
    }
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child reports. It sends 1 when it got the lock and 0 when an exception
  // stopped it.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1) << "the child could not take the lock";
  // The child still holds it until it reads from the release pipe.
  EXPECT_EQ(error_text([&] { acquire_writer_lock(lock); }),
            "另一个澄屿进程正在使用此数据目录(写者锁被占:" + lock.string() + ")——请先退出那个进程再启动");
  (void)!::write(release[1], &byte, 1);
  // The child must be fully gone before the next attempt, since its exit is what frees the lock.
  // The attempt then succeeds without anyone deleting a lock file.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(acquire_writer_lock(lock).held());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(SpacesWriterLock, OtherFailuresAreDistinct) {
  test::TempDir dir;
  const Path lock = dir.file("writer.lock");
  platform::FaultyFiles files;
  platform::FilesOverride override_files(files);
  files.fail(platform::FileOp::LockOpen, std::errc::permission_denied);
  EXPECT_EQ(error_text([&] { acquire_writer_lock(lock); }), "开写者锁文件失败 " + lock.string() + ":Permission denied");
  // The first fault has fired and is spent, so this attempt gets past opening the file and fails
  // at locking. Neither text may claim that another process holds the lock.
  files.fail(platform::FileOp::Lock, std::errc::no_lock_available);
  EXPECT_EQ(error_text([&] { acquire_writer_lock(lock); }), "取写者锁失败 " + lock.string() + ":No locks available");
}

// Start-up's order: join sweep, creation sweep, main-reset completion.
struct Sweeps {
  std::vector<std::string> creating_deleted;
  bool reset_finished = false;
};
// The order matters for an unfinished reset. The creation sweep first removes a half-built
// .creating-main.sqlite3 and orphaned WAL files of the old main, and then the reset builds main on
// clean ground. Files deleted by the join sweep are not reported here.
Sweeps run_startup_sweeps(const Path& dir) {
  Sweeps out;
  sweep_joining_leftovers(dir);
  out.creating_deleted = sweep_creating_leftovers(dir);
  out.reset_finished = finish_pending_main_reset(dir);
  return out;
}

TEST(SpacesSweeps, EveryInterruptedStateIsFinishedOrCleaned) {
  const std::string id = "01HZY3K8M9Q2W5E7R4T6Y8V0PA";
  const std::string space = id + ".sqlite3";
  struct Case {
    std::string what;
    // Builds the directory as an interruption would leave it. Mostly empty files will do, because
    // the sweeps judge them by name.
    std::function<void(const Path&)> leave;
    bool reset_finished;
    std::vector<std::string> creating_deleted;
    std::vector<std::string> remaining;  // besides "notebook.sqlite3" when a reset was finished
  } cases[] = {
      {"create, staging being built",
       [&](const Path& d) {
         touch(d / (".creating-" + space));
         touch(d / (".creating-" + space + "-journal"));
       },
       false,
       {".creating-" + space, ".creating-" + space + "-journal"},
       {}},
      {"create, linked but staging name left",
       [&](const Path& d) {
         // A real space is renamed to the fixed id so that the expected names can be written out.
         // The link then gives one file two names, and removing the staging name must leave the
         // data under the final one.
         Path p = create_space(d, "x").path;
         fs::rename(p, d / space);
         ::link((d / space).c_str(), (d / (".creating-" + space)).c_str());
       },
       false,
       {".creating-" + space},
       {space}},
      {"main rebuild leftover without journal",
       [&](const Path& d) {
         // Without a journal no reset is pending, so the finished main is kept and only the
         // staging file goes.
         build_fresh_main(d);
         touch(d / ".creating-main.sqlite3");
       },
       false,
       {".creating-main.sqlite3"},
       {"notebook.sqlite3"}},
      {"reset: journal only", [&](const Path& d) { touch(d / ".reset-main.journal"); }, true, {}, {}},
      {"reset: journal and part of the old main",
       [&](const Path& d) {
         // The WAL and shared-memory files have no database beside them, so the creation sweep
         // deletes and reports them before the reset builds a new main.
         touch(d / ".reset-main.journal");
         touch(d / "notebook.sqlite3-wal");
         touch(d / "notebook.sqlite3-shm");
       },
       true,
       {"notebook.sqlite3-wal", "notebook.sqlite3-shm"},
       {}},
      {"reset: journal and a half-created main",
       [&](const Path& d) {
         touch(d / ".reset-main.journal");
         touch(d / ".creating-main.sqlite3");
       },
       true,
       {".creating-main.sqlite3"},
       {}},
      {"reset: journal and the new main",
       [&](const Path& d) {
         // Stands for a stop after the new main was in place but before the journal was removed.
         // The journal alone decides that a reset is pending, so it still counts as finished now.
         build_fresh_main(d);
         touch(d / ".reset-main.journal");
       },
       true,
       {},
       {}},
      {"space removed, companions left",
       [&](const Path& d) {
         touch(d / (space + "-wal"));
         touch(d / (space + "-shm"));
       },
       false,
       {space + "-wal", space + "-shm"},
       {}},
      {"join staging",
       [&](const Path& d) {
         // Both files go, but through the join sweep, which reports no names, so the expected list
         // of deletions is empty.
         touch(d / (".joining-" + space));
         touch(d / (".joining-" + space + "-journal"));
       },
       false,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    c.leave(dir.path());
    Sweeps swept = run_startup_sweeps(dir.path());
    EXPECT_EQ(swept.reset_finished, c.reset_finished);
    std::vector<std::string> deleted = swept.creating_deleted, expected = c.creating_deleted;
    // Directory order is not fixed, so both lists are sorted before they are compared.
    std::sort(deleted.begin(), deleted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(deleted, expected);
    std::vector<std::string> remaining = c.remaining;
    if (c.reset_finished) remaining.push_back("notebook.sqlite3");
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(names_in(dir.path()), remaining);
    if (c.reset_finished) {
      // Opening and querying main shows that the reset built a real, empty database, which the
      // file name alone would not prove.
      Conn conn = db::open(dir.file("notebook.sqlite3"));
      EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM items"), 0);
    }
  }
}

// Counterpart to the orphan cases above: a WAL file whose database exists may hold committed data
// that is not yet in the main file, so the sweep must leave it alone.
TEST(SpacesSweeps, WalWithItsDatabaseStays) {
  test::TempDir dir;
  Path main = build_fresh_main(dir.path());
  Conn conn = db::open(main);  // WAL mode: -wal and -shm now exist beside it
  EXPECT_TRUE(sweep_creating_leftovers(dir.path()).empty());
  EXPECT_TRUE(fs::exists(main.string() + "-wal"));
}

TEST(SpacesSweeps, JoinLeftoverThatCannotBeDeletedStopsStartUp) {
  test::TempDir dir;
  const Path staging = dir.file(".joining-01HZY3K8M9Q2W5E7R4T6Y8V0PA.sqlite3");
  touch(staging);
  platform::FaultyFiles files;
  platform::FilesOverride override_files(files);
  files.fail(platform::FileOp::Remove, std::errc::permission_denied, 0, staging);
  // The sweep throws instead of carrying on. As the message says, the staging file contains
  // account key material and must not stay behind unnoticed.
  EXPECT_EQ(error_text([&] { sweep_joining_leftovers(dir.path()); }),
            "加入空间的暂存库删除失败(含账户密钥材料,不可残留):" + staging.string() + ":Permission denied");
}

TEST(SpacesReset, ResetMainGivesAnEmptyMainWithANewDevice) {
  test::TempDir dir;
  Path main = build_fresh_main(dir.path());
  const std::string old_device = device_of(main);
  EXPECT_EQ(reset_main(dir.path()), main);
  EXPECT_NE(device_of(main), old_device);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"notebook.sqlite3"});
  // False means that no journal was found, so the reset completed in one go and the next start has
  // nothing to repeat.
  EXPECT_FALSE(finish_pending_main_reset(dir.path()));
}

TEST(SpacesReset, FailedRebuildKeepsTheJournalForTheNextStart) {
  test::TempDir dir;
  build_fresh_main(dir.path());
  {
    platform::FaultyFiles files;
    platform::FilesOverride override_files(files);
    // Linking is the step that puts the new main in place, so the failure comes after the old main
    // has been deleted.
    files.fail(platform::FileOp::Link, std::errc::io_error);
    EXPECT_TRUE(error_text([&] { reset_main(dir.path()); }).starts_with("空间库归位失败 "));
    // The journal reached the disk before the old main was deleted.
    std::vector<platform::FileOp> order;
    // Existence checks change nothing on disk, so they are dropped and the first four entries are
    // the steps whose order counts.
    for (const auto& call : files.calls())
      if (call.op != platform::FileOp::Exists) order.push_back(call.op);
    // Stops the test here if there are too few calls, because the lines below index the list
    // directly.
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], platform::FileOp::CreateEmpty);
    EXPECT_EQ(order[1], platform::FileOp::SyncFile);
    EXPECT_EQ(order[2], platform::FileOp::SyncDir);
    EXPECT_EQ(order[3], platform::FileOp::Remove);
  }
  // This is the state the journal exists for: no main at all, and one file telling the next start
  // to build it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".reset-main.journal"});
  EXPECT_TRUE(run_startup_sweeps(dir.path()).reset_finished);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"notebook.sqlite3"});
}

TEST(SpacesReset, JournalFailures) {
  test::TempDir dir;
  Path main = build_fresh_main(dir.path());
  platform::FaultyFiles files;
  platform::FilesOverride override_files(files);
  files.fail(platform::FileOp::SyncFile, std::errc::io_error);
  EXPECT_EQ(error_text([&] { reset_main(dir.path()); }), "journal fsync 失败:Input/output error");
  // The reset stopped at the journal, before its first deletion, so the old main is still
  // complete.
  EXPECT_TRUE(fs::exists(main));  // nothing of the old main was touched
  files.clear_faults();
  files.fail(platform::FileOp::Remove, std::errc::io_error, 1, dir.file(".reset-main.journal"));
  EXPECT_EQ(error_text([&] { reset_main_files(dir.path()); }), "清重置 journal 失败:Input/output error");
  // With the journal gone, the next call fails at its removal. So reset_main_files does not write
  // a journal itself and expects one to be there already.
  fs::remove(dir.file(".reset-main.journal"));
  EXPECT_EQ(error_text([&] { reset_main_files(dir.path()); }), "清重置 journal 失败:No such file or directory");
}

// Cached statements never refuse a close; a statement in use does, with SQLite's busy text.
TEST(SpacesClose, CheckedCloseRefusesOnlyWhileAStatementIsInUse) {
  test::TempDir dir;
  Conn conn = db::open(dir.file("a.sqlite3"));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM items"), 0);
  // Guards the premise: if no statement were cached, the successful close at the end would prove
  // nothing about cached ones.
  ASSERT_GT(conn.cached_statement_count(), 0u);
  {
    // Lives only in this block. When it ends, the statement is no longer in use and the same
    // connection can be closed below.
    Stmt in_use(conn, "SELECT id FROM items");
    try {
      close_checked(conn);
      FAIL();
    } catch (const SqlError& e) {
      EXPECT_EQ(e.code(), SQLITE_BUSY);
      EXPECT_STREQ(e.what(), "database is locked");
    }
    // A refused close must leave the connection open and owned by the caller, who can release the
    // statement and try again.
    EXPECT_TRUE(conn);
  }
  close_checked(conn);
  EXPECT_FALSE(conn);
}

TEST(SpacesRemove, RemovesASpaceAndItsCompanions) {
  test::TempDir dir;
  CreatedSpace s = create_space(dir.path(), "x");
  { Conn conn = db::open(s.path); }
  touch(s.path.string() + "-wal");
  remove_space_files(dir.path(), s.space_id);
  EXPECT_TRUE(names_in(dir.path()).empty());
  // A second removal finds nothing and is not an error, so an interrupted removal can be repeated.
  remove_space_files(dir.path(), s.space_id);  // already gone
  EXPECT_EQ(error_text([&] { remove_space_files(dir.path(), "main"); }),
            "main 空间走 reset_main_files(原地重建空库,不可摘除)");
  // An id that is not a ULID is refused by its form, so "../notebook" cannot lead to a file
  // outside the data directory.
  EXPECT_EQ(error_text([&] { remove_space_files(dir.path(), "../notebook"); }), "空间 id 形态不对:../notebook");
}

TEST(SpacesRemove, DeleteDbFilesTriesAllFourAndCollectsFailures) {
  test::TempDir dir;
  const Path db = dir.file(".joining-x.sqlite3");
  for (std::string suffix : {"", "-journal", "-wal", "-shm"}) touch(db.string() + suffix);
  platform::FaultyFiles files;
  platform::FilesOverride override_files(files);
  // The faults hit the second and fourth names. The -wal file between them must still go, which
  // shows that deletion carries on after a failure and reports both at the end.
  files.fail(platform::FileOp::Remove, std::errc::io_error, 1, Path(db.string() + "-journal"));
  files.fail(platform::FileOp::Remove, std::errc::permission_denied, 1, Path(db.string() + "-shm"));
  EXPECT_EQ(error_text([&] { delete_db_files(db); }),
            "加入空间的暂存库删除失败(含账户密钥材料,不可残留):" + db.string() + "-journal:Input/output error;" +
                db.string() + "-shm:Permission denied");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".joining-x.sqlite3-journal", ".joining-x.sqlite3-shm"}));
}

}  // namespace
}  // namespace qv::spaces
