#include "app/app_spaces.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/db.h"
#include "base/error.h"
#include "base/rt/runtime.h"
#include "syncconf/config.h"
#include "util/errors.h"
#include "util/temp_dir.h"
#include "app/app_test_support.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using sync::supervisor::Supervisor;

using test_support::kIdA;
using test_support::kIdB;
using test_support::kIdC;

// Keeps the space id and the variant index of each event. Events may arrive on another thread
// while the test reads, so both sides take the mutex and seen() returns a copy.
class RecordingSink : public SyncEventSink {
 public:
  void deliver(const std::string& space_id, sync::SyncEvent event) override {
    std::lock_guard lock(mutex);
    delivered.emplace_back(space_id, event.kind.index());
  }
  std::vector<std::pair<std::string, std::size_t>> seen() {
    std::lock_guard lock(mutex);
    return delivered;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::size_t>> delivered;
};

// The sync task stand-in: announces itself with one Changed event, then runs until stopped.
rt::Awaitable<std::optional<std::string>> waiting_task(sync::supervisor::SyncTaskInputs in) {
  in.events.send(sync::SyncEvent{sync::SyncEvent::Changed{}});
  co_await in.stop.wait_for([](bool v) { return v; });
  co_return std::nullopt;
}

// Binds a space's database to an account, with the four keys of a complete configuration.
void bind_account(const Conn& conn, const std::string& account) {
  sync::transport::meta_set(conn, "account_id", account);
  sync::transport::meta_set(conn, "k_acc", std::string(64, 'a'));
  sync::transport::meta_set(conn, "device_key", std::string(64, 'b'));
  sync::transport::meta_set(conn, "server_url", "wss://relay.invalid");
}

class AppSpacesTest : public ::testing::Test {
 public:
  // Test mode unless with_data_dir.
  void make(bool with_data_dir) {
    auto sup = Supervisor::create(runtime_, 64, nullptr, waiting_task);
    spaces_ = std::make_unique<AppSpaces>(sup, dir_.file(".boot"),
                                          with_data_dir ? std::optional<Path>(dir_.path()) : std::nullopt);
  }
  void SetUp() override { make(false); }
  void TearDown() override {
    if (!spaces_) return;
    for (RuntimeRef& runtime : spaces_->sup->running_spaces()) {
      runtime->stop.send(true);
      if (auto task = *runtime->join.lock()) {
        auto done = boost::asio::co_spawn(runtime_.executor(), task->join(), boost::asio::use_future);
        done.wait_for(5s);
      }
    }
    spaces_.reset();
  }

  Path path_of(const std::string& id) { return spaces::space_db_path(dir_.path(), id); }

  // Creates the space's file (migrated, device id minted) and runs `edit` on it, closed afterwards.
  void create_file(const std::string& id, const std::function<void(const Conn&, clock::Clock&)>& edit = {}) {
    Conn conn = db::open(path_of(id));
    clock::Clock clock = clock::Clock::load(conn);
    if (edit) edit(conn, clock);
  }

  RuntimeRef start(const std::string& id) {
    Conn conn = db::open(path_of(id));
    clock::Clock clock = clock::Clock::load(conn);
    return start_space(app_, *spaces_, id, path_of(id), std::move(conn), std::move(clock), std::nullopt);
  }

