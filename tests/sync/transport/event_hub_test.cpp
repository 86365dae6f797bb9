#include "sync/transport/event_hub.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <thread>

#include "base/error.h"
#include "base/rt/runtime.h"
#include "sync/transport/front_shared.h"

namespace qv::sync::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class EventHubTest : public ::testing::Test {
 protected:
  void TearDown() override { asio::co_spawn(runtime.executor(), hub.close(), asio::use_future).get(); }
  // The hub's next item within `within`, or none.
  std::optional<HubItem> next(std::chrono::milliseconds within) {
    auto until = Clock::now() + within;
    return asio::co_spawn(runtime.executor(), hub.next(until), asio::use_future).get();
  }
  void settle() { std::this_thread::sleep_for(50ms); }

  rt::Runtime runtime{2};
  EventHub hub{runtime.executor()};
};

// A flood on F while nobody reads: the channel's 64 and the hub's one item, no more; then every
// event comes out in order.
TEST_F(EventHubTest, AFloodOnAStalledReaderHoldsTheChannelsBoundPlusOne) {
  auto channel = rt::bounded_channel<LinkFrameEvent>(kFrameEventCapacity);
  FrameEvents& tx = channel.first;
  hub.add_frames(std::move(channel.second));
  std::atomic<uint64_t> sent{0};
  auto flood = [&]() -> asio::awaitable<void, rt::Executor> {
    for (uint64_t i = 0; i < 500; ++i) {
      LinkFrameEvent event{"p", i, {}};  // named: this compiler destroys a temporary beside co_await twice
      if (!co_await tx.send(std::move(event))) co_return;
      ++sent;
    }
  };
  auto flooding = asio::co_spawn(runtime.executor(), flood(), asio::use_future);
  settle();
  EXPECT_EQ(hub.queued(), 1u);
  EXPECT_EQ(sent.load(), kFrameEventCapacity + 1);
  for (uint64_t i = 0; i < 500; ++i) {
    std::optional<HubItem> item = next(1s);
    ASSERT_TRUE(item && std::holds_alternative<HubFrame>(*item));
    EXPECT_EQ(std::get<HubFrame>(*item).event.link_seq, i);
  }
  flooding.get();
  EXPECT_FALSE(next(20ms));
}

// The link set holds a sender of its frame and ended-link channels for its whole life: should
// either close all the same, its reader panics with the one text.
TEST_F(EventHubTest, AClosedLinkChannelPanicsItsReader) {
  {
    auto frames = rt::bounded_channel<LinkFrameEvent>(kFrameEventCapacity);
    auto ended = rt::bounded_channel<LinkEndedEvent>(kEndedEventCapacity);
    hub.add_frames(std::move(frames.second));
    hub.add_ended(std::move(ended.second));
  }  // both senders dropped
  for (int i = 0; i < 2; ++i) {
    std::optional<HubItem> item = next(1s);
    ASSERT_TRUE(item);
    try {
      link_event_of(*item);
      ADD_FAILURE() << "no panic for item " << item->index();
    } catch (const Panic& p) {
      clear_panicking();
      EXPECT_EQ(p.what(), kLinkChannelsNeverClose);
    }
  }
  EXPECT_FALSE(next(30ms));  // one item per channel, then nothing
}

TEST_F(EventHubTest, ABurstOfWakesIsOneEvent) {
  auto signal = std::make_shared<rt::WakeSignal>();
  hub.add_signal(signal, [] { return HubItem{HubOplog{}}; });
  for (int i = 0; i < 100; ++i) signal->raise();
  settle();
  EXPECT_EQ(hub.queued(), 1u);
  ASSERT_TRUE(next(1s));
  EXPECT_FALSE(next(30ms));
  signal->raise();
  EXPECT_TRUE(next(1s));
}

TEST_F(EventHubTest, LateKeepaliveTicksDoNotBurst) {
  auto start = Clock::now();
  hub.add_keepalive(start + 20ms, 20ms);
  std::this_thread::sleep_for(150ms);  // about seven periods missed
  ASSERT_TRUE(next(0ms) || next(1s));
  auto taken = Clock::now();
  ASSERT_TRUE(next(1s));
  EXPECT_GE(Clock::now() - taken, 15ms);  // the next tick keeps its distance
}

TEST_F(EventHubTest, DeadlineAndClosedSources) {
  auto begin = Clock::now();
  EXPECT_FALSE(next(40ms));
  EXPECT_GE(Clock::now() - begin, 40ms);

  auto [tx, rx] = rt::bounded_channel<HandshakenLink>(kLinkUpCapacity);
  hub.add_link_up(std::move(rx));
  { auto gone = std::move(tx); }
  std::optional<HubItem> item = next(1s);
  ASSERT_TRUE(item && std::holds_alternative<HubLinkUp>(*item));
  EXPECT_FALSE(std::get<HubLinkUp>(*item).link);  // closed once, then the source is silent
  EXPECT_FALSE(next(30ms));
}

}  // namespace
}  // namespace qv::sync::transport
