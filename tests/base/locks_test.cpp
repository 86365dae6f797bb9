#include "base/locks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

std::string panic_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    clear_panicking();
    return p.what();
  }
  return "";
}

TEST(Locks, ErrorUnderTheLockLeavesItUsable) {
  Mutex<int> db("db", 1);
  try {
    auto guard = db.lock();
    *guard = 2;
    throw Error("用户可见的错");
  } catch (const Error&) {
  }
  EXPECT_FALSE(db.is_poisoned());
  EXPECT_EQ(*db.lock(), 2);
}

TEST(Locks, PanicUnderTheLockPoisonsIt) {
  set_panic_hook(nullptr);
  Mutex<int> db("db", 1);
  // The panic happens on another thread, as in a task; that thread ends, the process goes on.
  std::thread([&] {
    run_catching_panic([&] {
      auto guard = db.lock();
      panic("不可能的情况");
    });
  }).join();
  EXPECT_TRUE(db.is_poisoned());
  EXPECT_EQ(panic_text([&] { db.lock(); }), "db mutex poisoned");
}

TEST(Locks, PanicCaughtBeforeTakingALockDoesNotPoisonIt) {
  set_panic_hook(nullptr);
  Mutex<int> clock("clock", 0);
  EXPECT_EQ(panic_text([] { panic("x"); }), "x");
  { auto guard = clock.lock(); }
  EXPECT_FALSE(clock.is_poisoned());
}

TEST(Locks, RwLockPoisonsOnlyThroughAWriter) {
  set_panic_hook(nullptr);
  RwLock<int> live("live", 0);
  run_catching_panic([&] {
    auto guard = live.read();
    panic("reader");
  });
  EXPECT_EQ(*live.read(), 0);
  run_catching_panic([&] {
    auto guard = live.write();
    panic("writer");
  });
  EXPECT_EQ(panic_text([&] { live.read(); }), "live lock poisoned");
}

// A catch of std::exception, or of a user or storage error, never takes a panic for an ordinary
// failure: the panic goes on to the entry, and the thread is marked until the entry clears it.
TEST(Panic, PassesEveryCatchOfAnOrdinaryFailure) {
  set_panic_hook(nullptr);
  bool taken_for_a_failure = false;
  EXPECT_FALSE(run_catching_panic([&] {
    try {
      try {
        panic("不可能的情况");
      } catch (const std::exception&) {
        taken_for_a_failure = true;
      }
    } catch (const Error&) {
      taken_for_a_failure = true;
    }
  }));
  EXPECT_FALSE(taken_for_a_failure);
  EXPECT_FALSE(thread_panicking());
}

// A worker's panic carried to the thread that waits for it: the worker goes on unmarked (an error
// under a lock there leaves the lock usable), and the receiving thread meets it as its own panic.
TEST(Panic, CarriedToAnotherThreadMarksTheReceiverNotTheWorker) {
  set_panic_hook(nullptr);
  std::exception_ptr failure;
  Mutex<int> worker_lock("worker", 0);
  std::thread([&] {
    try {
      panic("工人线程上的失败");
    } catch (...) {
      failure = capture_failure();
    }
    try {
      auto guard = worker_lock.lock();
      throw Error("之后的普通错");
    } catch (const Error&) {
    }
  }).join();
  EXPECT_FALSE(worker_lock.is_poisoned());
  Mutex<int> held("held", 0);
  EXPECT_EQ(panic_text([&] {
              auto guard = held.lock();
              rethrow_failure(failure);
            }),
            "工人线程上的失败");
  EXPECT_TRUE(held.is_poisoned());  // its holder went down with the panic
  EXPECT_FALSE(thread_panicking());
}

TEST(Panic, HookSeesTextAndLocation) {
  std::string seen;
  set_panic_hook([&](const std::string& text, const std::source_location& where) {
    seen = text + "@" + std::to_string(where.line());
  });
  int line = __LINE__ + 1;
  EXPECT_FALSE(run_catching_panic([] { panic("坏了"); }));
  EXPECT_EQ(seen, "坏了@" + std::to_string(line));
  EXPECT_FALSE(thread_panicking());
  set_panic_hook(nullptr);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A clean-up that panics on its own ends the panic there, logged with its text: an ordinary error
// under a lock afterwards leaves the lock usable.
TEST(Cleanup, APanicOfItsOwnIsLoggedAndEndsThere) {
  set_panic_hook(nullptr);
  testing::internal::CaptureStderr();
  run_cleanup([] { panic("清理时的意外"); });
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("WARN a clean-up ended by a panic: 清理时的意外"), std::string::npos) << logged;
  EXPECT_FALSE(thread_panicking());
  Mutex<int> later("later", 0);
  try {
    auto guard = later.lock();
    throw Error("之后的普通错");
  } catch (const Error&) {
  }
  EXPECT_FALSE(later.is_poisoned());
}

// A clean-up run by a destructor while a panic unwinds leaves the thread marked, whether it fails,
// panics itself or goes well: the lock the panicking holder had is poisoned all the same.
TEST(Cleanup, RunWhileAPanicUnwindsKeepsTheMark) {
  set_panic_hook(nullptr);
  const std::vector<std::function<void()>> bodies = {
      [] {}, [] { throw Error("清理失败"); }, [] { panic("清理时又一个意外"); }};
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    struct CleansUp {
      const std::function<void()>& body;
      ~CleansUp() { run_cleanup(body); }
    };
    Mutex<int> held("held", 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(panic_text([&] {
                auto guard = held.lock();
                CleansUp cleanup{bodies[i]};
                panic("持锁时的意外");
              }),
              "持锁时的意外");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(held.is_poisoned());
    EXPECT_FALSE(thread_panicking());
  }
}

}  // namespace
}  // namespace qv
