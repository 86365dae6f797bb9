/*
 * Runs the batch engine directly, without a coordinator, over SQLite files made for each test.
 * backup_space takes identities recorded at discovery, goes through a plaintext snapshot in the
 * staging directory, and returns one outcome for each space it reached plus an optional stop for
 * the whole batch. The tests separate failures that cost a single space from those that end the
 * batch, and check what is left on disk in both cases. Faults come from a FaultyFiles installed
 * for a scope, while the clock and random sources are process-wide and must be put back by the
 * test that sets them.
 */
#include "backup/engine.h"

#include "backup/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "backup/reader.h"
#include "base/db.h"
#include "base/platform/files.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "base/util/wallclock.h"
#include "util/temp_dir.h"

namespace qv::backup::engine {
namespace {

namespace fs = std::filesystem;
using platform::FileOp;

BackupKey key_of(uint8_t b) {
  BackupKey key;
  key.fill(b);
  return key;
}

struct SpacesFixture : ::testing::Test {
  test::TempDir dir;
  fs::path staging = dir.file(".backup-staging");
  BackupSettings settings{dir.file("backups"), key_of(7)};

  // The inner scope closes the connection before file_identity is taken, so the identity describes
  // the finished file. The random blob makes the database at least 300,000 bytes, and user_version
  // is changed last so that the schema is already in place when a wrong version is faked.
  spaces::SpaceIdentity make_space(const std::string& id, int64_t version = kSchemaVersion,
                                   std::optional<fs::path> where = std::nullopt) {
    fs::path path = where.value_or(dir.path()) / (id == "main" ? "notebook.sqlite3" : id + ".sqlite3");
    {
      Conn conn = db::open(path);
      exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {ulid::mint()});
      exec(conn, "CREATE TABLE IF NOT EXISTS filler (b BLOB)");
      exec(conn, "INSERT INTO filler VALUES (randomblob(300000))");
      if (version != kSchemaVersion) exec_batch(conn, "PRAGMA user_version = " + std::to_string(version));
    }
    return {id, path, "", std::nullopt, std::nullopt, spaces::file_identity(path)};
  }