  test::TempDir dir_;
  rt::Runtime runtime_{2, 1};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  AppHandle app_{&runtime_, sink_};
  std::unique_ptr<AppSpaces> spaces_;
};

TEST_F(AppSpacesTest, StartedSpaceIsLiveAndItsEventsReachTheSink) {
  create_file(kIdA);
  RuntimeRef runtime = start(kIdA);
  EXPECT_TRUE(spaces_->sup->runtime(kIdA) == runtime);
  // Delivery is asynchronous: look every 5 ms, at most 200 times, so about one second passes
  // before the comparison below fails.
  for (int i = 0; i < 200 && sink_->seen().empty(); ++i) std::this_thread::sleep_for(5ms);
  using Changed = sync::SyncEvent::Kind;
  // The index is taken from a Kind built with Changed, so the expectation holds even if the
  // alternatives are reordered.
  EXPECT_EQ(sink_->seen(), (std::vector<std::pair<std::string, std::size_t>>{
                               {kIdA, Changed(sync::SyncEvent::Changed{}).index()}}));

  // A second start is the supervisor's refusal, unchanged.
  EXPECT_EQ(test::error_text([&] { start(kIdA); }),
            fmt::format("空间 {} 已激活或正在启动/停止(重复激活是编排 bug)", kIdA));
}

// A mount that collides with a live space names it and leaves the new space not live.
TEST_F(AppSpacesTest, MountOfACollidingFileReportsTheConflictAndStartsNothing) {
  struct Case {
    const char* name;
    std::function<void(AppSpacesTest&)> prepare;  // leaves kIdA's file and kIdB's file in place
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"same file",
       [](AppSpacesTest& t) {
         t.create_file(kIdA);
         // Two names for one file on disk, which no comparison of path strings would reveal.
         std::filesystem::create_hard_link(t.path_of(kIdA), t.path_of(kIdB));
       },
       fmt::format("与「{}」实际是同一个库文件(符号链接/硬链接?)——同库两开会破坏写入次序", kIdA)},
      {"same device",
       [](AppSpacesTest& t) {
         t.create_file(kIdA);
         // A copy is a separate file, but it carries the device id that was minted for the first
         // one.
         std::filesystem::copy_file(t.path_of(kIdA), t.path_of(kIdB));
       },
       kIdA},
      {"same account",
       [](AppSpacesTest& t) {
         // Two files created apart, each with its own device id, so the account is what they have
         // in common.
         t.create_file(kIdA, [](const Conn& c, clock::Clock&) { bind_account(c, "ACC1"); });
         t.create_file(kIdB, [](const Conn& c, clock::Clock&) { bind_account(c, "ACC1"); });
       },
       fmt::format("此空间与「{}」配的是同一个同步账户——空间=账户,一空间一账户", kIdA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture: the live space of the previous case must be stopped before its
    // files are deleted, and make() then gives a supervisor that knows no space.
    TearDown();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove(entry);
    make(false);
    c.prepare(*this);
    RuntimeRef live = start(kIdA);
    MountOutcome outcome = mount_space(*spaces_, app_, kIdB, path_of(kIdB));
    EXPECT_EQ(outcome.kind, MountOutcome::Kind::Conflict);
    EXPECT_NE(outcome.text.find(c.expected), std::string::npos) << outcome.text;
    EXPECT_TRUE(spaces_->sup->is_not_live(kIdB));
    EXPECT_EQ(spaces_->sup->running_spaces().size(), 1u);
  }
}

TEST_F(AppSpacesTest, SecondNameOfALiveFileIsNeverOpened) {
  create_file(kIdA);
  RuntimeRef live = start(kIdA);
  std::filesystem::create_hard_link(path_of(kIdA), path_of(kIdB));
  EXPECT_EQ(mount_space(*spaces_, app_, kIdB, path_of(kIdB)).kind, MountOutcome::Kind::Conflict);
  // SQLite names its -wal and -shm files after the path it was given, so either of them here would
  // show that the database was opened under its second name, with a second log for the same data.
  EXPECT_FALSE(std::filesystem::exists(path_of(kIdB).string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path_of(kIdB).string() + "-shm"));
}

TEST_F(AppSpacesTest, MountOfAFreeFileStartsItAndAnUnopenableOneFails) {
  create_file(kIdA);
  RuntimeRef live = start(kIdA);
  create_file(kIdC);
  MountOutcome mounted = mount_space(*spaces_, app_, kIdC, path_of(kIdC));
  ASSERT_EQ(mounted.kind, MountOutcome::Kind::Mounted) << mounted.text;
  EXPECT_TRUE(spaces_->sup->runtime(kIdC) == mounted.runtime);

  // SQLite creates a missing file but not a missing directory, so this open fails.
  MountOutcome failed = mount_space(*spaces_, app_, kIdB, dir_.file("missing-dir") / "x.sqlite3");
  EXPECT_EQ(failed.kind, MountOutcome::Kind::Failed);
  // rfind(prefix, 0) can match only at position 0, which makes this a starts-with check; the rest
  // of the text is left open.
  EXPECT_EQ(failed.text.rfind("打开新空间库失败:", 0), 0u) << failed.text;
  EXPECT_TRUE(spaces_->sup->is_not_live(kIdB));
}

TEST_F(AppSpacesTest, AccountCheckInTestModeReadsOnlyLiveSpaces) {
  create_file(kIdA, [](const Conn& c, clock::Clock&) { bind_account(c, "ACC1"); });
  create_file(kIdB, [](const Conn& c, clock::Clock&) { bind_account(c, "ACC2"); });  // on disk, not live
  RuntimeRef live = start(kIdA);
  EXPECT_EQ(test::error_text([&] { ensure_account_unbound(*spaces_, std::nullopt, "ACC1"); }),
            fmt::format("这个账户已被空间「{}」使用——空间=账户,一空间一账户;要同步这个空间就直接创建新账户,"
                        "要进那个账户就到对应空间里配对",
                        kIdA));
  EXPECT_NO_THROW(ensure_account_unbound(*spaces_, std::string(kIdA), "ACC1"));
  // ACC2 is bound in kIdB's file, but without a data directory only live spaces are looked at, so
  // it counts as free.
  EXPECT_NO_THROW(ensure_account_unbound(*spaces_, std::nullopt, "ACC2"));

  // A reserved account is refused whatever `except` says.
  spaces_->reserved.lock()->insert("ACC1");
  // The same arguments passed a few lines up, so this refusal comes from the reserved set alone.
  EXPECT_EQ(test::error_text([&] { ensure_account_unbound(*spaces_, std::string(kIdA), "ACC1"); }),
            "这个账户正在(或刚刚)被「加入空间」使用——空间=账户,一空间一账户;若刚才加入失败,重启澄屿后再试");
}

TEST_F(AppSpacesTest, AccountCheckWithADataDirProbesEveryFileAndNamesIt) {
  // Replaces the AppSpaces made by SetUp. No space is started in this test, so the bindings can be
  // found only by reading the files.
  make(true);
  create_file("main", [](const Conn& c, clock::Clock&) { bind_account(c, "ACC-MAIN"); });
  create_file(kIdB, [](const Conn& c, clock::Clock& clock) {
    bind_account(c, "ACC-B");
    spaces::set_space_name(c, clock, "工作");
  });
  EXPECT_EQ(test::error_text([&] { ensure_account_unbound(*spaces_, std::nullopt, "ACC-MAIN"); }),
            "这个账户已被空间「默认空间」使用——空间=账户,一空间一账户");
  EXPECT_EQ(test::error_text([&] { ensure_account_unbound(*spaces_, std::string("main"), "ACC-B"); }),
            "这个账户已被空间「工作」使用——空间=账户,一空间一账户");
  EXPECT_NO_THROW(ensure_account_unbound(*spaces_, std::string(kIdB), "ACC-B"));
}

TEST_F(AppSpacesTest, ConcurrentReservationsOfOneAccountLetExactlyOneThrough) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    std::vector<std::unique_ptr<AccountReservationSlot>> slots;
    for (int i = 0; i < kThreads; ++i) slots.push_back(make_reservation_slot());
    std::atomic<int> won{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop goes on changing it while the thread runs.
      // Spinning on go lets the threads begin together, which makes a race between them likelier.
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        try {
          reserve_unbound_account(*spaces_, *slots[i], std::nullopt, "ACC1");
          ++won;
        } catch (const Error&) {
          ++refused;
        }
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    // No space is bound to ACC1, so the one success and the seven refusals come from the
    // reservation itself: two threads must not both find the account free.
    ASSERT_EQ(won.load(), 1);
    ASSERT_EQ(refused.load(), kThreads - 1);
    // All slots are released, the losers' too: an empty slot does nothing, and the winner's takes
    // ACC1 out so that the next round starts with an empty set.
    for (auto& slot : slots) release_reserved_account(*spaces_, *slot);
    ASSERT_TRUE(spaces_->reserved.lock()->empty());
  }
}

TEST_F(AppSpacesTest, ReservationOfABoundAccountIsGivenBackAndReleaseIsIdempotent) {
  create_file(kIdA, [](const Conn& c, clock::Clock&) { bind_account(c, "ACC1"); });
  RuntimeRef live = start(kIdA);
  auto slot = make_reservation_slot();
  EXPECT_NE(test::error_text([&] { reserve_unbound_account(*spaces_, *slot, std::nullopt, "ACC1"); }), "");
  // After a refusal neither the slot nor the set may keep ACC1, or later attempts would be refused
  // because of a reservation nobody holds.
  EXPECT_FALSE(slot->lock()->has_value());
  EXPECT_TRUE(spaces_->reserved.lock()->empty());

  // On success the slot remembers the account, which is how the release knows what to take out of
  // the set.
  reserve_unbound_account(*spaces_, *slot, std::nullopt, "ACC2");
  EXPECT_EQ(*slot->lock(), std::optional<std::string>("ACC2"));
  release_reserved_account(*spaces_, *slot);
  release_reserved_account(*spaces_, *slot);  // the slot is empty now: nothing happens
  EXPECT_TRUE(spaces_->reserved.lock()->empty());
}

}  // namespace
}  // namespace qv::app
