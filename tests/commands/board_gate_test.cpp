/*
 * Checks the state that column_gate_state reports for a space: whether a configuration transition
 * is under way, whether the engine is ready and whether the peers are ready. The fixture starts
 * real runtimes under a supervisor but keeps their sync off, and the tests then write engine,
 * roster and capability records straight into a runtime before asking for the state. One test
 * passes the state on to board_columns_gate_view to see the resulting decision, and the last
 * covers a poisoned status lock.
 */
#include "commands/board_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "base/db.h"
#include "base/rt/runtime.h"
#include "util/temp_dir.h"

namespace qv::sync::transport {
// Found by argument lookup from the expectations below.
bool operator==(const ColumnGateState& a, const ColumnGateState& b) {
  // Lists the fields by hand. A field added to the state has to be added here too, or the
  // expectations will not notice a difference in it.
  return a.config_transition == b.config_transition && a.engine_ready == b.engine_ready &&
         a.peers_ready == b.peers_ready;
}
// Lets a failed expectation print the field names in place of raw bytes. GoogleTest finds it only
// in the namespace of the type.
void PrintTo(const ColumnGateState& s, std::ostream* os) {
  *os << "{config_transition=" << s.config_transition << ", engine_ready=" << s.engine_ready
      << ", peers_ready=" << s.peers_ready << "}";
}
}  // namespace qv::sync::transport

namespace qv::board::gate {
namespace {

using sync::RosterEntry;
using sync::supervisor::RuntimeRef;
using sync::supervisor::Supervisor;
using sync::transport::ColumnGateState;

// The id a case normally stores as this device's own; the other two serve as peers in the rosters.
constexpr const char* kMe = "01HZY3M7Q8R9S0T1V2W3X4ME00";
constexpr const char* kPeerA = "01HZY3M7Q8R9S0T1V2W3X4AA00";
constexpr const char* kPeerB = "01HZY3M7Q8R9S0T1V2W3X4BB00";

// Spaces are started vetoed, so no sync task touches the runtime's records while a case sets them.
class BoardGateTest : public ::testing::Test {
 protected:
  // The task function returns at once with no value, so the supervisor has nothing to run even if
  // it starts a task.
  BoardGateTest()
      : sup_(Supervisor::create(runtime_, 16, nullptr, [](sync::supervisor::SyncTaskInputs)
                                                           -> rt::Awaitable<std::optional<std::string>> {
          co_return std::nullopt;
        })) {}

  // Opens a database file named after the id, so each id gets its own. The clock is loaded before
  // the connection is moved into activate, and the event receiver is dropped when this returns, as
  // no test reads events.
  RuntimeRef start(const std::string& id) {
    Conn conn = db::open(dir_.file(id + ".sqlite3"));
    clock::Clock clock = clock::Clock::load(conn);
    auto [events, receiver] = rt::unbounded_channel<sync::SyncEvent>();
    return sup_->activate(sync::supervisor::RuntimeSpec{.id = id,
                                                        .db_path = dir_.file(id + ".sqlite3"),
                                                        .boot_dir = dir_.file(".boot"),
                                                        .veto = "off for the test",
                                                        .events = events},
                          std::move(conn), std::move(clock));
  }