  std::vector<fs::path> backup_names() {
    std::vector<fs::path> out;
    if (fs::exists(settings.dir))
      for (const auto& e : fs::directory_iterator(settings.dir)) out.push_back(e.path().filename());
    return out;
  }
  bool staging_empty() { return !fs::exists(staging) || fs::is_empty(staging); }
};

TEST_F(SpacesFixture, BacksUpEverySpaceAndFailsAWrongVersionAlone) {
  fs::create_directories(settings.dir);
  std::vector<spaces::SpaceIdentity> list = {make_space("main"), make_space("01HQAAAAAAAAAAAAAAAAAAAAA1", 36),
                                             make_space("01HQAAAAAAAAAAAAAAAAAAAAA2")};
  BatchResult result = backup_space(list, settings, staging, "1.0");
  ASSERT_EQ(result.outcomes.size(), 3u);
  // The space at version 36 fails by itself; the batch goes on and still backs up the one after
  // it.
  EXPECT_FALSE(result.stop);
  ASSERT_TRUE(result.outcomes[0].made);
  EXPECT_FALSE(result.outcomes[1].made);
  EXPECT_EQ(result.outcomes[1].failure.message,
            "空间 01HQAAAAAAAAAAAAAAAAAAAAA1 的库版本是 v36,本程序是 v37——版本对不上的库不备");
  ASSERT_TRUE(result.outcomes[2].made);
  // The name carries just the first eight characters of a long id: an 8-character prefix, 8 of the
  // id and a hyphen make 17.
  EXPECT_EQ(result.outcomes[2].made->path.filename().string().substr(0, 17), "quorvel-01HQAAAA-");
  EXPECT_EQ(result.outcomes[0].made->path.filename().string().substr(0, 13), "quorvel-main-");
  for (int i : {0, 2}) {
    const MadeBackup& made = *result.outcomes[i].made;
    VerifiedBackup verified = verify_backup(made.path, settings.key);
    EXPECT_EQ(made.bytes, verified.trailer.plain_bytes);
    EXPECT_EQ(made.salt, verified.salt);
    EXPECT_EQ(verified.trailer.user_version, 37);
    EXPECT_LT(made.bytes, fs::file_size(made.path));  // the plaintext size, not the file's
    EXPECT_EQ(fs::status(made.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(backup_names().size(), 2u);  // no temporary left
  EXPECT_TRUE(staging_empty());
}

TEST_F(SpacesFixture, AFileRenamedOverASpaceAfterDiscoveryIsRefused) {
  spaces::SpaceIdentity space = make_space("01HQAAAAAAAAAAAAAAAAAAAAA1");
  spaces::SpaceIdentity other = make_space("01HQAAAAAAAAAAAAAAAAAAAAA2");
  // The path still leads to a valid database, but one belonging to the other space. The version
  // matches too, so the identity recorded in space is what exposes the swap.
  fs::rename(other.path, space.path);
  BatchResult result = backup_space({space}, settings, staging, "1.0");
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_EQ(result.outcomes[0].failure.message,
            "空间 01HQAAAAAAAAAAAAAAAAAAAAA1 的库文件在这中间被换过了(物理身份对不上)——这一份不备,免得把别人的库按这个空间的身份存下来");
  EXPECT_TRUE(staging_empty());
}

TEST_F(SpacesFixture, SnapshotsStayConsistentWhileTheLiveDatabaseIsWritten) {
  fs::create_directories(settings.dir);
  spaces::SpaceIdentity space = make_space("main");
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    Conn conn = db::open(space.path);
    while (!stop) exec(conn, "INSERT INTO filler VALUES (randomblob(20000))");
  });
  for (int i = 0; i < 3; ++i) {
    BatchResult result = backup_space({space}, settings, staging, "1.0");
    // EXPECT rather than ASSERT keeps control in this function. A fatal assertion would return
    // before join, and destroying a joinable std::thread terminates the process.
    EXPECT_TRUE(result.outcomes[0].made) << result.outcomes[0].failure.message;
  }
  stop = true;
  writer.join();
}

// Each injected failure gives its step's text and leftover, and leaves no temporary and no
// plaintext behind unless the outcome names it.
TEST_F(SpacesFixture, InjectedFailures) {
  struct Case {
    const char* name;
    std::function<void(platform::FaultyFiles&, const fs::path& staging, const fs::path& backups)> arrange;
    std::string text_start;
    Leftover::Kind leftover;
    std::optional<StopReason> stop;
  };
  // The third write fails, and then the first removal fails as well, so the cut-off backup file
  // stays and has to be reported as BrokenBackup.
  auto partial_remove = [](platform::FaultyFiles& f, const fs::path&, const fs::path&) {
    f.fail(FileOp::Write, std::errc::no_space_on_device, 3);
    f.fail(FileOp::Remove, std::errc::permission_denied, 1);
  };
  // The staging and plaintext-left cases expect a stop, since going on would meet the same problem
  // or add more plaintext. The others expect the batch to continue with the second space.
  std::vector<Case> cases = {
      {"create", [](auto& f, auto&, auto&) { f.fail(FileOp::CreateNew, std::errc::permission_denied); },
       "建备份文件失败 ", Leftover::Kind::None, std::nullopt},
      {"write", [](auto& f, auto&, auto&) { f.fail(FileOp::Write, std::errc::no_space_on_device, 3); }, "写帧",
       Leftover::Kind::None, std::nullopt},
      {"flush", [](auto& f, auto&, auto&) { f.fail(FileOp::SyncFile, std::errc::io_error); }, "刷写备份文件失败:",
       Leftover::Kind::None, std::nullopt},
      {"write and delete", partial_remove, "写帧", Leftover::Kind::BrokenBackup, std::nullopt},
      {"snapshot", [](auto& f, auto&, auto&) { f.fail(FileOp::CreateExclusive, std::errc::permission_denied); },
       "取快照失败:", Leftover::Kind::None, std::nullopt},
      {"read snapshot", [](auto& f, auto&, auto&) { f.fail(FileOp::OpenRead, std::errc::io_error); },
       "读临时快照失败:", Leftover::Kind::None, std::nullopt},
      {"staging", [](auto& f, auto&, auto&) { f.fail(FileOp::CreateDirs, std::errc::permission_denied); },
       "建备份暂存目录失败 ", Leftover::Kind::None, StopReason::StagingProblem},
      {"plaintext left", [](auto& f, auto&, auto&) { f.fail(FileOp::Remove, std::errc::permission_denied, 2); },
       "明文临时快照删不掉(1 处)", Leftover::Kind::UnverifiedBackup, StopReason::PlaintextLeft},
      {"read plaintext", [](auto& f, auto&, auto&) { f.fail(FileOp::Read, std::errc::io_error, 0); },
       "读明文失败:", Leftover::Kind::None, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's leftovers out of the next one's file count.
    test::TempDir here;
    BackupSettings s{here.file("backups"), key_of(7)};
    fs::path st = here.file("staging");
    fs::create_directories(s.dir);
    spaces::SpaceIdentity space = make_space("main", kSchemaVersion, here.path());
    // The second space shows whether the batch went on: after a stop there must be one outcome,
    // not two.
    spaces::SpaceIdentity second = make_space("01HQAAAAAAAAAAAAAAAAAAAAA2", kSchemaVersion, here.path());
    BatchResult result;
    {
      platform::FaultyFiles faulty;
      c.arrange(faulty, st, s.dir);
      platform::FilesOverride use(faulty);
      result = backup_space({space, second}, s, st, "1.0");
    }
    ASSERT_FALSE(result.outcomes.empty());
    const SpaceOutcome& first = result.outcomes[0];
    ASSERT_FALSE(first.made);
    EXPECT_EQ(first.failure.message.rfind(c.text_start, 0), 0u) << first.failure.message;
    EXPECT_EQ(first.failure.leftover.kind, c.leftover);
    EXPECT_EQ(result.stop.has_value(), c.stop.has_value());
    if (c.stop) {
      EXPECT_EQ(result.stop->reason, *c.stop);
      EXPECT_EQ(result.outcomes.size(), 1u);
    }
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(s.dir)) {
      // The second space may have been backed up normally, so its file is left out of the count.
      // Whatever else is in the directory must be the leftover named by the first outcome.
      if (result.outcomes.size() > 1 && result.outcomes[1].made && e.path() == result.outcomes[1].made->path) continue;
      ++files;
      EXPECT_EQ(e.path(), first.failure.leftover.path);
    }
    EXPECT_EQ(files, c.leftover == Leftover::Kind::None ? 0u : 1u);
    // Staging is checked only when the batch went on, because a stop means it could not be
    // prepared or still holds plaintext.
    if (!c.stop) {
      EXPECT_TRUE(fs::is_empty(st));
    }
  }
}

TEST_F(SpacesFixture, AnExistingFinalNameIsNeverOverwritten) {
  fs::create_directories(settings.dir);
  spaces::SpaceIdentity space = make_space("main");
  // Fixing the clock and the random bytes makes the file name predictable, so the test can occupy
  // it first. The value is 2025-01-01T00:00:00Z in nanoseconds.
  wallclock::set_source_for_tests([] { return int64_t{1'735'689'600'000'000'000}; });
  random::set_source_for_tests([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), uint8_t{5}); });
  std::string name = backup_file_name("main", wallclock::now_ns());
  std::ofstream(settings.dir / name) << "mine";
  BatchResult result = backup_space({space}, settings, staging, "1.0");
  // Both sources are restored before the first assertion, so a failing ASSERT cannot leave them
  // fixed for later tests.
  wallclock::set_source_for_tests({});
  random::set_source_for_tests({});
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_EQ(result.outcomes[0].failure.message, "这个名字已经有文件了,没有覆盖它:" + (settings.dir / name).string());
  std::ifstream in(settings.dir / name);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "mine");
  EXPECT_EQ(backup_names().size(), 1u);
  EXPECT_EQ(name.substr(0, 30), "quorvel-main-20250101T000000Z-");
}

TEST_F(SpacesFixture, ProbeLeavesNothingAndOnlyASlotHolderDeletesTemporaries) {
  fs::create_directories(settings.dir);
  std::ofstream(settings.dir / ".quorvel-main-x.qvbak.partial") << "cut";
  // An empty result means the directory is usable. By default the probe leaves the existing
  // .partial file alone, as it may belong to a running backup; passing true below is what deletes
  // it.
  EXPECT_FALSE(probe_backup_dir(settings.dir));
  EXPECT_EQ(backup_names().size(), 1u);
  EXPECT_FALSE(probe_backup_dir(settings.dir, true));
  EXPECT_TRUE(backup_names().empty());

  platform::FaultyFiles faulty;
  faulty.fail(FileOp::SyncFile, std::errc::io_error);
  platform::FilesOverride use(faulty);
  auto stop = probe_backup_dir(settings.dir);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->reason, StopReason::BackupDirUnusable);
  EXPECT_EQ(stop->message, "写不进 " + settings.dir.string() + ":" + std::make_error_code(std::errc::io_error).message());
  // The probe's own file must be gone even though syncing it failed.
  EXPECT_TRUE(backup_names().empty());
}

}  // namespace
}  // namespace qv::backup::engine
