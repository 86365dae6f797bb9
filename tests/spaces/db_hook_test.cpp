/*
 * Checks that a hook on a SQLite connection raises a shared OplogSignal when a row of a table
 * named oplog changes, and that the signal wakes a coroutine waiting on it. The tests keep one
 * order: open the connection, create the tables, install the hook, then write, so that only the
 * last write can raise the signal. Writes made while nobody waits are not counted but merge into a
 * single permit.
 */
#include "spaces/db_hook.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "oplog/clock.h"
#include "base/db.h"
#include "oplog/oplog.h"
#include "base/rt/runtime.h"
#include "base/sql.h"
#include "util/temp_dir.h"

namespace qv::sync::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A scratch database with a plain table named oplog: the hook looks at table names only.
Conn open_scratch(const test::TempDir& dir, const char* name) {
  // NOMUTEX leaves out SQLite's own lock on the connection, so a test that uses it from several
  // threads has to keep them from overlapping.
  return Conn::open(dir.file(name).string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

TEST(DbHook, SignalsEveryChangeOfATableNamedExactlyOplog) {
  // setup runs before the hook is installed, so the oplog rows that it inserts for the update and
  // delete cases do not raise the signal themselves.
  struct Case {
    const char* name;
    const char* setup;
    const char* statement;
    bool signals;
  };
  // The rolled-back insert still signals, so a signal means that the log may have changed, not
  // that something was committed. The delete has a WHERE clause because SQLite does not call an
  // update hook when a bare DELETE empties a table by truncation.
  const Case cases[] = {
      {"insert", "CREATE TABLE oplog(x)", "INSERT INTO oplog VALUES (1)", true},
      {"update", "CREATE TABLE oplog(x); INSERT INTO oplog VALUES (1)", "UPDATE oplog SET x = 2", true},
      {"delete", "CREATE TABLE oplog(x); INSERT INTO oplog VALUES (1)", "DELETE FROM oplog WHERE x = 1", true},
      {"insert later rolled back", "CREATE TABLE oplog(x)", "BEGIN; INSERT INTO oplog VALUES (1); ROLLBACK", true},
      {"attached database", "ATTACH ':memory:' AS boot; CREATE TABLE boot.oplog(x)",
       "INSERT INTO boot.oplog VALUES (1)", true},
      {"another table", "CREATE TABLE oplog(x); CREATE TABLE items(x)", "INSERT INTO items VALUES (1)", false},
      {"name in other case", "CREATE TABLE OPLOG(x)", "INSERT INTO OPLOG VALUES (1)", false},
      {"name with oplog as prefix", "CREATE TABLE oplog_seen(x)", "INSERT INTO oplog_seen VALUES (1)", false},
  };
  test::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own for each row, case1.sqlite3 and so on, lets every setup create its tables
    // anew.
    Conn conn = open_scratch(dir, ("case" + std::to_string(++n) + ".sqlite3").c_str());
    exec_batch(conn, c.setup);
    auto signal = std::make_shared<OplogSignal>();
    install_db_hook(conn, signal);
    exec_batch(conn, c.statement);
    EXPECT_EQ(signal->has_permit(), c.signals);
  }
}

TEST(DbHook, LocalOperationInASpaceDatabaseRaisesTheSignal) {
  test::TempDir dir;
  Conn conn = db::open(dir.file("notebook.sqlite3"));
  clock::Clock clock = clock::Clock::load(conn);
  auto signal = std::make_shared<OplogSignal>();
  install_db_hook(conn, signal);

  // A write to another table of the real schema must stay silent. Checking this before the append
  // shows that the permit found later comes from the append.
  exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('server_url', 'wss://relay.example')");
  EXPECT_FALSE(signal->has_permit());
  {
    Transaction tx(conn);
    oplog::append(conn, clock, "item", "01J0000000000000000000ITEM", "tombstone", nlohmann::json::object());
    tx.commit();
  }
  EXPECT_TRUE(signal->has_permit());
}

TEST(DbHook, ThousandInsertsWithNobodyWaitingLeaveOneWake) {
  asio::io_context io;  // outlives the signal, whose destruction ends the waiter
  test::TempDir dir;
  Conn conn = open_scratch(dir, "space.sqlite3");
  exec_batch(conn, "CREATE TABLE oplog(x)");
  auto signal = std::make_shared<OplogSignal>();
  install_db_hook(conn, signal);
  {
    Transaction tx(conn);
    for (int i = 0; i < 1000; ++i) exec(conn, "INSERT INTO oplog VALUES (?1)", {i});
    tx.commit();
  }

  int wakes = 0;
  // The closure is kept in a named variable because a coroutine lambda reads its captures through
  // the closure object, which must still exist whenever the coroutine resumes.
  auto waiter = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await signal->wait();
      ++wakes;
    }
  };
  asio::co_spawn(io, waiter(), asio::detached);
  // poll() runs what is ready and returns without blocking. The waiter takes the one permit,
  // counts a wake and suspends in its second wait.
  io.poll();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(signal->waiting(), 1u);  // waiting again, with no permit left
  EXPECT_FALSE(signal->has_permit());
}

TEST(DbHook, WriteOnAnotherThreadWakesTheWaitingTaskOnlyForOplog) {
  rt::Runtime runtime(2);
  test::TempDir dir;
  Conn conn = open_scratch(dir, "space.sqlite3");
  exec_batch(conn, "CREATE TABLE oplog(x); CREATE TABLE items(x)");
  auto signal = std::make_shared<OplogSignal>();
  install_db_hook(conn, signal);

  // The loop below holds the test until the task is queued. Without it the items write could come
  // before the wait, and the check that the waiter is still there would prove nothing.
  auto woken = asio::co_spawn(runtime.executor(), signal->wait(), asio::use_future);
  while (signal->waiting() == 0) std::this_thread::sleep_for(1ms);

  // The connection passes from thread to thread, never used by two at once.
  std::thread([&] { exec(conn, "INSERT INTO items VALUES (1)"); }).join();
  EXPECT_EQ(signal->waiting(), 1u);  // a wake would have taken the waiter out of the queue

  std::thread([&] { exec(conn, "INSERT INTO oplog VALUES (1)"); }).join();
  // Five seconds is an upper bound, not a delay: wait_for returns as soon as the task has
  // finished.
  EXPECT_EQ(woken.wait_for(5s), std::future_status::ready);
}

TEST(DbHook, HookHoldsItsReferenceUntilReplacedOrClosed) {
  test::TempDir dir;
  Conn conn = open_scratch(dir, "space.sqlite3");
  exec_batch(conn, "CREATE TABLE oplog(x)");
  auto first = std::make_shared<OplogSignal>();
  auto second = std::make_shared<OplogSignal>();

  install_db_hook(conn, first);
  // One reference is the local variable, the other is the hook's.
  EXPECT_EQ(first.use_count(), 2);
  install_db_hook(conn, second);
  EXPECT_EQ(first.use_count(), 1);  // replaced: its reference is dropped
  EXPECT_EQ(second.use_count(), 2);

  // After the replacement a write must reach the second signal only, so hooks do not add up on one
  // connection.
  exec(conn, "INSERT INTO oplog VALUES (1)");
  EXPECT_FALSE(first->has_permit());
  EXPECT_TRUE(second->has_permit());

  conn.close();
  EXPECT_EQ(second.use_count(), 1);
}

}  // namespace
}  // namespace qv::sync::transport
