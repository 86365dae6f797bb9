/*
 * Exercises a bounded channel between senders and one receiver: its limit, its order, and how each
 * side learns that the other is gone. The first three tests are deterministic; two of them step
 * coroutines on a single io_context with drain, so a waiting send or receive can be observed
 * between steps. The last one runs real threads and tears the channel down while it is in use.
 * Handles are destroyed on purpose, by moving them into an inner scope or resetting a pointer,
 * because their lifetime is what closes the channel.
 */
#include "base/rt/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "util/drain_io.h"

namespace qv::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::drain;

TEST(BoundedChannel, TrySendKeepsTheBoundAndTheOrder) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  // A refused item is not queued: 3 does not come out later, and 4 follows 2.
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  {
    // The receiver now dies at the end of this scope, which closes the channel for tx.
    auto gone = std::move(rx);
  }
  EXPECT_EQ(tx.try_send(5), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedChannel, WaitingSendGoesOnWhenRoomIsMadeOrEndsWhenTheReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<std::string>(1);
  auto rx_holder = std::make_unique<BoundedReceiver<std::string>>(std::move(rx));
  ASSERT_EQ(tx.try_send("first"), TrySend::Sent);
  std::vector<int> results;  // 1 sent, 0 refused
  // The coroutines reach results through this lambda's captures, so the lambda has to outlive
  // them; the item is a parameter and lives in the coroutine's own frame.
  auto sender = [&](std::string item) -> asio::awaitable<void> { results.push_back(co_await tx.send(item) ? 1 : 0); };
  asio::co_spawn(io, sender("second"), asio::detached);
  drain(io);
  EXPECT_TRUE(results.empty());  // full: waits
  // Frees the single slot. The waiting send then fills it with "second", which is why "third" has
  // to wait in turn.
  EXPECT_EQ(rx_holder->try_recv(), "first");
  drain(io);
  EXPECT_EQ(results, std::vector<int>{1});
  asio::co_spawn(io, sender("third"), asio::detached);
  drain(io);
  rx_holder.reset();  // "second" is dropped, the waiting "third" is refused
  drain(io);
  EXPECT_EQ(results, (std::vector<int>{1, 0}));
}

TEST(BoundedChannel, ReceiverEndsOnceTheLastSenderIsGoneAndTheQueueIsEmpty) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(4);
  ASSERT_EQ(tx.try_send(7), TrySend::Sent);
  std::vector<std::optional<int>> got;
  auto receiver = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) got.push_back(co_await rx.recv());
  };
  asio::co_spawn(io, receiver(), asio::detached);
  drain(io);
  {
    // Destroys the last sender while the receiver waits in its second recv, which must wake up
    // with nullopt.
    auto last = std::move(tx);
  }
  drain(io);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt}));
}

// Senders on a multi-threaded runtime against one receiver, with senders aborted while they wait and
// the receiver dropped at the end: nothing hangs, the bound holds, each sender's items arrive in
// order and none arrives twice.
TEST(BoundedChannel, StressOfSendReceiveAndTeardown) {
  constexpr int kSenders = 8;
  constexpr int kItems = 3000;
  Runtime runtime(4, 1);
  auto [tx, rx] = bounded_channel<std::pair<int, int>>(4);
  auto rx_ptr = std::make_shared<BoundedReceiver<std::pair<int, int>>>(std::move(rx));
  std::atomic<int> refused{0};
  std::vector<TaskHandle> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Captures nothing and takes its state as parameters, since the lambda is a temporary and its
    // captures would be gone when the coroutine resumes. The sender handle is taken by value, so
    // it is released when the task ends.
    senders.push_back(spawn(runtime.executor(), [](BoundedSender<std::pair<int, int>> out, int who,
                                                   std::atomic<int>& refusals) -> Awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        if (!co_await out.send({who, i})) {
          ++refusals;
          co_return;
        }
      }
    }(tx, s, refused)));
  }
  {
    // Without dropping this handle the channel would keep a sender after the tasks have ended, and
    // recv could wait forever.
    auto unused = std::move(tx);
  }
  std::map<int, int> last;
  std::atomic<int> received{0};
  std::atomic<bool> over_bound{false};
  auto receive = [&]() -> Awaitable<void> {
    for (uint64_t pass = 0;; ++pass) {
      if (rx_ptr->size() > rx_ptr->capacity()) over_bound = true;
      const bool trying = pass % 7 == 0;  // now and then take without waiting
      std::optional<std::pair<int, int>> item = trying ? rx_ptr->try_recv() : co_await rx_ptr->recv();
      if (!item) {
        // An empty try_recv may just mean that nothing is queued yet, whereas nullopt from recv
        // means the end.
        if (trying) continue;
        co_return;
      }
      auto [s, i] = *item;
      auto at = last.find(s);
      // Numbers from one sender must strictly rise, which catches both a swap and a duplicate.
      if (at != last.end() && i <= at->second) ADD_FAILURE() << "out of order from " << s;
      last[s] = i;
      // Equality makes this happen once, at item 6000 of a possible 24000; senders 0, 2, 4 and 6
      // are aborted.
      if (++received == kSenders * kItems / 4) {
        for (int k = 0; k < kSenders; k += 2) senders[k].abort();  // half of them, mid-wait
      }
      if (received == kSenders * kItems / 2) co_return;  // leave the rest waiting
    }
  };
  TaskHandle receiver = spawn(runtime.executor(), receive());
  // The time limit turns a hang into a failed check.
  auto join = [&](const TaskHandle& task) {
    return asio::co_spawn(runtime.executor(), task.join(), asio::use_future).wait_for(10s) == std::future_status::ready;
  };
  ASSERT_TRUE(join(receiver));
  // Must come after the receiver has been joined, because its coroutine uses rx_ptr by reference.
  rx_ptr.reset();  // closes the channel under the waiting senders
  for (const TaskHandle& s : senders) EXPECT_TRUE(join(s));
  EXPECT_FALSE(over_bound);
  EXPECT_GT(refused.load(), 0);
  for (const TaskHandle& s : senders) {
    TaskEnd end = s.outcome()->end;
    // An aborted sender may already have finished, so both ends are valid; another end fails and
    // prints its text.
    EXPECT_TRUE(end == TaskEnd::Finished || end == TaskEnd::Cancelled) << s.outcome()->text;
  }
}

}  // namespace
}  // namespace qv::rt
