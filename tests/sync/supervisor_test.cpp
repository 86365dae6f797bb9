/*
 * Drives a Supervisor through its public calls and checks the state, numbers and error texts that
 * follow as a space is reserved, started, reset and given up. The fixture passes a TaskProbe body
 * as the sync task, so a test can inspect the inputs a start handed over and choose the restart
 * reason the task ends with. A start opens a database file in the temporary directory and moves
 * connection and clock into activate; the task then runs on the fixture's runtime until stop is
 * sent. Tests that start a space without a veto finish with stop_and_join, because the task uses
 * the fixture's probe.
 */
#include "sync/supervisor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <algorithm>
#include <mutex>
#include <numeric>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/db.h"
#include "base/error.h"
#include "oplog/oplog.h"
#include "base/rt/runtime.h"
#include "base/sql.h"
#include "syncconf/config.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::sync::supervisor {
namespace {

using namespace std::chrono_literals;

// A stand-in for the sync subsystem's task body: records what it was given and runs until stopped,
// then returns the restart reason the test chose.
struct TaskProbe {
  // Guards the fields below: the body runs on a runtime thread while the test reads and sets them
  // from its own.
  std::mutex mutex;
  int calls = 0;
  std::optional<SyncTaskInputs> inputs;  // the last start's, with the receivers moved out
  // The body reads this after stop has arrived, so a test may set it until it sends stop. Left
  // empty, the task ends without a reason.
  std::optional<std::string> restart_reason;

  // The returned callable captures this, so the probe has to outlive the tasks started from it.
  SyncTaskBody body() {
    return [this](SyncTaskInputs in) -> rt::Awaitable<std::optional<std::string>> {
      // Copied before in is moved away below, so that the wait uses a receiver local to the
      // coroutine and needs no lock.
      rt::WatchReceiver<bool> stop = in.stop;
      {
        // The inner scope releases the lock before the co_await. Held across it, the lock would
        // block call_count() until the task ended, and the coroutine might resume on a thread that
        // does not own the mutex.
        std::lock_guard lock(mutex);
        ++calls;
        inputs.emplace(std::move(in));
      }
      co_await stop.wait_for([](bool v) { return v; });
      std::lock_guard lock(mutex);
      co_return restart_reason;
    };
  }
  // Takes the mutex itself, so a caller must not already hold it: std::mutex is not recursive.
  int call_count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// A LanState that opens nothing: it records the seats it is told to close and answers the other
// calls with zero, an empty list or no action.
class FakeLan : public LanState {
 public:
  void close_runtime_seat(const SpaceId& space, uint64_t generation) override {
    closed.emplace_back(space, generation);
  }
  std::variant<uint16_t, std::string> open_runtime_seat(const lan_net::LanSeatRequest&) override { return uint16_t{0}; }
  void release_seats(const SpaceId&, uint64_t) override {}
  std::variant<std::vector<lan::IfaceNet>, std::string> listen_addrs() override { return std::vector<lan::IfaceNet>{}; }
  std::vector<std::pair<SpaceId, uint64_t>> closed;
};

// Waits on a thread of the test for a task of the runtime to end.
rt::TaskOutcome join_task(rt::Runtime& runtime, const rt::TaskHandle& task) {
  // use_future turns the coroutine's result into a std::future that a thread outside the runtime
  // can block on. Called on a runtime thread, the wait would occupy a thread the task may need.
  auto done = boost::asio::co_spawn(runtime.executor(), task.join(), boost::asio::use_future);
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  return done.get();
}

class SupervisorTest : public ::testing::Test {
 protected:
  // Supervisors made within one test share probe_, so their starts add up in one call count.
  std::shared_ptr<Supervisor> make(std::size_t max_live = 16, std::shared_ptr<LanState> lan = nullptr) {
    return Supervisor::create(runtime_, max_live, std::move(lan), probe_.body());
  }

  struct Opened {
    Conn conn;
    clock::Clock clock;
  };
  // The clock is read through the connection, so it is loaded before the connection is moved into
  // the result.
  Opened open(const std::string& name) {
    Conn conn = db::open(dir_.file(name + ".sqlite3"));
    clock::Clock clock = clock::Clock::load(conn);
    return {std::move(conn), std::move(clock)};
  }

  // Builds the path from the id just as open() does, so the spec names the file its connection has
  // open. The event sender is copied, which leaves the fixture's own in place for further specs.
  RuntimeSpec spec(const std::string& id, std::optional<std::string> veto = std::nullopt) {
    return RuntimeSpec{.id = id,
                       .db_path = dir_.file(id + ".sqlite3"),
                       .boot_dir = dir_.file(".boot"),
                       .veto = std::move(veto),
                       .events = events_.first,
                       .staging_task = false,
                       .lan_enabled = true};
  }

