/*
 * Runs reset_space_impl against a real Supervisor whose sync task is a small coroutine, and checks
 * when a reset succeeds, waits or gives up. A typical test starts a space, holds or releases
 * something the reset must wait for, then looks at the returned text, the file on disk and
 * is_not_live. A reset that gives up leaves the file there and the space sealed; one that succeeds
 * removes the file, while main ends up rebuilt and running again. The test thread blocks on
 * futures while the coroutines run on runtime_.
 */
#include "app/reset.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/db.h"
#include "base/error.h"
#include "base/rt/runtime.h"
#include "util/errors.h"
#include "util/temp_dir.h"
#include "app/app_test_support.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using sync::supervisor::Supervisor;

using test_support::kIdA;

class NullSink : public SyncEventSink {
 public:
  void deliver(const std::string&, sync::SyncEvent) override {}
};

class ResetTest : public ::testing::Test {
 public:
  void make(bool with_data_dir) {
    // exchange(false) uses each flag up, so it acts on the next task to run and not on later ones;
    // set it before start().
    auto body = [this](sync::supervisor::SyncTaskInputs in) -> rt::Awaitable<std::optional<std::string>> {
      if (panic_next_.exchange(false)) panic("同步任务坏了");
      // A deaf task hears only the end of its runtime (the stop sender going away).
      const bool deaf = deaf_next_.exchange(false);
      co_await in.stop.wait_for([deaf](bool v) { return v && !deaf; });
      co_return std::nullopt;
    };
    spaces_ = std::make_unique<AppSpaces>(Supervisor::create(runtime_, 64, nullptr, body), dir_.file(".boot"),
                                          with_data_dir ? std::optional<Path>(dir_.path()) : std::nullopt);
  }
  void SetUp() override { make(true); }
  void TearDown() override {
    for (RuntimeRef& runtime : spaces_->sup->running_spaces()) {
      runtime->stop.send(true);
      if (auto task = *runtime->join.lock()) {
        boost::asio::co_spawn(runtime_.executor(), task->join(), boost::asio::use_future).wait_for(5s);
      }
    }
    spaces_.reset();
  }

  Path path_of(const std::string& id) { return spaces::space_db_path(dir_.path(), id); }

  // The returned reference counts as a user of the runtime, and a reset waits until such
  // references are gone. A test that wants the reset to succeed must drop it; calling start()
  // without keeping the result does so at once.
  RuntimeRef start(const std::string& id) {
    Conn conn = db::open(path_of(id));
    clock::Clock clock = clock::Clock::load(conn);
    return start_space(app_, *spaces_, id, path_of(id), std::move(conn), std::move(clock), std::nullopt);
  }

  // Runs the reset to its end; the failure text, or "" on success.
  std::string reset(const std::string& id, ResetTimings timings = {}) {
    auto done =
        boost::asio::co_spawn(runtime_.executor(), reset_space_impl(app_, *spaces_, id, timings), boost::asio::use_future);
    // Well above the deadlines the tests set (5 s at most), so a reset that hangs fails its test
    // instead of blocking the run.
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "reset did not end";
      return "<hung>";
    }
    try {
      done.get();
      return "";
    } catch (const Error& e) {
      return e.what();
    }
  }

  test::TempDir dir_;
  // Declared after dir_ and before app_: members are destroyed in reverse order, so the runtime
  // goes before the directory does, and app_'s pointer to it stays valid as long as app_ lives.
  rt::Runtime runtime_{2, 1};
  AppHandle app_{&runtime_, std::make_shared<NullSink>()};
  std::unique_ptr<AppSpaces> spaces_;
  std::atomic<bool> panic_next_{false};
  std::atomic<bool> deaf_next_{false};
};

TEST_F(ResetTest, TestModeIsRefusedWithoutWaitingForTheLifecycleLock) {
  make(false);
  // Held to the end of the test: a reset that queued for this lock would return "<hung>" instead
  // of the refusal.
  auto held = boost::asio::co_spawn(runtime_.executor(), spaces_->lifecycle.lock(), boost::asio::use_future).get();
  EXPECT_EQ(reset("main"), "测试模式(KX_DB_PATH)不重置空间");
  EXPECT_EQ(spaces_->lifecycle.waiting(), 0u);
}