  // The order matters: the supervisor is created from the runtime, so it is declared after it and
  // destroyed before it, and the folder outlives both.
  test::TempDir dir_;
  rt::Runtime runtime_{1, 1};
  std::shared_ptr<Supervisor> sup_;
};

TEST_F(BoardGateTest, SpacesThatAreNotRunning) {
  EXPECT_EQ(column_gate_state(*sup_, "absent"), (ColumnGateState{false, false, false}));
  // The reservation is kept in a variable so that the slot is still starting when the state is
  // read.
  auto starting = sup_->reserve("starting");
  // A starting or resetting space reports the engine as ready but the peers as not ready, unlike
  // an absent one, which reports both as false. The gate can thus tell a space about to sync from
  // one that is not.
  EXPECT_EQ(column_gate_state(*sup_, "starting"), (ColumnGateState{false, true, false}));
  sup_->begin_reset("resetting");
  EXPECT_EQ(column_gate_state(*sup_, "resetting"), (ColumnGateState{false, true, false}));
}

TEST_F(BoardGateTest, RunningSpaceEngineAndPeers) {
  struct Case {
    const char* name;
    bool engine;
    // No value means the roster has not arrived, while an empty vector is a received roster
    // without entries. Neither makes the peers ready.
    std::optional<std::vector<RosterEntry>> roster;
    std::optional<std::string> device_id;
    std::vector<std::pair<std::string, std::vector<std::string>>> caps;
    ColumnGateState expected;
  };
  const std::vector<std::string> columns{"board_columns_v1"};
  // Peers are ready only when a roster has arrived, this device's id is known and listed in it,
  // and each other listed device has announced board_columns_v1. Peers listed with false still
  // count: with kPeerA and kPeerB both announced the result is true, with kPeerB silent it is
  // false. The engine flag does not affect this result.
  const std::vector<Case> cases = {
      {"no engine, roster not received", false, std::nullopt, kMe, {}, {false, false, false}},
      {"engine, roster not received", true, std::nullopt, kMe, {}, {false, true, false}},
      {"own device id unknown", true, std::vector<RosterEntry>{{kMe, true}}, std::nullopt, {}, {false, true, false}},
      {"empty roster", true, std::vector<RosterEntry>{}, kMe, {}, {false, true, false}},
      {"roster without this device", true, std::vector<RosterEntry>{{kPeerA, true}}, kMe, {{kPeerA, columns}},
       {false, true, false}},
      {"this device alone", true, std::vector<RosterEntry>{{kMe, true}}, kMe, {}, {false, true, true}},
      {"this device alone, no engine", false, std::vector<RosterEntry>{{kMe, false}}, kMe, {}, {false, false, true}},
      {"every peer announced", true, std::vector<RosterEntry>{{kPeerA, false}, {kMe, true}, {kPeerB, false}}, kMe,
       {{kPeerA, columns}, {kPeerB, {"other", "board_columns_v1"}}}, {false, true, true}},
      {"a peer never heard from", true, std::vector<RosterEntry>{{kMe, true}, {kPeerA, false}, {kPeerB, false}},
       kMe, {{kPeerA, columns}}, {false, true, false}},
      {"a peer without the capability", true, std::vector<RosterEntry>{{kMe, true}, {kPeerA, false}}, kMe,
       {{kPeerA, {"other"}}}, {false, true, false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new space for each case, so that capabilities recorded for one do not leak into the next.
    const std::string id = "space" + std::to_string(n++);
    RuntimeRef runtime = start(id);
    runtime->engine_ready->store(c.engine);
    {
      // The scope gives the lock back before column_gate_state runs, since that reads the same
      // status.
      auto status = runtime->status->lock();
      status->roster = c.roster;
      status->device_id = c.device_id;
    }
    for (const auto& [device, announced] : c.caps) runtime->peer_caps->record(device, announced);
    EXPECT_EQ(column_gate_state(*sup_, id), c.expected);
  }
}

// The transition belongs to the supervisor and not to one space, so even an id without a runtime
// shows it. It ends when the guard goes out of scope.
TEST_F(BoardGateTest, ConfigTransitionAnywhereShowsInEverySpace) {
  RuntimeRef running = start("running");
  {
    auto guard = sup_->begin_config_transition();
    EXPECT_TRUE(column_gate_state(*sup_, "running").config_transition);
    EXPECT_EQ(column_gate_state(*sup_, "absent"), (ColumnGateState{true, false, false}));
  }
  EXPECT_FALSE(column_gate_state(*sup_, "running").config_transition);
}

// What the sync side then decides for an unbound space: allowed while it has no runtime (or sync is
// not running in it), refused while its slot is starting.
TEST_F(BoardGateTest, UnboundSpaceIsAllowedUnlessItCountsAsSyncing) {
  Conn conn = db::open(dir_.file("unbound.sqlite3"));
  clock::Clock::load(conn);
  using sync::transport::ColumnGateView;
  EXPECT_EQ(sync::transport::board_columns_gate_view(conn, column_gate_state(*sup_, "unbound")),
            ColumnGateView::Allowed);
  // The slot stays reserved to the end of the test. The last check therefore also shows that a
  // transition takes precedence over the Peers answer.
  auto starting = sup_->reserve("unbound");
  EXPECT_EQ(sync::transport::board_columns_gate_view(conn, column_gate_state(*sup_, "unbound")),
            ColumnGateView::Peers);
  auto guard = sup_->begin_config_transition();
  EXPECT_EQ(sync::transport::board_columns_gate_view(conn, column_gate_state(*sup_, "unbound")),
            ColumnGateView::ConfigTransition);
}

TEST_F(BoardGateTest, PoisonedStatusPanics) {
  RuntimeRef runtime = start("p");
  // The panic strikes while the lock is held, which poisons it. It happens on a separate thread,
  // is caught there so that it does not end the process, and the join makes sure the lock is
  // poisoned before the state is read.
  std::thread([&] {
    run_catching_panic([&] {
      auto status = runtime->status->lock();
      panic("holder failed");
    });
  }).join();
  try {
    column_gate_state(*sup_, "p");
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    // Catching the panic leaves this thread marked as panicking, so the mark is cleared before the
    // fixture is torn down.
    clear_panicking();
    EXPECT_STREQ(p.what(), "sync status mutex poisoned");
  }
}

}  // namespace
}  // namespace qv::board::gate