  // Goes through activate, which reserves and starts in one call. Without a veto the sync task
  // runs, and the test then owes a stop_and_join; with one there is no task to join.
  RuntimeRef start(Supervisor& sup, const std::string& id, std::optional<std::string> veto = std::nullopt) {
    auto [conn, clock] = open(id);
    return sup.activate(spec(id, std::move(veto)), std::move(conn), std::move(clock));
  }

  // Needs a runtime started without a veto: a vetoed one holds no task handle, and value() would
  // throw.
  void stop_and_join(RuntimeRef& runtime) {
    runtime->stop.send(true);
    // Copies the handle out. The lock guard is a temporary that ends with this statement, so the
    // join lock is not held during the wait.
    auto task = runtime->join.lock()->value();
    EXPECT_EQ(join_task(runtime_, task).end, rt::TaskEnd::Finished);
  }

  // Declared first and so destroyed last: the database files in it stay until the runtime and the
  // other members are gone.
  test::TempDir dir_;
  rt::Runtime runtime_{2, 1};
  // Destroyed before runtime_, as members go in reverse order. A task still waiting at that point
  // would be left with a dangling probe, hence the joins at the end of the tests.
  TaskProbe probe_;
  // Keeps the receiver as well, so the channel stays open during a test although no test here
  // reads an event.
  std::pair<rt::UnboundedSender<SyncEvent>, rt::UnboundedReceiver<SyncEvent>> events_ =
      rt::unbounded_channel<SyncEvent>();
};

TEST_F(SupervisorTest, ZeroMaxLivePanics) {
  try {
    Supervisor::create(runtime_, 0, nullptr, probe_.body());
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    clear_panicking();
    EXPECT_STREQ(p.what(), "max_live 至少 1");
  }
}

// Reservations and resets draw from one counter: a gets 1, the reset of b gets 2 and c gets 3. The
// refused reset of a takes 4, the refused reservation of c takes nothing, so d gets 5.
TEST_F(SupervisorTest, TicketsAndGenerationsStrictlyIncreaseFromOne) {
  auto sup = make();
  std::vector<uint64_t> numbers;
  // Held in a variable because the entry goes away with its reservation, and the reset refused
  // further down needs a to be still starting.
  Reservation a = sup->reserve("a");
  numbers.push_back(a.ticket());
  numbers.push_back(sup->begin_reset("b").generation);
  Reservation c = sup->reserve("c");
  numbers.push_back(c.ticket());
  // A refused reset still uses a number up; a refused reservation does not.
  EXPECT_EQ(test::error_text([&] { sup->begin_reset("a"); }), "空间 a 正在启动,无法重置");
  EXPECT_EQ(test::error_text([&] { sup->reserve("c"); }), "空间 c 已激活或正在启动/停止(重复激活是编排 bug)");
  Reservation d = sup->reserve("d");
  numbers.push_back(d.ticket());
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 5}));
}

TEST_F(SupervisorTest, ConcurrentReservationsAndResetsNeverShareANumber) {
  // The limit lies above the 400 calls made below, so it cannot refuse one of them.
  auto sup = make(1000);
  std::mutex mutex;
  std::vector<uint64_t> numbers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string id = fmt::format("{}-{}", t, i);
        // Each id is used once, so no call meets an existing entry; a refused reset would use up a
        // number and leave a gap. The reservation is a temporary whose entry vanishes after the
        // statement, while the reset entries stay.
        uint64_t n = i % 2 ? sup->begin_reset(id).generation : sup->reserve(id).ticket();
        // Locked after the number is drawn, so that the supervisor calls of different threads can
        // overlap.
        std::lock_guard lock(mutex);
        numbers.push_back(n);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The threads append in no fixed order. Once sorted, 8 times 50 numbers must equal 1 to 400,
  // which rules out duplicates and gaps alike.
  std::sort(numbers.begin(), numbers.end());
  std::vector<uint64_t> expected(400);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(numbers, expected);
}

