// A backup killed at every step: the child process backs up two spaces and SIGKILLs itself at the
// k-th step of the step hook (each step of a space's backup and each write of the file).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backup/coordinator.h"
#include "backup/engine.h"
#include "backup/reader.h"
#include "base/db.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "util/temp_dir.h"

namespace qv::backup::engine {
namespace {

namespace fs = std::filesystem;

// Checks that a backup run may die at any call of the step hook without leaving a damaged finished
// file. For each k the test forks a child that runs the whole batch; the parent waits, sweeps the
// staging area, verifies the finished files and probes the folder. The loop ends with the first
// child that outlives its hook calls and exits normally. Dumps of the filler rows before and after
// show that the source data is unchanged.
std::string dump(const fs::path& path) {
  Conn conn = db::open(path);
  std::string out;
  for (auto& row : query_rows(conn, "SELECT hex(b) FROM filler", {}, [](const Row& r) { return r.text(0); })) out += row;
  return out;
}

TEST(KilledBackup, EveryInterruptionLeavesOnlyWholeBackupsAndASweepableStagingArea) {
  test::TempDir dir;
  BackupSettings settings{dir.file("backups"), {}};
  settings.key.fill(3);
  fs::path staging = dir.file("staging");
  std::vector<spaces::SpaceIdentity> list;
  for (const char* id : {"main", "01HQAAAAAAAAAAAAAAAAAAAAA1"}) {
    fs::path path = dir.file(std::string(id) + ".sqlite3");
    {
      Conn conn = db::open(path);
      exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {ulid::mint()});
      exec(conn, "CREATE TABLE filler (b BLOB)");
      exec(conn, "INSERT INTO filler VALUES (randomblob(600000))");
    }
    list.push_back({id, path, "", std::nullopt, std::nullopt, spaces::file_identity(path)});
  }
  std::vector<std::string> dumps = {dump(list[0].path), dump(list[1].path)};
  ASSERT_FALSE(probe_backup_dir(settings.dir));

  bool finished = false;
  for (int k = 1; !finished && k < 200; ++k) {
    SCOPED_TRACE(k);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      set_step_hook_for_tests([&](std::string_view) {
        // Each child starts with its own seen at 0, so child k gets through k - 1 calls. SIGKILL
        // cannot be caught, so no destructor or cleanup code runs.
        if (++seen == k) raise(SIGKILL);
      });
      BatchResult result = backup_space(list, settings, staging, "1.0");
      // _exit skips the destructors of objects copied by fork, such as dir, which belong to the
      // parent.
      _exit(result.outcomes.size() == 2 && result.outcomes[0].made && result.outcomes[1].made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      finished = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
    }
    EXPECT_TRUE(sweep_staging(staging).clean);
    for (const auto& entry : fs::directory_iterator(settings.dir)) {
      std::string name = entry.path().filename().string();
      if (is_partial_name(name)) continue;  // hidden, never listed as a backup
      EXPECT_NO_THROW(verify_backup(entry.path(), settings.key)) << name;
    }
    ASSERT_FALSE(probe_backup_dir(settings.dir, true));  // the next run's probe removes temporaries
    for (const auto& entry : fs::directory_iterator(settings.dir))
      EXPECT_FALSE(is_partial_name(entry.path().filename().string()));
  }
  // Stays false if 199 kills did not reach the end of a run, so a bound that is too small fails
  // here.
  EXPECT_TRUE(finished);
  EXPECT_EQ(dump(list[0].path), dumps[0]);
  EXPECT_EQ(dump(list[1].path), dumps[1]);
}

}  // namespace
}  // namespace qv::backup::engine
