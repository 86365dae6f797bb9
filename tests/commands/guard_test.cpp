/*
 * Checks the functions that stand between a caller and a space's database: read_space,
 * write_space, write_space_db and runtime_ready. The fixture keeps one live space, "main", under a
 * Supervisor whose sync body ends at once. capture and ideas are one write and one read; they
 * serve both as the refused call and as proof that a space still works. locks_free is asked after
 * a refusal to show that no lock stayed held.
 */
#include "commands/guard.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <future>

#include "base/db.h"
#include "base/rt/runtime.h"
#include "notebook/notes.h"
#include "notebook/repo.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

// Spaces are started vetoed: no sync task touches them while a case runs.
class GuardTest : public ::testing::Test {
 protected:
  GuardTest()
      : sup_(Supervisor::create(runtime_, 16, nullptr, [](sync::supervisor::SyncTaskInputs)
                                                           -> rt::Awaitable<std::optional<std::string>> {
          co_return std::nullopt;
        })) {
    main_ = start("main");
  }

  RuntimeRef start(const std::string& id) {
    Conn conn = db::open(dir_.file(id + ".sqlite3"));
    // The clock is read through the connection, so this has to come before the connection is moved
    // into activate.
    clock::Clock clock = clock::Clock::load(conn);
    auto [events, receiver] = rt::unbounded_channel<sync::SyncEvent>();
    return sup_->activate(sync::supervisor::RuntimeSpec{.id = id,
                                                        .db_path = dir_.file(id + ".sqlite3"),
                                                        .boot_dir = dir_.file(".boot"),
                                                        .veto = "off for the test",
                                                        .events = events},
                          std::move(conn), std::move(clock));
  }

  // Both locks of the space can be taken at once by another thread.
  bool locks_free(const RuntimeRef& runtime) {
    // Tried from another thread, since that is where a lock left held would block; the result is
    // discarded, so success leaves the locks free again.
    auto taken = std::async(std::launch::async, [&] { runtime->lock_db_and_clock(); });
    return taken.wait_for(2s) == std::future_status::ready;
  }

  size_t ideas(const std::string& id) {
    return read_space(*sup_, id, [](const Conn& c) { return repo::list_ideas(c).size(); });
  }
  void capture(const std::string& id) {
    write_space(*sup_, id, [](Conn& c, clock::Clock& k) { return notes::capture_note(c, k, "x"); });
  }

  qv::test::TempDir dir_;
  rt::Runtime runtime_{1, 1};
  std::shared_ptr<Supervisor> sup_;
  RuntimeRef main_;
};

TEST_F(GuardTest, LookupRefusalsNameTheIdAsSent) {
  auto starting = sup_->reserve("starting");
  sup_->begin_reset("resetting");
  // Ids match exactly and are not normalised: "MAIN" is unknown although "main" lives, and an
  // empty id leaves nothing after the colon.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "未知空间:"},
      {"MAIN", "未知空间:MAIN"},
      {"never", "未知空间:never"},
      {"starting", "空间 starting 正在启动"},
      {"resetting", "空间 resetting 正在重置(本机副本清除中)"},
  };
  for (const auto& [id, text] : cases) {
    EXPECT_EQ(qv::test::error_text([&] { ideas(id); }), text);
    EXPECT_EQ(qv::test::error_text([&] { capture(id); }), text);
    EXPECT_EQ(qv::test::error_text([&] { write_space_db(*sup_, id, [](Conn&) {}); }), text);
    EXPECT_EQ(qv::test::error_text([&] { app::runtime_ready(*sup_, id); }), text);
  }
  capture("main");  // the other spaces are unaffected
  EXPECT_EQ(ideas("main"), 1u);
}

TEST_F(GuardTest, APendingRestartRefusesWritesAndLetsReadsAnswer) {
  capture("main");
  *main_->restart->lock() = "引擎装配失败";
  EXPECT_EQ(qv::test::error_text([&] { capture("main"); }), "此空间需要重启澄屿完成初始同步装配:引擎装配失败");
  EXPECT_TRUE(locks_free(main_));
  bool ran = false;
  EXPECT_EQ(qv::test::error_text([&] { write_space_db(*sup_, "main", [&](Conn&) { ran = true; }); }),
            "此空间需要重启澄屿完成初始同步装配:引擎装配失败");
  // The refusal comes before the callable is run, so a refused write has no partial effect.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(locks_free(main_));
  // runtime_ready refuses in its own words, though the reason at the end is the same.
  EXPECT_EQ(qv::test::error_text([&] { app::runtime_ready(*sup_, "main"); }),
            "此空间的初始同步已完成,但需要重启澄屿完成装配:引擎装配失败");
  // The capture made before the restart was set is the only one counted.
  EXPECT_EQ(ideas("main"), 1u);
}

TEST_F(GuardTest, ADomainRefusalLeavesBothLocksFree) {
  // The callable itself throws here, while write_space holds the space's locks for it.
  std::string text = qv::test::error_text([&] {
    write_space(*sup_, "main", [](Conn& c, clock::Clock& k) { notes::archive_note(c, k, "01HZZZZZZZZZZZZZZZZZZZZZZZ"); });
  });
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(locks_free(main_));
  // The same runtime object comes back, so the refusal did not take the space out of service or
  // replace it.
  EXPECT_EQ(app::runtime_ready(*sup_, "main"), main_);
  capture("main");
  EXPECT_EQ(ideas("main"), 1u);
}

}  // namespace
}  // namespace qv::commands