// One starting, one running and one resetting entry fill the limit of 3. An id that has an entry
// is refused for that entry even though the table is full; the unknown fourth id gets the limit's
// text.
TEST_F(SupervisorTest, ReserveRefusesAnyEntryAndCountsEveryStateTowardsTheLimit) {
  auto sup = make(3);
  Reservation starting = sup->reserve("starting");
  RuntimeRef running = start(*sup, "running");
  sup->begin_reset("resetting");
  for (const char* id : {"starting", "running", "resetting"}) {
    EXPECT_EQ(test::error_text([&] { sup->reserve(id); }),
              fmt::format("空间 {} 已激活或正在启动/停止(重复激活是编排 bug)", id));
  }
  EXPECT_EQ(test::error_text([&] { sup->reserve("fourth"); }),
            "live 空间已达上限 3(先停当前空间、等它真退出,再激活)");
  // A refused reservation must not leave an entry behind.
  EXPECT_TRUE(sup->is_not_live("fourth"));
  stop_and_join(running);
}

// runtime() gives out a running space and fails with a separate text for starting, resetting and
// unknown ones. is_not_live() is coarser: an entry in whichever of the three states makes it
// false.
TEST_F(SupervisorTest, LookupsTellEveryState) {
  auto sup = make();
  Reservation starting = sup->reserve("s");
  sup->begin_reset("r");
  RuntimeRef running = start(*sup, "live");

  EXPECT_EQ(test::error_text([&] { sup->runtime("s"); }), "空间 s 正在启动");
  EXPECT_EQ(test::error_text([&] { sup->runtime("r"); }), "空间 r 正在重置(本机副本清除中)");
  EXPECT_EQ(test::error_text([&] { sup->runtime("nobody"); }), "未知空间:nobody");
  EXPECT_TRUE(sup->runtime("live") == running);
  EXPECT_FALSE(sup->is_not_live("s"));
  EXPECT_FALSE(sup->is_not_live("r"));
  EXPECT_FALSE(sup->is_not_live("live"));
  EXPECT_TRUE(sup->is_not_live("nobody"));

  // Three entries exist, but the starting and the resetting one have no place in this list.
  auto all = sup->running_spaces();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0] == running);
  stop_and_join(running);
}

TEST_F(SupervisorTest, ActivateHandsTheSyncTaskItsInputsAndStopEndsIt) {
  auto sup = make(16, std::make_shared<FakeLan>());
  RuntimeRef runtime = start(*sup, "main");
  ASSERT_TRUE(runtime->join.lock()->has_value());
  EXPECT_EQ(runtime->generation, 1u);
  EXPECT_EQ(runtime->status_snapshot(), SyncStatus{});  // published by the task, not the start
  EXPECT_FALSE(runtime->engine_ready->load());
  EXPECT_EQ(runtime->veto_reason(), std::nullopt);
  EXPECT_EQ(runtime->restart_reason(), std::nullopt);

  // activate does not wait for the body, which begins on a runtime thread, so poll up to 500 times
  // 10 ms, five seconds in all. The inputs are empty until the body has run, and they are
  // dereferenced below.
  for (int i = 0; i < 500 && probe_.call_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(probe_.call_count(), 1);
  {
    // The task is past its own locked section and waits for stop without the mutex, so holding it
    // here does not stall the task.
    std::lock_guard lock(probe_.mutex);
    SyncTaskInputs& in = *probe_.inputs;
    EXPECT_EQ(in.boot_dir, dir_.file(".boot"));
    ASSERT_TRUE(in.lan.has_value());
    EXPECT_EQ(in.lan->space, "main");
    EXPECT_EQ(in.generation, runtime->generation);
    EXPECT_TRUE(in.db == runtime->db);
    EXPECT_TRUE(in.clock == runtime->clock);
    EXPECT_EQ(in.status, runtime->status);
    EXPECT_EQ(in.restart, runtime->restart);
    EXPECT_EQ(in.engine_ready, runtime->engine_ready);
    EXPECT_EQ(in.peer_caps, runtime->peer_caps);
    EXPECT_FALSE(in.staging_task);
    EXPECT_TRUE(in.lan_enabled);
    EXPECT_FALSE(in.stop.current());

    // The start installed the op log hook on the space's connection.
    EXPECT_FALSE(in.oplog->has_permit());
    // One committed append must produce the permit that was absent a moment ago.
    auto guards = runtime->lock_db_and_clock();
    Transaction tx(guards.conn());
    oplog::append(guards.conn(), guards.clock(), "item", "01J0000000000000000000ITEM", "tombstone",
                  nlohmann::json::object());
    tx.commit();
    EXPECT_TRUE(in.oplog->has_permit());
  }

  // The commands' request channel reaches the task.
  EXPECT_EQ(runtime->requests.try_send(SessionRequest{SessionRequest::ServerChanged{}}), TrySend::Sent);
  {
    std::lock_guard lock(probe_.mutex);
    auto request = probe_.inputs->requests.try_recv();
    ASSERT_TRUE(request.has_value());
    EXPECT_TRUE(std::holds_alternative<SessionRequest::ServerChanged>(request->kind));
  }

  {
    std::lock_guard lock(probe_.mutex);
    probe_.restart_reason = "初始同步已完成";
  }
  // The reason reaches the runtime through the body's co_return, so it is read after the join and
  // not before.
  stop_and_join(runtime);
  EXPECT_EQ(runtime->restart_reason(), "初始同步已完成");
}

// The two passes differ in whether the database has an account_id; configured must follow that,
// while state and error come from the veto in both.
TEST_F(SupervisorTest, VetoedStartRunsNoTaskAndReportsSyncOff) {
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound);
    // A fresh probe for each pass, so that its call count starts at zero.
    TaskProbe probe;
    auto sup = Supervisor::create(runtime_, 4, nullptr, probe.body());
    const std::string id = bound ? "bound" : "unbound";
    auto [conn, clock] = open(id);
    // Written before activate takes the connection away.
    if (bound) transport::meta_set(conn, "account_id", "01HZY3M7Q8R9S0T1V2W3X4Y5AA");
    const std::string veto = "设备号与空间 main 相同;已停用此空间的同步(本地照常可用)";
    RuntimeRef runtime = sup->activate(spec(id, veto), std::move(conn), std::move(clock));

    SyncStatus expected;
    expected.state = "off";
    expected.error = veto;
    expected.configured = bound;
    EXPECT_EQ(runtime->status_snapshot(), expected);
    EXPECT_FALSE(runtime->join.lock()->has_value());
    EXPECT_EQ(runtime->veto_reason(), veto);
    // Nobody receives the session's requests.
    EXPECT_EQ(runtime->requests.try_send(SessionRequest{SessionRequest::ServerChanged{}}), TrySend::Closed);
    // Gives a task started by mistake time to raise the count; checked at once, zero would prove
    // little.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.call_count(), 0);
  }
}

