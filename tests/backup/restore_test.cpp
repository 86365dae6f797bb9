// Restoring backup files: the round trip of a rich space through a real backup run, the version,
// journal and integrity refusals, cleanup after every failure (the staged database's own writes
// and syncs made to fail too), placement that never overwrites, tampered files, and a restore
// killed at every step.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "audit/boot_audit.h"
#include "backup/compaction.h"
#include "base/util/wallclock.h"
#include "failing_vfs.h"
#include "notebook/images.h"
#include "notebook/notes.h"
#include "notebook/thumbs.h"
#include "restore_fixture.h"

namespace qv::test {
namespace {

using backup::restore::RestoreError;

// Everything that tells a restored space: the checks every successful restore must pass.
void expect_fresh_space(const fs::path& path, const std::string& device_id) {
  // A fatal assertion returns from this helper only: a missing file skips the checks below, and
  // the calling test goes on.
  ASSERT_TRUE(fs::exists(path));
  // The companions are looked for before the connection below opens, because opening a database in
  // WAL mode can itself create -wal and -shm files.
  for (const char* companion : {"-journal", "-wal", "-shm"})
    EXPECT_FALSE(fs::exists(path.native() + companion)) << companion;
  Conn conn = Conn::open(path.string(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(backup::restore::read_journal_mode(conn), "delete");
  // This also holds for the backup made at version 36, so there it shows that the migration ran
  // during the restore.
  EXPECT_EQ(backup::restore::user_version(conn), 37);
  EXPECT_EQ(epoch::read_meta(conn, "device_id"), device_id);
  EXPECT_EQ(epoch::read_meta(conn, "epoch"), "2");
  EXPECT_EQ(epoch::read_meta(conn, "poison_breaker"), std::nullopt);
  EXPECT_EQ(epoch::read_meta(conn, "account_id"), std::nullopt);
  EXPECT_EQ(epoch::query_text_rows(conn, "SELECT key FROM sync_meta WHERE key IN ('k_acc', 'device_key', 'server_url')"),
            std::vector<std::string>{});
  // The count goes through printf because the helper compares rows of text, not integers.
  EXPECT_EQ(epoch::query_text_rows(conn, "SELECT printf('%d', count(*)) FROM sync_quarantine"), std::vector<std::string>{"0"});
  // A one-element result means two things: no row still carries another origin, and oplog is not
  // empty, since an empty table would give no row.
  EXPECT_EQ(epoch::query_text_rows(conn, "SELECT DISTINCT origin FROM oplog"), std::vector<std::string>{device_id});
  EXPECT_NO_THROW(sync::boot::strict_battery(conn));
}

// The source stays open in s while the backup runs, so the run reads a database that still has a
// live connection. The one backup file is then restored twice, which shows that the new identity
// comes from each restore and not from the file.
TEST_F(RestoreFixture, RichBoundSpaceRoundTripsTwiceIntoTwoNewSpaces) {
  fs::path source = dir.file("main.sqlite3");
  Space s(source);
  Filled filled = fill_space(s);
  Bytes jpeg = picture_bytes(4, 32);
  // FF D8 FF is the signature that opens a JPEG file; the bytes after it stay as picture_bytes
  // made them.
  jpeg[0] = 0xFF;
  jpeg[1] = 0xD8;
  jpeg[2] = 0xFF;
  thumbs::put(s.conn, filled.my_image, jpeg);
  sync::transport::Key32 k{};
  k.fill(7);
  // The account, the quarantined op and the breaker are put in before the backup, so that the
  // checks for their absence in expect_fresh_space have something to catch.
  sync::transport::store_account(s.conn, "acct-1", k, k, "wss://relay.example", true);
  put_quarantine_and_breaker(s.conn);
  // Taken once the source is complete and compared with both restored spaces. The comparison
  // passes although the restore clears the breaker and changes the device, so it says nothing
  // about those rows; expect_fresh_space covers them.
  const epoch::TableDump before = epoch::dump_user_tables(s.conn);

  backup::BackupSettings settings{dir.file("backups"), key};
  ASSERT_FALSE(backup::engine::probe_backup_dir(settings.dir));
  std::vector<spaces::SpaceIdentity> list{{"main", source, "", std::nullopt, std::nullopt, spaces::file_identity(source)}};
  backup::engine::BatchResult run = backup::engine::backup_space(list, settings, staging, "1.0");
  // These two checks are fatal because the lines after them index outcomes and dereference made.
  ASSERT_EQ(run.outcomes.size(), 1u);
  ASSERT_TRUE(run.outcomes[0].made) << run.outcomes[0].failure.message;
  const fs::path file = run.outcomes[0].made->path;
  const Bytes file_bytes = read_file(file);

  backup::restore::RestoredSpace first = restore(file);
  backup::restore::RestoredSpace second = restore(file);
  EXPECT_NE(first.space_id, second.space_id);
  EXPECT_NE(first.device_id, second.device_id);
  EXPECT_NE(first.device_id, s.device());
  // The two IDs are new on each run and may sort either way, so min and max put the expected names
  // in listing order. Comparing the whole list also shows that no other file was left in the data
  // directory.
  EXPECT_EQ(names_in(data), (std::vector<std::string>{std::min(first.space_id, second.space_id) + ".sqlite3",
                                                      std::max(first.space_id, second.space_id) + ".sqlite3"}));
  for (const auto* space : {&first, &second}) {
    SCOPED_TRACE(space->space_id);
    EXPECT_TRUE(spaces::is_canonical_ulid(space->space_id));
    EXPECT_EQ(space->path, data / (space->space_id + ".sqlite3"));
    EXPECT_EQ(space->source_space_name, "工作区");
    EXPECT_FALSE(space->staging_note);
    expect_fresh_space(space->path, space->device_id);
    Conn conn = Conn::open(space->path.string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(epoch::rows_equal(epoch::dump_user_tables(conn), before));
    // Masking with all keeps the set-ID and sticky bits in the comparison too, so the mode must be
    // exactly 0600.
    EXPECT_EQ((fs::status(space->path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(names_in(staging), std::vector<std::string>{});
  // Restoring must only read the backup file: after two restores it still has the bytes it had
  // before the first.
  EXPECT_EQ(read_file(file), file_bytes);
  // The restored space opens as a live space.
  Conn live = db::open(first.path);
  EXPECT_EQ(clock::Clock::load(live).device_id(), first.device_id);
}

// Each bad database is given one defect, and its trailer otherwise agrees with it, so that the
// refusal text names the check under test and not an earlier one.
TEST_F(RestoreFixture, VersionJournalAndIntegrityChecksRefuseWithTheirTexts) {
  // A database at 36, made by running the migrations up to there.
  fs::path v36 = dir.file("v36.sqlite3");
  {
    // Built on a bare connection because a Space makes a database at the current version, 37.
    Conn conn = Conn::open(v36.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db::apply_base_settings(conn);
    exec(conn, "PRAGMA foreign_keys = ON");
    db::migrate(conn, 36);
    exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {ulid::mint()});
  }
  backup::restore::RestoredSpace migrated = restore(backup_of(v36, 36));
  expect_fresh_space(migrated.path, migrated.device_id);

  fs::path v37 = empty_db("v37.sqlite3");
  EXPECT_NO_THROW(restore(backup_of(v37, 37)));

  // The database and the trailer both say 38, so the two agree and only the test for a newer
  // version can refuse.
  fs::path v38 = make_db("v38.sqlite3", [](Space& s) { exec(s.conn, "PRAGMA user_version = 38"); });
  EXPECT_EQ(refusal(backup_of(v38, 38)),
            "这份备份来自更新版本的澄屿(库 v38,本程序 v37)——请先把澄屿升级到那个版本再恢复");
  // The trailer says 36 over a database at 37: refused before any migration could run.
  EXPECT_EQ(refusal(backup_of(v37, 36)),
            "这份备份文件自相矛盾:文件头记的库版本是 v36,库里写的是 v37 —— 文件被拼接过?不恢复");
  // Leaving out the switch back to DELETE keeps WAL mode recorded in the database file, and the
  // backup carries it along.
  fs::path wal = make_db("wal.sqlite3", [](Space&) {}, true);
  EXPECT_EQ(refusal(backup_of(wal)), "恢复暂存库 journal_mode=wal(必须 delete,连接契约被破坏)");

  fs::path fk = make_db("fk.sqlite3", [](Space& s) {
    std::string topic = notes::create_topic(s.conn, s.clock, "主题");
    without_triggers(s.conn, [&] {
      // With enforcement on, SQLite would reject these rows. The topic exists and the two items do
      // not, so each row breaks one foreign key, which gives the count of 2 in the refusal.
      exec(s.conn, "PRAGMA foreign_keys = OFF");
      exec(s.conn, "INSERT INTO item_topic (item_id, topic_id) VALUES ('NOITEM1', ?1), ('NOITEM2', ?1)", {topic});
    });
  });
  EXPECT_EQ(refusal(backup_of(fk)), "这份备份解出来的库有 2 条外键违例,不恢复");

  fs::path missing = make_db("missing.sqlite3", [](Space& s) {
    std::string item = notes::capture_note(s.conn, s.clock, "有图");
    std::string image = images::add(s.conn, s.clock, item, picture_bytes(3), "image/png").id;
    // The row is deleted with triggers off, so nothing else is changed along with it; the refusal
    // then counts this one image.
    without_triggers(s.conn, [&] { exec(s.conn, "DELETE FROM item_image WHERE id = ?1", {image}); });
  });
  EXPECT_EQ(refusal(backup_of(missing)),
            "这份备份取的时候还有 1 张图没下载完字节,恢复它会永久丢掉这些图,所以不恢复。"
            "出路只有一条:趁另一台还持有这些图,先让它同步完再重新备份");

  // A damaged page: an index's page overwritten, which integrity_check reports in its first row.
  fs::path damaged = make_db("damaged.sqlite3", [](Space& s) {
    exec(s.conn, "CREATE TABLE filler (x TEXT)");
    exec(s.conn, "CREATE INDEX filler_x ON filler (x)");
    // 400 keys of 80 characters put at least 32,000 bytes into the index, so its pages hold real
    // cell content to damage.
    exec(s.conn,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
         "INSERT INTO filler SELECT printf('%080d', i) FROM n");
  });
  {
    Conn conn = Conn::open(damaged.string(), SQLITE_OPEN_READONLY);
    const int64_t root = query_row(conn, "SELECT rootpage FROM sqlite_schema WHERE name = 'filler_x'", {},
                                   [](const Row& r) { return r.integer(0); });
    const int64_t page = query_row(conn, "PRAGMA page_size", {}, [](const Row& r) { return r.integer(0); });
    // Closed before the file is rewritten beneath it.
    conn.close();
    Bytes bytes = read_file(damaged);
    // Pages are numbered from 1, so page root ends at byte root * page. With root 5 and pages of
    // 4096 bytes that is 20480, and bytes 20180 to 20479 are overwritten. SQLite fills a page with
    // cells from its end, so this hits cells and not the page header.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(root * page - 300), 300, uint8_t{0x5A});  // cell content
    write_file(damaged, bytes);
  }
  std::string text = refusal(backup_of(damaged));
  EXPECT_TRUE(text.starts_with("这份备份解出来的库自身完整性检查没过(integrity_check:")) << text;
  // A text quoting "ok" would mean that the refusal shows something other than the damage found.
  EXPECT_FALSE(text.starts_with("这份备份解出来的库自身完整性检查没过(integrity_check:ok)")) << text;

  // Checked once for the whole test: neither the six refusals nor the two successful restores may
  // leave a file in staging.
  EXPECT_EQ(names_in(staging), std::vector<std::string>{});
  EXPECT_EQ(names_in(data).size(), 2u);  // the v36 and v37 restores
}

// Calls the opening and closing steps directly on a plain database, without a backup file, because
// a full restore sets the new identity before it closes.
TEST_F(RestoreFixture, CloseRefusesWithoutANewIdentityOrWithACompanionLeft) {
  const fs::path db = empty_db("c.sqlite3");
  auto closing_text = [&](std::optional<std::string> device_id) {
    // The same file is opened anew on each call, so a call that closes must leave it fit to be
    // opened again.
    backup::restore::StagedRestore staged = backup::restore::open_staged_db(db);
    staged.device_id = std::move(device_id);
    try {
      backup::restore::close_and_flush(std::move(staged), backup::Trailer{});
    } catch (const RestoreError& e) {
      return e.message();
    }
    return std::string("closed");
  };
  EXPECT_EQ(closing_text(std::nullopt), "身份清场没跑过就来关库(必是 bug)");
  EXPECT_EQ(closing_text("01HQAAAAAAAAAAAAAAAAAAAAA1"), "closed");
  // Written last, since the leftover would make the successful close above fail as well. An empty
  // file is enough to be refused.
  write_file(db.native() + "-wal", Bytes{});
  EXPECT_EQ(closing_text("01HQAAAAAAAAAAAAAAAAAAAAA1"),
            fmt::format("恢复暂存库关闭后仍有 {}-wal 残留(DELETE journal 契约被破坏),不落位", db.string()));
}

TEST_F(RestoreFixture, AnExistingDestinationIsNeverOverwritten) {
  fs::path file = backup_of(empty_db("a.sqlite3"));
  // The clock and the random source give the same values to the next two ULIDs, this test's and the
  // restore's staging name, and real ones afterwards (compaction mints many more).
  int clock_calls = 0, random_calls = 0;
  // Installed after the backup file is made, because ULIDs minted while making it would use up the
  // fixed values.
  wallclock::set_source_for_tests([&] {
    if (clock_calls++ < 2) return int64_t{1'700'000'000'000'000'000};
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  });
  std::random_device device;
  random::set_source_for_tests([&](std::span<uint8_t> out) {
    // The counting relies on one mint asking each source once: call 0 serves the mint below, call
    // 1 the restore. If a mint asked twice, the restore would get a fresh ID and meet no existing
    // file.
    const bool fixed = random_calls++ < 2;
    for (uint8_t& b : out) b = fixed ? uint8_t{0x11} : static_cast<uint8_t>(device());
  });
  const std::string id = ulid::mint();
  write_file(data / (id + ".sqlite3"), Bytes{'k', 'e', 'e', 'p'});
  std::string text = refusal(file);
  // Both sources are put back before the test ends, because the lambdas hold references to its
  // local variables.
  wallclock::set_source_for_tests({});
  random::set_source_for_tests({});
  // The message names the path built from the staging ULID, so the space ID of a restore is the
  // ULID drawn for its staging name.
  EXPECT_EQ(text, fmt::format("{} 已经有文件了,没有覆盖它", (data / (id + ".sqlite3")).string()));
  EXPECT_EQ(read_file(data / (id + ".sqlite3")), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(names_in(staging), std::vector<std::string>{});
}

// Fails the first write or sync, then the second and so on, with a full restore each time, until a
// restore needs fewer than nth of them and succeeds.
TEST_F(RestoreFixture, FailingWritesAndSyncsOfTheStagedDatabaseLeaveNothingBehind) {
  fs::path file = backup_of(make_db("s.sqlite3", [](Space& s) { fill_space(s); }));
  ASSERT_TRUE(FailingVfs::install());
  backup::restore::set_staged_vfs_for_tests(FailingVfs::kName);
  bool restored = false;
  int nth = 1;
  // The counter is raised once more after the successful round. If rounds 1 and 2 fail and round 3
  // restores, nth ends at 4, so the check for more than 3 asks for at least two failed rounds. The
  // limit of 2000 ends the loop if no round succeeds.
  for (; !restored && nth < 2000; ++nth) {
    SCOPED_TRACE(nth);
    FailingVfs::arm(nth);
    try {
      restore(file);
      restored = true;
    } catch (const RestoreError& e) {
      const std::string text = e.message();
      // Only these openings are accepted: an error from another stage, or one without a stage,
      // fails the round.
      EXPECT_TRUE(text.starts_with("清除备份里的同步身份失败:") || text.starts_with("重建这份库的本机身份失败:") ||
                  text.starts_with("把这份备份从 v"))
          << text;
      EXPECT_EQ(names_in(staging), std::vector<std::string>{});
      EXPECT_EQ(names_in(data), std::vector<std::string>{});
      EXPECT_FALSE(e.plaintext_left());
    }
  }
  // The armed fault and the chosen VFS outlive this test body, so both are undone before the final
  // expectations.
  FailingVfs::arm(0);
  backup::restore::set_staged_vfs_for_tests("");
  EXPECT_TRUE(restored);
  EXPECT_GT(nth, 3);  // writes and syncs were there to fail
  EXPECT_EQ(names_in(data).size(), 1u);
}

TEST_F(RestoreFixture, CleanupThatFailsIsReported) {
  fs::path fk = make_db("fk.sqlite3", [](Space& s) {
    without_triggers(s.conn, [&] {
      exec(s.conn, "PRAGMA foreign_keys = OFF");
      // Neither the item nor the topic exists, so this one row breaks two foreign keys and the
      // refusal below counts 2.
      exec(s.conn, "INSERT INTO item_topic (item_id, topic_id) VALUES ('NOITEM', 'NOTOPIC')");
    });
  });
  fs::path good = backup_of(empty_db("good.sqlite3"));
  fs::path bad = backup_of(fk);
  platform::FaultyFiles faulty;
  {
    platform::FilesOverride override(faulty);
    // The fault has to last through both restores below: the refused one and the one that
    // succeeds.
    faulty.fail(platform::FileOp::Remove, std::errc::permission_denied, 0);
    try {
      restore(bad);
      ADD_FAILURE();
    } catch (const RestoreError& e) {
      ASSERT_TRUE(e.plaintext_left());
      EXPECT_TRUE(e.plaintext_left()->starts_with("明文临时快照删不掉(")) << *e.plaintext_left();
      // The reason for the refusal comes first and the cleanup problem is appended, so neither
      // hides the other.
      EXPECT_EQ(e.message(), "这份备份解出来的库有 2 条外键违例,不恢复;另外:" + *e.plaintext_left());
    }
    // After placement the staging name cannot go: the space is restored all the same.
    backup::restore::RestoredSpace space = restore(good);
    ASSERT_TRUE(space.staging_note);
    EXPECT_TRUE(space.staging_note->starts_with("明文临时快照删不掉(")) << *space.staging_note;
    expect_fresh_space(space.path, space.device_id);
  }
  // Runs after the override has gone out of scope, so the files that both restores had to leave
  // can now be removed.
  EXPECT_TRUE(backup::engine::sweep_staging(staging).clean);
}

TEST_F(RestoreFixture, DamagedOrMistypedFilesFailAndLeaveStagingEmpty) {
  const Bytes whole = backup_bytes(read_file(make_db("s.sqlite3", [](Space& s) { fill_space(s); })), 4096, key,
                                   test_salt(), test_meta());
  const std::vector<FrameSpan> frames = frames_of(whole);
  // Frame 2 is cut at and altered below, and more than three frames leave at least one after it.
  ASSERT_GT(frames.size(), 3u);
  fs::path file = dir.file("t.qvbak");
  // Writes the bytes afresh on each call and checks both directories after each refusal, so a
  // leftover is reported with the damage that caused it.
  auto refused_with = [&](const Bytes& bytes, const backup::BackupKey& with) {
    write_file(file, bytes);
    try {
      backup::restore::restore_from_file(file, with, staging, data);
    } catch (const RestoreError& e) {
      EXPECT_EQ(names_in(staging), std::vector<std::string>{});
      EXPECT_EQ(names_in(data), std::vector<std::string>{});
      EXPECT_FALSE(e.plaintext_left());
      return e.message();
    }
    ADD_FAILURE() << "restored";
    return std::string();
  };
  // The cut falls exactly where frame 2 starts. Frames 0 and 1 stay whole, so the missing trailer
  // is reported and not a failed authentication.
  Bytes truncated(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(frames[2].offset));
  EXPECT_EQ(refused_with(truncated, key), "备份文件结构不对:文件在 trailer 之前就结束了(被截断?)");
  Bytes flipped = whole;
  // A frame has a 5-byte head, so offset 40 lies 35 bytes into the sealed part.
  flipped[frames[2].offset + 40] ^= 0x04;
  EXPECT_EQ(refused_with(flipped, key), "备份文件认证失败(被改过,或不是这把钥的)");
  EXPECT_EQ(refused_with(whole, test_key(9)), "这份备份不是当前备份码对应的");
  EXPECT_EQ(refused_with(whole, test_key(9)), backup::VerifyError::wrong_key().text());
  fs::remove(file);
  try {
    // Called directly because refused_with would write the file again.
    restore(file);
    ADD_FAILURE();
  } catch (const RestoreError& e) {
    EXPECT_EQ(e.kind(), RestoreError::Kind::Gone);
  }

  // Every byte of the preamble, the header and the frame heads, and random sealed bytes.
  std::vector<size_t> offsets;
  for (size_t at = 0; at < frames[0].offset; ++at) offsets.push_back(at);
  for (const FrameSpan& f : frames)
    for (size_t at = f.offset; at < f.offset + 5; ++at) offsets.push_back(at);
  // A fixed seed picks the same offsets on each run, so a failure can be repeated.
  std::mt19937 rng(29);
  for (int i = 0; i < 256; ++i) {
    const FrameSpan& f = frames[rng() % frames.size()];
    // The remainder is below sealed_len, so the offset stays between the frame's head and its end.
    offsets.push_back(f.offset + 5 + rng() % f.sealed_len);
  }
  for (size_t at : offsets) {
    SCOPED_TRACE(at);
    Bytes damaged = whole;
    // One bit changes, chosen by the offset: at offset 10 it is bit 2, value 0x04.
    damaged[at] ^= static_cast<uint8_t>(1u << (at % 8));
    write_file(file, damaged);
    // The expected text comes from checking the same file without restoring it, so a restore must
    // give the same reason as a check. The assertion after it demands that the check notices each
    // of these changes.
    const std::string expected = verdict(file, key);
    ASSERT_NE(expected, "ok");
    EXPECT_EQ(refused_with(damaged, key), expected);
  }

  // A failing plaintext write.
  platform::FaultyFiles faulty;
  platform::FilesOverride override(faulty);
  faulty.fail(platform::FileOp::Write, std::errc::no_space_on_device, 2);
  // The failed plaintext write is reported inside the read failure's text, followed by the
  // system's own message for the error code.
  EXPECT_EQ(refused_with(whole, key),
            "读备份文件失败(可能只是一时读不到):写出明文失败:" + std::make_error_code(std::errc::no_space_on_device).message());
}

// Round k kills the child at its k-th step, so the rounds move through the restore one step at a
// time until a child reaches the end.
TEST_F(RestoreFixture, KilledAtEveryStepLeavesNothingOrAWholeSpace) {
  fs::path file = backup_of(make_db("s.sqlite3", [](Space& s) { fill_space(s); }), 37, 65536);
  const Bytes file_bytes = read_file(file);
  bool finished = false;
  int k = 1;
  for (; !finished && k < 400; ++k) {
    SCOPED_TRACE(k);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      // The hook is set in the child only, so the parent's sweep below is not killed. SIGKILL
      // cannot be caught and runs no destructors, so the child's files stay as they were at that
      // step.
      backup::engine::set_step_hook_for_tests([&](std::string_view) {
        if (++seen == k) raise(SIGKILL);
      });
      try {
        restore(file);
      } catch (...) {
        // _exit ends the child without unwinding the test; otherwise its copy of the fixture would
        // delete the directory that the parent still uses.
        _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A normal exit means that the restore had fewer than k steps, so there are no later ones to
    // try.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      finished = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
    }
    std::vector<std::string> placed = names_in(data);
    ASSERT_LE(placed.size(), 1u);
    if (!placed.empty()) {
      Conn conn = Conn::open((data / placed[0]).string(), SQLITE_OPEN_READONLY);
      // The child's result died with it, so the device ID is read from the placed file itself.
      const std::string device = *epoch::read_meta(conn, "device_id");
      conn.close();
      expect_fresh_space(data / placed[0], device);
      // Removed so that the next round again starts with an empty data directory and may find one
      // file at most.
      fs::remove(data / placed[0]);
    }
    EXPECT_TRUE(backup::engine::sweep_staging(staging).clean);
    EXPECT_EQ(names_in(staging), std::vector<std::string>{});
    EXPECT_EQ(read_file(file), file_bytes);
  }
  EXPECT_TRUE(finished);
  // k is raised once more after the last round, so a value of 16 means that round 15 finished and
  // 14 rounds were killed before it.
  EXPECT_GT(k, 15);
}

}  // namespace
}  // namespace qv::test