TEST_F(ResetTest, MalformedIdIsRefusedBeforeTheSlotIsTaken) {
  EXPECT_EQ(reset("not-a-space"), "空间 id 形态不对:not-a-space");
  EXPECT_TRUE(spaces_->sup->is_not_live("not-a-space"));
}

TEST_F(ResetTest, CommandHoldingTheRuntimePastTheDeadlineKeepsTheSpaceSealed) {
  start(kIdA);
  RuntimeRef command = spaces_->sup->runtime(kIdA);  // a command that never lets go
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(reset(kIdA, {.deadline = 300ms, .poll = 10ms}),
            fmt::format("空间 {} 的运行时仍被引用(有命令未放手)——空间保持封锁,重启应用后重试", kIdA));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  // The inner catch checks the text and throws again, so that EXPECT_THROW still sees the type.
  EXPECT_THROW(
      {
        try {
          spaces_->sup->runtime(kIdA);
        } catch (const Error& e) {
          EXPECT_EQ(std::string(e.what()), fmt::format("空间 {} 正在重置(本机副本清除中)", kIdA));
          throw;
        }
      },
      Error);
  // The seal outlives the reset that laid it, so another one is refused although the first has
  // ended.
  EXPECT_EQ(reset(kIdA), fmt::format("空间 {} 已在重置中", kIdA));
  EXPECT_TRUE(std::filesystem::exists(path_of(kIdA)));
}

TEST_F(ResetTest, SyncTaskThatIgnoresTheStopPastTheDeadlineKeepsTheSpaceSealed) {
  deaf_next_ = true;
  start(kIdA);
  EXPECT_EQ(reset(kIdA, {.deadline = 200ms, .poll = 10ms}),
            fmt::format("空间 {} 传输任务未在时限内退出——空间保持封锁(重置未完成),重启应用后重试", kIdA));
  EXPECT_FALSE(spaces_->sup->is_not_live(kIdA));
  EXPECT_TRUE(std::filesystem::exists(path_of(kIdA)));
}

TEST_F(ResetTest, ConnectionHeldPastTheDeadlineIsWaitedForBeforeTheRuntimeIsDropped) {
  RuntimeRef runtime = start(kIdA);
  // Only the connection is kept, not the runtime, so the reset gets through its wait for the
  // runtime and stops at the one for the connection. The two weak pointers watch members of the
  // runtime without holding them.
  sync::supervisor::SharedDb winding_down = runtime->db;  // a task that winds the space's sync down
  std::weak_ptr<Mutex<sync::SyncStatus>> status = runtime->status;
  std::weak_ptr<std::atomic<bool>> engine_ready = runtime->engine_ready;
  runtime.reset();

  auto done = boost::asio::co_spawn(runtime_.executor(),
                                    reset_space_impl(app_, *spaces_, kIdA, {.deadline = 2s, .poll = 10ms}),
                                    boost::asio::use_future);
  // Once the sync task has ended only the runtime holds the status, and the reset is past the
  // runtime's own wait and waiting for the connection.
  const auto give_up = std::chrono::steady_clock::now() + 1500ms;
  while (status.use_count() > 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  // At the latest about 1500 + 150 = 1650 ms have passed after this, so the checks below run
  // before the 2 s deadline is up.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(status.expired());
  EXPECT_FALSE(engine_ready.expired());
  EXPECT_TRUE(*winding_down->lock());  // and the connection is still open

  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(test::error_text([&] { done.get(); }),
            fmt::format("空间 {} 的库连接仍被引用(收尾任务未在时限内放手)——空间保持封锁,重启应用后重试", kIdA));
  EXPECT_TRUE(status.expired());  // the reset's reference is gone with the failure
  EXPECT_FALSE(spaces_->sup->is_not_live(kIdA));
  EXPECT_TRUE(std::filesystem::exists(path_of(kIdA)));
}

TEST_F(ResetTest, CommandThatLetsGoBeforeTheDeadlineIsWaitedFor) {
  start(kIdA);
  // The reference moves into the thread, so the test itself keeps none; it is dropped after 150
  // ms, well within the 5 s deadline.
  std::thread command([runtime = spaces_->sup->runtime(kIdA)]() mutable {
    std::this_thread::sleep_for(150ms);
    runtime.reset();
  });
  EXPECT_EQ(reset(kIdA, {.deadline = 5s, .poll = 10ms}), "");
  command.join();
  EXPECT_FALSE(std::filesystem::exists(path_of(kIdA)));
}

TEST_F(ResetTest, PanickedSyncTaskIsLoggedAndTheSpaceIsRemoved) {
  panic_next_ = true;
  RuntimeRef runtime = start(kIdA);
  // Joined here first, so the task has already failed when the capture starts and the warning
  // looked for below is written during the reset.
  auto task = *runtime->join.lock();
  boost::asio::co_spawn(runtime_.executor(), task->join(), boost::asio::use_future).wait_for(5s);
  runtime.reset();

  testing::internal::CaptureStderr();
  const std::string result = reset(kIdA);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, "");
  EXPECT_NE(err.find(fmt::format("WARN 空间 {} 传输任务异常退出(重置继续):同步任务坏了\n", kIdA)), std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(path_of(kIdA)));
  EXPECT_TRUE(spaces_->sup->is_not_live(kIdA));
}