// Three ways for a start to end early: a spec for another id, a database without tables, and a
// reservation that is dropped.
TEST_F(SupervisorTest, FailedStartsLeaveNoEntryAndStartNoTask) {
  auto sup = make();
  {
    Reservation reservation = sup->reserve("a");
    auto [conn, clock] = open("b");
    EXPECT_EQ(test::error_text([&] {
                // The reservation is moved into the call and ends with its failure, which is why a
                // has no entry although the variable is still in scope.
                sup->start_runtime(std::move(reservation), spec("b"), std::move(conn), std::move(clock));
              }),
              "commit 的 spec.id=b 与预留 id=a 不符(编排 bug)");
    EXPECT_TRUE(sup->is_not_live("a"));
    EXPECT_TRUE(sup->is_not_live("b"));
  }
  {
    // A connection without the space schema: reading sync_meta fails with SQLite's text.
    clock::Clock clock = open("clock-source").clock;
    // Opened directly instead of through db::open, so the file has no tables. The clock comes from
    // a second file, since loading one needs a proper database.
    Conn bare = Conn::open(dir_.file("bare.sqlite3").string(), 0x00000002 | 0x00000004);  // READWRITE | CREATE
    // activate makes its own reservation and has to undo it when the start fails.
    EXPECT_EQ(test::error_text([&] { sup->activate(spec("bare"), std::move(bare), std::move(clock)); }),
              "no such table: sync_meta");
    EXPECT_TRUE(sup->is_not_live("bare"));
  }
  {
    // end_reset leaves a Starting entry alone, even with the same number.
    Reservation reservation = sup->reserve("c");
    sup->end_reset("c", reservation.ticket());
    EXPECT_FALSE(sup->is_not_live("c"));
  }
  EXPECT_TRUE(sup->is_not_live("c"));  // the dropped reservation removed its entry
  EXPECT_EQ(probe_.call_count(), 0);
}

TEST_F(SupervisorTest, AStartAfterAFailedOneWorksAndTheFailedConnectionIsClosed) {
  auto sup = make();
  Reservation reservation = sup->reserve("a");
  auto [conn, clock] = open("a");
  const std::filesystem::path wal = dir_.file("a.sqlite3-wal");
  // SQLite keeps the WAL file while a connection is open and removes it when the last one closes.
  // It must exist now, or its absence after the failure would show nothing.
  ASSERT_TRUE(std::filesystem::exists(wal));
  EXPECT_EQ(test::error_text([&] {
              sup->start_runtime(std::move(reservation), spec("x"), std::move(conn), std::move(clock));
            }),
            "commit 的 spec.id=x 与预留 id=a 不符(编排 bug)");
  EXPECT_FALSE(std::filesystem::exists(wal));  // the last connection closed and took its WAL along
  RuntimeRef runtime = start(*sup, "a");
  // Number 1 went to the failed reservation and is not given back.
  EXPECT_EQ(runtime->generation, 2u);
  stop_and_join(runtime);
}

