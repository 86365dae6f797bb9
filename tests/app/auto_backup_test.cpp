/*
 * Runs auto_backup_loop on a real thread with a 10 ms tick and checks what reaches the windows and
 * the error stream. The fixture's coordinator keeps its files in a temporary folder, and the auto
 * file there decides what each tick does. run_for starts the loop, lets it tick and joins it, so a
 * test can change that file, the clock or the file layer between two runs.
 */
#include "app/auto_backup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/db.h"
#include "base/platform/files.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "util/temp_dir.h"

namespace qv::app {
namespace {

// The emitter captures this, so an Emitted must outlive the loop that holds the emitter. Events
// arrive on the loop's thread under the mutex; the tests read them without it because run_for has
// joined that thread by then.
struct Emitted {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  EmitToAllWindows emitter() {
    return [this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), payload);
    };
  }
};

struct TickerTest : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<backup::BackupCoordinator> coord = std::make_shared<backup::BackupCoordinator>(
      backup::coordinator::paths_in_app_dirs(dir.path(), dir.path(), dir.file("notebook.sqlite3")), "1.0");
  TickerTest() { platform::set_protector(platform::fake_protector()); }

  // stop and err are borrowed by the loop's thread, so the join must come before this returns. At
  // 10 ms a tick, a total of 100 ms leaves room for about ten ticks.
  void run_for(std::chrono::milliseconds total, Emitted& emitted, std::ostream& err) {
    std::atomic<bool> stop = false;
    std::thread t([&] { auto_backup_loop(coord, emitted.emitter(), std::chrono::milliseconds(10), stop, err); });
    std::this_thread::sleep_for(total);
    stop = true;
    t.join();
  }
  void enable() {
    backup::AutoFile file;
    file.enabled = true;
    backup::automatic::save_auto_file(coord->paths().auto_file, file);
  }
};

TEST_F(TickerTest, AFailedSpaceIsToldOnceAndACleanRunNotAtAll) {
  coord->confirm_setup(coord->begin_setup(std::nullopt));
  {
    Conn conn = db::open(dir.file("notebook.sqlite3"));
    exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {ulid::mint()});
  }
  enable();
  Emitted clean;
  std::ostringstream clean_err;
  run_for(std::chrono::milliseconds(100), clean, clean_err);
  EXPECT_TRUE(clean.events.empty());
  EXPECT_EQ(clean_err.str(), "");
  EXPECT_TRUE(coord->auto_status().last_success_at);

  // Now the new backup file cannot be flushed, and the monotonic clock is two days on: one run fails,
  // and its attempt holds every later tick back.
  backup::AutoFile file = backup::automatic::load_auto_file(coord->paths().auto_file);
  // The clean run above recorded a success. Clearing it, with the clock moved 48 hours on, makes a
  // new run due.
  file.last_success_at.reset();
  backup::automatic::save_auto_file(coord->paths().auto_file, file);
  auto base = std::chrono::steady_clock::now();
  coord->set_monotonic_for_tests([&] { return base + std::chrono::hours(48); });
  platform::FaultyFiles faulty;
  faulty.fail(platform::FileOp::SyncFile, std::errc::io_error, 2);  // the probe flushes first
  platform::FilesOverride use(faulty);
  Emitted failed;
  std::ostringstream err;
  run_for(std::chrono::milliseconds(100), failed, err);
  // The clock lambda refers to the local base while coord belongs to the fixture, so it is taken
  // out before base goes out of scope.
  coord->set_monotonic_for_tests({});
  ASSERT_FALSE(failed.events.empty());
  EXPECT_EQ(failed.events.size(), 1u) << failed.events[0].second;  // the hold of the failed run
  EXPECT_EQ(failed.events[0].first, "backup://auto");
  EXPECT_EQ(failed.events[0].second,
            "{\"reason\":\"ran:备好 0 个空间 · 失败 1 个\",\"text\":\"备好 0 个空间 · 失败 1 个\"}");
  EXPECT_EQ(err.str(), "WARN 自动备份:备好 0 个空间 · 失败 1 个\n");
}

TEST_F(TickerTest, AnInvalidAutoFileIsRefusedEveryTick) {
  // The temporary stream closes at the end of the statement, so the lone brace, which is not
  // complete JSON, is on disk before the loop starts.
  std::ofstream(coord->paths().auto_file) << "{";
  Emitted emitted;
  std::ostringstream err;
  run_for(std::chrono::milliseconds(100), emitted, err);
  // Unlike a failed run, a refusal does not hold later ticks back, so at least two events must
  // arrive.
  ASSERT_GE(emitted.events.size(), 2u);
  for (const auto& [name, payload] : emitted.events) EXPECT_NE(payload.find("\"reason\":\"refused:"), std::string::npos);
}

}  // namespace
}  // namespace qv::app
