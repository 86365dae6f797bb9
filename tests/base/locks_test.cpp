#include "base/locks.h"

#include <gtest/gtest.h>

#include <thread>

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
