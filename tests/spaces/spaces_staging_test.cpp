// The join staging slot's life on a real data directory.
#include "spaces/spaces_staging.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/db.h"
#include "base/error.h"
#include "base/platform/files.h"
#include "base/sql.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::spaces {
namespace {

using test::error_text;
namespace fs = std::filesystem;

using test::names_in;

// Closes the slot, expecting success.
ClosedStagingSlot closed(StagingSlot slot) {
  CloseResult result = StagingSlot::close(std::move(slot));
  // ADD_FAILURE records the reason but does not stop. The std::get below then throws on a refused
  // close, so the reason must be logged first.
  if (auto* refused = std::get_if<Refused<StagingSlot>>(&result)) ADD_FAILURE() << refused->error;
  return std::get<ClosedStagingSlot>(std::move(result));
}

class StagingSlotTest : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(StagingSlotTest, FreshSlotIsAnEmptyMigratedDeleteJournalDatabase) {
  StagingSlot slot = StagingSlot::create_joining(dir.path());
  EXPECT_TRUE(is_canonical_ulid(slot.space_id()));
  EXPECT_EQ(slot.path(), dir.file(".joining-" + slot.space_id() + ".sqlite3"));
  {
    // The slot lends its connection as a shared reference that must be locked before use. The
    // block ends both the lock and the loan.
    StagingDb db = slot.conn();
    auto conn = db->lock();
    EXPECT_EQ(pragma_journal_mode(*conn), "delete");
    EXPECT_EQ(pragma_int(*conn, std::nullopt, "user_version"), 37);
    EXPECT_EQ(query_int(*conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(*conn, "PRAGMA recursive_triggers"), 0);
    EXPECT_EQ(slot.clock()->lock()->device_id().size(), 26u);
  }
  // In DELETE journal mode nothing lies beside the database between transactions, so one file is
  // the whole slot, even while it is open.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{slot.path().filename().string()});
}

TEST_F(StagingSlotTest, FreshnessChecksRefuseWalANameOrAConfiguration) {
  struct Case {
    std::function<void(const Conn&)> spoil;
    std::string text;
  } cases[] = {
      {[](const Conn& c) { query_row(c, "PRAGMA journal_mode = WAL", {}, [](const Row&) { return 0; }); },
       "加入暂存库 journal_mode=wal(必须 delete,槽不变量被破坏)"},
      {[](const Conn& c) { exec(c, "INSERT INTO space_profile (key, name) VALUES ('profile', '占位')"); },
       "加入暂存库带出生名字(profile 1 行 / space op 0 条)——占位名会压过账户名,槽必须零名字"},
  };
  for (const Case& c : cases) {
    test::TempDir fresh;
    Conn conn = open_staging_db(fresh.file("s.sqlite3"), {"{}{}", "{}", "{}"});
    clock::Clock::load(conn);
    // The untouched database must pass first, so the refusal after the spoiling is due to that one
    // change.
    check_fresh_staging_db(conn);
    c.spoil(conn);
    EXPECT_EQ(error_text([&] { check_fresh_staging_db(conn); }), c.text);
  }
}

TEST_F(StagingSlotTest, CreationFailureLeavesNoFile) {
  platform::FaultyFiles files;
  platform::FilesOverride override_files(files);
  files.fail(platform::FileOp::CreateExclusive, std::errc::io_error);
  std::string text = error_text([&] { StagingSlot::create_joining(dir.path()); });
  EXPECT_TRUE(text.starts_with("创建加入暂存库失败 " + dir.path().string() + "/.joining-")) << text;
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(StagingSlotTest, CloseIsRefusedWhileAReferenceLives) {
  StagingSlot slot = StagingSlot::create_joining(dir.path());
  // Close counts these two references separately, the connection first and then the clock.
  // Dropping them one at a time brings out each refusal in turn.
  StagingDb lent_db = slot.conn();
  StagingClock lent_clock = slot.clock();

  CloseResult first = StagingSlot::close(std::move(slot));
  ASSERT_TRUE(std::holds_alternative<Refused<StagingSlot>>(first));
  auto& refused = std::get<Refused<StagingSlot>>(first);
  EXPECT_EQ(refused.error, "槽库连接仍被引用(transport 未收干净),拒绝关闭");

  lent_db.reset();
  // A refusal hands the slot back inside the result, and that is now the one usable copy. Further
  // attempts must move it from there.
  CloseResult second = StagingSlot::close(std::move(refused.back));
  ASSERT_TRUE(std::holds_alternative<Refused<StagingSlot>>(second));
  auto& again = std::get<Refused<StagingSlot>>(second);
  EXPECT_EQ(again.error, "槽时钟仍被引用(写编排未收干净),拒绝关闭");
  // The refused slot is still live: its connection works.
  EXPECT_EQ(query_int(*again.back.conn()->lock(), "SELECT COUNT(*) FROM items"), 0);

  lent_clock.reset();
  ClosedStagingSlot done = closed(std::move(again.back));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{done.path.filename().string()});
}

TEST_F(StagingSlotTest, LeftoverWalIsReportedAndTheSlotCanBeAbandoned) {
  StagingSlot slot = StagingSlot::create_joining(dir.path());
  const std::string wal = slot.path().string() + "-wal";
  // A stray WAL file means that the database may not be complete in its single file, so close
  // refuses to hand it on for publishing. Abandoning still works and removes the stray file too.
  std::ofstream(wal).put('x');
  CloseResult result = StagingSlot::close(std::move(slot));
  ASSERT_TRUE(std::holds_alternative<Refused<StagingSlot>>(result));
  auto& refused = std::get<Refused<StagingSlot>>(result);
  EXPECT_EQ(refused.error, "槽库关闭后仍有 " + wal + " 残留(DELETE journal 合同被破坏)");
  StagingSlot::abandon(std::move(refused.back));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(StagingSlotTest, AbandonWithALentConnectionLeavesFilesForTheSweep) {
  StagingSlot slot = StagingSlot::create_joining(dir.path());
  StagingDb lent = slot.conn();
  // Abandoning consumes the slot but cannot delete files under a connection that is still lent
  // out. It reports this and leaves them to the sweep.
  EXPECT_EQ(error_text([&] { StagingSlot::abandon(std::move(slot)); }), "放弃槽时连接仍被引用(文件未删,启动清扫兜底)");
  lent.reset();
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
  sweep_joining_leftovers(dir.path());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(StagingSlotTest, PublishLinksIntoPlaceAndNeverOverwrites) {
  StagingSlot slot = StagingSlot::create_joining(dir.path());
  const std::string id = slot.space_id();
  {
    // The guard must be gone before the slot is closed, hence the block. The row marks this
    // database, so the last check can tell it from any other file under the final name.
    auto conn = slot.conn()->lock();
    exec(*conn, "INSERT INTO sync_meta (key, value) VALUES ('marker', 'joined')");
  }
  ClosedStagingSlot done = closed(std::move(slot));
  const Path final_path = dir.file(id + ".sqlite3");

  // An existing file under the final name is left untouched.
  std::ofstream(final_path) << "existing";
  // Publishing links to the final name, and a link fails if the name is taken, whereas a rename
  // would replace the file silently.
  PublishResult refused = StagingSlot::publish(std::move(done));
  ASSERT_TRUE(std::holds_alternative<Refused<ClosedStagingSlot>>(refused));
  auto& back = std::get<Refused<ClosedStagingSlot>>(refused);
  EXPECT_EQ(back.error, "空间库发布失败:File exists");
  std::ifstream in(final_path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "existing");

  fs::remove(final_path);
  // The refusal returned the closed slot with its file intact, so the same slot can be published
  // once the name is free.
  PublishResult result = StagingSlot::publish(std::move(back.back));
  ASSERT_TRUE(std::holds_alternative<PublishedSpace>(result));
  const PublishedSpace& published = std::get<PublishedSpace>(result);
  EXPECT_EQ(published.path, final_path);
  EXPECT_EQ(published.warning, std::nullopt);
  // The staging name is gone as well, leaving the next start nothing to sweep.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{id + ".sqlite3"});
  Conn conn = db::open(final_path);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sync_meta WHERE key = 'marker'"), 1);
}

TEST_F(StagingSlotTest, DiscardDeletesAClosedSlotsFiles) {
  ClosedStagingSlot done = closed(StagingSlot::create_joining(dir.path()));
  StagingSlot::discard_files(std::move(done));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A live slot owns its files and deletes them in its destructor, the rollback journal included. A
// closed slot is a finished database waiting for publish or discard_files, so dropping it deletes
// nothing.
TEST_F(StagingSlotTest, DroppingALiveSlotDeletesItsFilesAClosedOneKeepsThem) {
  Path live_path;
  {
    StagingSlot slot = StagingSlot::create_joining(dir.path());
    live_path = slot.path();
    std::ofstream(live_path.string() + "-journal").put('x');
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
  ClosedStagingSlot done = closed(StagingSlot::create_joining(dir.path()));
  { ClosedStagingSlot dropped = std::move(done); }
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

// A panic while a dropped slot removes its files ends in the drop: the files stay for the start-up
// sweep, and the thread goes on unmarked (an ordinary error under a lock later leaves it usable).
TEST_F(StagingSlotTest, APanicWhileADroppedSlotRemovesItsFilesEndsInTheDrop) {
  struct PanickingRemove : platform::FaultyFiles {
    std::error_code remove(const Path& path) override {
      // Panics only for staging names, so other removals behave normally.
      if (path.filename().string().starts_with(".joining-")) panic("删除时的意外");
      return FaultyFiles::remove(path);
    }
  };
  set_panic_hook(nullptr);
  // Created before the override is installed, so the slot is built with the real file calls and
  // only its removal meets the panic.
  StagingSlot slot = StagingSlot::create_joining(dir.path());
  {
    PanickingRemove files;
    platform::FilesOverride override_files(files);
    // The destructor cannot pass the panic on to its caller, so the text on stderr is the evidence
    // that it happened.
    testing::internal::CaptureStderr();
    { StagingSlot dropped = std::move(slot); }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("删除时的意外"), std::string::npos);
  }
  EXPECT_FALSE(thread_panicking());
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace qv::spaces