TEST_F(SupervisorTest, ResetTakeoverAndItsEnd) {
  auto lan = std::make_shared<FakeLan>();
  auto sup = make(16, lan);
  RuntimeRef runtime = start(*sup, "s");

  // The start took 1, so this reset gets 2. The takeover carries the runtime, which is still
  // running, to the caller, while lookups through the supervisor now fail.
  ResetTakeover takeover = sup->begin_reset("s");
  ASSERT_TRUE(takeover.runtime.has_value());
  EXPECT_TRUE(*takeover.runtime == runtime);
  EXPECT_EQ(test::error_text([&] { sup->begin_reset("s"); }), "空间 s 已在重置中");
  EXPECT_EQ(test::error_text([&] { sup->runtime("s"); }), "空间 s 正在重置(本机副本清除中)");

  // The seat belongs to the old runtime, so it is closed under generation 1 and not under the
  // reset's 2.
  sup->close_lan_seat("s", runtime->generation);
  EXPECT_EQ(lan->closed, (std::vector<std::pair<SpaceId, uint64_t>>{{"s", 1}}));

  // A number other than the reset's own must leave the entry alone, so one reset cannot end
  // another.
  sup->end_reset("s", takeover.generation + 1);
  EXPECT_FALSE(sup->is_not_live("s"));
  sup->end_reset("s", takeover.generation);
  EXPECT_TRUE(sup->is_not_live("s"));

  // Without a LAN state, closing a seat does nothing.
  make()->close_lan_seat("s", 1);
  // The reset did not stop the task; that is left to the holder of the runtime.
  stop_and_join(runtime);
  // Drops the second reference. Being sole holder afterwards shows that neither the supervisor nor
  // the finished task kept one.
  takeover.runtime.reset();
  EXPECT_TRUE(runtime.sole_holder());
}

TEST_F(SupervisorTest, ConfigTransitionStaysSetWhileAnyGuardLives) {
  auto sup = make();
  EXPECT_FALSE(sup->config_transition());
  // The optional lets the test end each guard at a chosen point.
  std::optional<ConfigTransitionGuard> first(sup->begin_config_transition());
  std::optional<ConfigTransitionGuard> second(sup->begin_config_transition());
  EXPECT_TRUE(sup->config_transition());
  first.reset();
  EXPECT_TRUE(sup->config_transition());  // the other change still runs
  second.reset();
  EXPECT_FALSE(sup->config_transition());
}

TEST_F(SupervisorTest, PoisonedLocksPanicWithTheirNames) {
  auto sup = make();
  // A vetoed start runs no task, so no other thread uses these locks and nothing has to be joined.
  RuntimeRef runtime = start(*sup, "p", "veto");
  // Panics while holding the lock, on a thread of its own that is joined before returning.
  // run_catching_panic is needed because an exception that leaves a std::thread terminates the
  // process.
  auto poison = [](auto& mutex) {
    std::thread([&] {
      run_catching_panic([&] {
        auto guard = mutex.lock();
        panic("holder failed");
      });
    }).join();
  };
  // Returns an empty text if body does not panic, so the comparison fails in that case too.
  auto panic_text = [](const std::function<void()>& body) -> std::string {
    try {
      body();
    } catch (const Panic& p) {
      clear_panicking();
      return p.what();
    }
    return {};
  };

  poison(*runtime->db);
  EXPECT_EQ(panic_text([&] { runtime->lock_db_and_clock(); }), "db mutex poisoned");
  // A poisoned clock is found while "db" is held, so that panic poisons "db" as well.
  RuntimeRef other = start(*sup, "q", "veto");
  // Needs a second runtime: on the first one the poisoned db would be reported before the clock is
  // tried.
  poison(*other->clock);
  EXPECT_EQ(panic_text([&] { other->lock_db_and_clock(); }), "clock mutex poisoned");
  EXPECT_TRUE(other->db->is_poisoned());
  poison(*runtime->status);
  EXPECT_EQ(panic_text([&] { runtime->status_snapshot(); }), "sync status mutex poisoned");
  poison(*runtime->restart);
  EXPECT_EQ(panic_text([&] { runtime->restart_reason(); }), "restart mutex poisoned");
  poison(runtime->veto);
  EXPECT_EQ(panic_text([&] { runtime->veto_reason(); }), "veto mutex poisoned");
}

}  // namespace
}  // namespace qv::sync::supervisor
