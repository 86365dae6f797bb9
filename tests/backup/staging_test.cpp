/*
 * Checks the sweep that empties a staging directory of leftover plaintext database copies, and the
 * removal of one snapshot with its side files. Each test lays out real files in its own temporary
 * directory, runs the sweep or the removal, then compares both the returned result and what is
 * left on disk. Report texts are compared word for word, so a change of wording has to be made
 * here too.
 */
#include "backup/staging.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/platform/files.h"
#include "util/temp_dir.h"

namespace qv::backup::engine {
namespace {

namespace fs = std::filesystem;
constexpr const char* kDbFile = "01HQZZZZZZZZZZZZZZZZZZZZZZ.sqlite3";  // a snapshot file's name

void touch(const fs::path& path) { std::ofstream(path) << "plain"; }

TEST(StagingSweep, DeletesOnlySnapshotFilesAndReportsTheRest) {
  test::TempDir dir;
  fs::path staging = dir.file("staging");
  fs::create_directories(staging);
  const std::string stem = kDbFile;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) touch(staging / (stem + suffix));
  // Near misses that must survive: two suffixes at once, lower case, a first character of 8 or 9,
  // and a plain word. A ULID's 26 base-32 characters could hold 130 bits for a 128-bit value, so
  // its first character is at most 7.
  const char* kept[] = {"01HQZZZZZZZZZZZZZZZZZZZZZZ.sqlite3-wal-shm", "01hqzzzzzzzzzzzzzzzzzzzzzz.sqlite3",
                        "81HQZZZZZZZZZZZZZZZZZZZZZZ.sqlite3", "91HQZZZZZZZZZZZZZZZZZZZZZZ.sqlite3", "notes.sqlite3"};
  for (const char* name : kept) touch(staging / name);
  // A matching name is not enough: this directory and the symlink below carry well-formed names
  // but are not regular files.
  fs::create_directory(staging / "01HQYYYYYYYYYYYYYYYYYYYYYY.sqlite3");
  touch(dir.file("outside"));
  fs::create_symlink(dir.file("outside"), staging / "01HQXXXXXXXXXXXXXXXXXXXXXX.sqlite3");

  StagingSweep sweep = sweep_staging(staging);
  EXPECT_FALSE(sweep.clean);
  EXPECT_EQ(sweep.cleaned, 4u);
  EXPECT_TRUE(sweep.undeletable.empty());
  // The five kept names, the directory and the symlink.
  EXPECT_EQ(sweep.unrecognised.size(), 7u);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(staging / (stem + suffix)));
  for (const char* name : kept) EXPECT_TRUE(fs::exists(staging / name)) << name;
  EXPECT_TRUE(fs::exists(dir.file("outside")));
}

TEST(StagingSweep, AbsentIsCleanAndNotCreatedALinkIsDirtyAndNotFollowed) {
  test::TempDir dir;
  EXPECT_TRUE(sweep_staging(dir.file("none")).clean);
  EXPECT_FALSE(fs::exists(dir.file("none")));

  fs::create_directory(dir.file("real"));
  touch(dir.file("real") / kDbFile);
  fs::create_directory_symlink(dir.file("real"), dir.file("link"));
  StagingSweep sweep = sweep_staging(dir.file("link"));
  // A symlinked staging directory is itself the one entry reported, and the snapshot behind it
  // stays untouched.
  ASSERT_EQ(sweep.undeletable.size(), 1u);
  EXPECT_EQ(sweep.undeletable[0].second,
            dir.file("link").string() + " 不是一个真实目录(symlink / 别的东西?)——不跟着走,这里要放的是明文整库副本");
  EXPECT_TRUE(fs::exists(dir.file("real") / kDbFile));
  EXPECT_FALSE(staging_db_path(dir.file("link")).snapshot);
}

TEST(StagingSweep, CleanAfterDeletingAndTheExactDirtyReport) {
  test::TempDir dir;
  fs::create_directory(dir.file("s"));
  // The += appends to the name without a separator, where / would make the suffix a child path.
  for (const char* suffix : {"", "-wal", "-shm"}) touch(fs::path(dir.file("s") / kDbFile) += suffix);
  StagingSweep clean = sweep_staging(dir.file("s"));
  // The flag describes the state after the sweep, so files that were found and deleted still count
  // as clean.
  EXPECT_TRUE(clean.clean);
  EXPECT_EQ(sweep_report(clean), "备份暂存区干净");

  StagingSweep dirty;
  dirty.clean = false;
  dirty.undeletable = {{"/s/A", "Permission denied"}};
  dirty.unrecognised = {"/s/x", "/s/y"};
  EXPECT_EQ(sweep_report(dirty),
            "备份暂存区没清干净(已清 0 个):1 个删不掉、2 个不认识。⛔ 这些是**明文**数据库副本,清干净之前不再产生新备份。"
            "\n  删不掉:/s/A —— Permission denied\n  不认识:/s/x\n  不认识:/s/y");
}

TEST(PlaintextSnapshot, RemovalTriesEveryFileAndCountsFailures) {
  test::TempDir dir;
  auto staged = staging_db_path(dir.file("s"));
  ASSERT_TRUE(staged.snapshot);
  // The directory did not exist before staging_db_path, which therefore creates it with access for
  // its owner alone.
  EXPECT_EQ(fs::status(dir.file("s")).permissions() & fs::perms::all, fs::perms::owner_all);
  PlaintextSnapshot& snapshot = *staged.snapshot;
  EXPECT_FALSE(remove_plaintext_snapshot(snapshot));  // never created: removed
  EXPECT_TRUE(snapshot.removed());

  PlaintextSnapshot second(dir.file("s") / kDbFile);
  for (const fs::path& file : snapshot_files(second.path())) touch(file);
  platform::FaultyFiles faulty;
  // Just the first removal of the -wal file fails; the other files can be deleted.
  faulty.fail(platform::FileOp::Remove, std::errc::permission_denied, 1, second.path().string() + "-wal");
  platform::FilesOverride use(faulty);
  auto text = remove_plaintext_snapshot(second);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "明文临时快照删不掉(1 处),盘上留着**明文数据库副本**:" + second.path().string() +
                       "-wal —— Permission denied");
  // One file left behind keeps the whole snapshot unremoved, even though the main file is gone.
  EXPECT_FALSE(second.removed());
  EXPECT_TRUE(fs::exists(second.path().string() + "-wal"));
  EXPECT_FALSE(fs::exists(second.path()));
}

}  // namespace
}  // namespace qv::backup::engine