TEST_F(ResetTest, SpaceThatIsNotLiveLosesItsFilesAtOnce) {
  { Conn conn = db::open(path_of(kIdA)); }
  EXPECT_EQ(reset(kIdA, {.deadline = 1ms, .poll = 1ms}), "");
  EXPECT_FALSE(std::filesystem::exists(path_of(kIdA)));
  EXPECT_TRUE(spaces_->sup->is_not_live(kIdA));
}

TEST_F(ResetTest, ResetOfMainGivesANewDeviceAndARunningMain) {
  RuntimeRef before = start("main");
  const std::string old_device = before->lock_db_and_clock().clock().device_id();
  {
    // The inner block releases the guards before the runtime they lock is let go, and
    // before.reset() must precede the reset, which would otherwise wait for this reference.
    auto guards = before->lock_db_and_clock();
    spaces::set_space_name(guards.conn(), guards.clock(), "旧");
  }
  before.reset();

  EXPECT_EQ(reset("main"), "");
  RuntimeRef after = spaces_->sup->runtime("main");
  auto guards = after->lock_db_and_clock();
  EXPECT_NE(guards.clock().device_id(), old_device);
  EXPECT_EQ(spaces::read_space_name(guards.conn()), std::nullopt);  // rebuilt empty
  spaces::set_space_name(guards.conn(), guards.clock(), "新");       // and commands work on it
  EXPECT_EQ(spaces::read_space_name(guards.conn()), std::optional<std::string>("新"));
}

TEST_F(ResetTest, TwoResetsRunOneAfterTheOther) {
  start(kIdA);
  auto held = boost::asio::co_spawn(runtime_.executor(), spaces_->lifecycle.lock(), boost::asio::use_future).get();
  // Started directly, because reset() would block this thread, which still has to release the
  // lock. The held lock plays the part of the first reset.
  auto second = boost::asio::co_spawn(runtime_.executor(), reset_space_impl(app_, *spaces_, kIdA, {}),
                                      boost::asio::use_future);
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  // runtime() throws for a sealed space, so a returned value shows that the seal is laid only once
  // the lifecycle lock is taken.
  EXPECT_TRUE(spaces_->sup->runtime(kIdA));  // untouched while it waits
  held.unlock();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  second.get();
  EXPECT_TRUE(spaces_->sup->is_not_live(kIdA));
}

}  // namespace
}  // namespace qv::app
