/*
 * Tests the pieces that the tasks of a space share: the counted handle Shared, the guard that
 * locks database and clock together, the record of peer capabilities and the bounded request
 * channel. Blocking is shown by a future that is still pending after 50 ms, and release by the
 * same future becoming ready within 5 s. The channel tests run coroutines on a runtime while the
 * test thread holds the other end.
 */
#include "spaces/space_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/db.h"
#include "base/rt/runtime.h"
#include "util/temp_dir.h"

namespace qv::sync::supervisor {
namespace {

using namespace std::chrono_literals;

TEST(Shared, CountsEveryHolderExactly) {
  auto first = Shared<int>::make(7);
  EXPECT_EQ(first.holders(), 1u);
  {
    Shared<int> copy = first;
    Shared<int> moved = std::move(copy);
    // Two and not three: the move hands copy's hold over to moved without adding one.
    EXPECT_EQ(first.holders(), 2u);
    EXPECT_FALSE(first.sole_holder());
    EXPECT_TRUE(moved == first);
    EXPECT_EQ(*moved, 7);
  }
  EXPECT_TRUE(first.sole_holder());

  // Copies made and dropped on many threads at once never lose count.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Capturing by value makes each thread a holder of its own. With 8 threads of 1000 rounds,
    // 8000 copies come and go, and after the joins only the original is left.
    threads.emplace_back([first] {
      for (int i = 0; i < 1000; ++i) Shared<int> copy = first;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(first.holders(), 1u);
  first.reset();
  EXPECT_EQ(first.holders(), 0u);
  EXPECT_FALSE(first);
}

TEST(DbClockGuards, HoldBothLocksAndALeaseOfEach) {
  test::TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
  // The clock is read through the connection, so it must be loaded before the connection is moved
  // into the shared handle.
  clock::Clock loaded = clock::Clock::load(conn);
  SharedDb db = make_shared_db(std::move(conn));
  SharedClock shared_clock = make_shared_clock(std::move(loaded));
  // Declared outside the block on purpose: the future of std::async waits for its task when
  // destroyed. Inside the block it would go before the guards and wait for a lock that they still
  // hold.
  std::future<void> blocked;
  {
    DbClockGuards guards(db, shared_clock);
    EXPECT_EQ(db.holders(), 2u);
    EXPECT_EQ(shared_clock.holders(), 2u);
    EXPECT_TRUE(guards.conn());
    EXPECT_EQ(guards.clock().device_id().size(), 26u);
    // Another thread cannot take either lock meanwhile.
    blocked = std::async(std::launch::async, [&] { db->lock(); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  }
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);  // free once the guards went
  blocked.get();
  EXPECT_TRUE(db.sole_holder());
  EXPECT_TRUE(shared_clock.sole_holder());
}

TEST(PeerCaps, KnowsOnlyWhatTheLastAnnouncementSaid) {
  PeerCaps caps;
  EXPECT_FALSE(caps.has("DEV1", "board_columns_v1"));  // never heard from
  caps.record("DEV1", {"board_columns_v1"});
  caps.record("DEV2", {"other"});
  EXPECT_TRUE(caps.has("DEV1", "board_columns_v1"));
  EXPECT_FALSE(caps.has("DEV2", "board_columns_v1"));
  // A new announcement replaces the earlier one and is not merged with it, so an empty list takes
  // the capability away.
  caps.record("DEV1", {});
  EXPECT_FALSE(caps.has("DEV1", "board_columns_v1"));
  // Gives DEV2 the capability first, so that the final false can only come from clear().
  caps.record("DEV2", {"board_columns_v1"});
  caps.clear();
  EXPECT_FALSE(caps.has("DEV2", "board_columns_v1"));
}

class RequestChannelTest : public ::testing::Test {
 protected:
  // Runs a coroutine on the runtime and blocks the test thread for its result. EXPECT is used
  // because ASSERT_* cannot stand in a function that returns a value.
  template <class T>
  T run(rt::Awaitable<T> body) {
    auto done = boost::asio::co_spawn(runtime_.executor(), std::move(body), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    return done.get();
  }
  rt::Runtime runtime_{2, 1};
};

SessionRequest server_changed() { return SessionRequest{SessionRequest::ServerChanged{}}; }

TEST_F(RequestChannelTest, HoldsEightRequestsAndAWaitingSenderGetsRoom) {
  auto [tx, rx] = session_request_channel(runtime_.executor());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tx.try_send(server_changed()), TrySend::Sent);
  EXPECT_EQ(tx.try_send(server_changed()), TrySend::Full);

  auto waiting = boost::asio::co_spawn(runtime_.executor(), tx.send(server_changed()), boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // Taking one request leaves seven, and the waiting send fills the free place, which is why eight
  // are counted at the end.
  EXPECT_TRUE(rx.try_recv().has_value());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  int queued = 0;
  while (rx.try_recv()) ++queued;
  EXPECT_EQ(queued, 8);
}

TEST_F(RequestChannelTest, AGoneReceiverDropsTheRequestAndItsReply) {
  auto [tx, rx] = session_request_channel(runtime_.executor());
  for (int i = 0; i < 8; ++i) tx.try_send(server_changed());
  auto waiting = boost::asio::co_spawn(runtime_.executor(), tx.send(server_changed()), boost::asio::use_future);
  // Confirms that the sender really waits for room before the receiver goes. Moving rx into a
  // local of the inner block then destroys it at the closing brace.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());  // the sender waiting for room is told, not left hanging

  auto [reply, answer] = rt::oneshot<DoneAnswer>();
  // The refused request is destroyed together with the reply end inside it, and that is what ends
  // the wait on answer with an empty result.
  EXPECT_EQ(tx.try_send(SessionRequest{SessionRequest::RosterRefresh{std::move(reply)}}), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(run(answer.recv()), std::nullopt);  // the requester learns the session went away
}

TEST_F(RequestChannelTest, ReceiverEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = session_request_channel(runtime_.executor());
  // The optional lets the test drop this second sender at a chosen moment with reset().
  std::optional<SessionRequestSender> copy(tx);
  auto receiving = boost::asio::co_spawn(runtime_.executor(), rx.recv(), boost::asio::use_future);
  EXPECT_EQ(receiving.wait_for(50ms), std::future_status::timeout);
  { auto gone = std::move(tx); }
  EXPECT_EQ(receiving.wait_for(50ms), std::future_status::timeout);  // a copy still lives
  copy.reset();
  ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
  // An empty result marks the end of the channel; no request was ever sent.
  EXPECT_EQ(receiving.get(), std::nullopt);
}

}  // namespace
}  // namespace qv::sync::supervisor
