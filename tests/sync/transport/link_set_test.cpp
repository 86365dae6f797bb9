/*
 * Checks the set of LAN links of one space: admission and replacement, queue limits per link and
 * for the whole space, eviction, silence and wake-up. Sockets are real loopback ones, but
 * FakePumps merely records what was started, so frames stay queued until a test drains them, which
 * imitates a stalled writer. A link goes through admit, take_link_seq and attach in that order,
 * and its seq then identifies that instance in later calls. Time stands still unless a test moves
 * the clock.
 */
#include "sync/transport/link_set.h"

#include <gtest/gtest.h>

#include "../engine/serve_fixture.h"
#include "link_fixture.h"

namespace qv::sync::transport {
namespace {

using test::device;
using namespace std::chrono_literals;

// set is declared last because it is built from the pumps and channels above it. Its clock
// captures this, so a Links object must stay where it was created.
struct Links {
  test::Loopback net;
  std::shared_ptr<test::FakePumps> pumps = std::make_shared<test::FakePumps>();
  std::pair<FrameEvents, FrameEventsRx> frames = rt::bounded_channel<LinkFrameEvent>(kFrameEventCapacity);
  std::pair<EndedEvents, EndedEventsRx> ended = rt::bounded_channel<LinkEndedEvent>(kEndedEventCapacity);
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  LinkSet set{pumps, frames.first, ended.first, [this] { return now; }};

  // Linking a peer that already has a link replaces it, which needs a smaller id_byte than the
  // current one: 0x10 is admitted over the default 0x80.
  uint64_t link(const std::string& peer, uint8_t id_byte = 0x80) {
    LinkId id{};
    id.fill(id_byte);
    EXPECT_EQ(set.admit(peer, id), std::nullopt) << peer;
    uint64_t seq = *set.take_link_seq();
    set.attach(seq, device(0), net.link(peer, id_byte));
    return seq;
  }
};

// The content is irrelevant, as the limits tested here go by size and frame count.
Frame frame(uint64_t bytes) { return std::make_shared<const std::vector<uint8_t>>(bytes, uint8_t{0xAB}); }

// Gives an empty string when the target link was not dropped.
std::string dropped_reason(const EnqueueOutcome& outcome) {
  auto* dropped = std::get_if<EnqueueOutcome::LinkDropped>(&outcome.outcome);
  return dropped ? dropped->reason : "";
}

TEST(LinkSet, AttachStartsPumpsOnTheRealStream) {
  Links l;
  uint64_t seq = l.link("P1");
  EXPECT_EQ(seq, 1u);
  ASSERT_EQ(l.pumps->started.size(), 1u);
  const PumpStart& start = l.pumps->started[0];
  EXPECT_EQ(start.peer_id, "P1");
  EXPECT_EQ(start.own_id, device(0));
  EXPECT_EQ(start.link_seq, 1u);
  ASSERT_TRUE(start.stream->is_open());
  // The loopback helper does not set this option, so finding it on proves that attach set it on
  // the very socket given to the pumps.
  boost::asio::ip::tcp::no_delay nodelay;
  start.stream->get_option(nodelay);
  EXPECT_TRUE(nodelay.value());
}

TEST(LinkSet, TieRuleAndTheSixteenLinkLimit) {
  Links l;
  l.link("P", 0x50);
  LinkId equal{}, larger{}, smaller{};
  equal.fill(0x50);
  larger.fill(0x51);
  smaller.fill(0x50);
  // This id differs from the current one at index 31 alone, so the comparison has to reach that
  // byte. An equal id does not win.
  smaller[31] = 0x4F;
  const std::string refused = "同对端已有链路且它的 link_id 更小(按 §7 二级规则保留在位那条)";
  EXPECT_EQ(l.set.admit("P", equal), refused);
  EXPECT_EQ(l.set.admit("P", larger), refused);
  EXPECT_EQ(l.set.admit("P", smaller), std::nullopt);

  // Fifteen more peers plus "P" fill all 16 places.
  for (uint64_t i = 1; i < 16; ++i) l.link(device(i));
  ASSERT_EQ(l.set.size(), 16u);
  EXPECT_EQ(l.set.admit(device(17), larger), "本空间局域网链路已满(16 条):新对端的直连不可用");
  EXPECT_EQ(l.set.admit("P", smaller), std::nullopt);  // a replacement is not counted
  uint64_t seq = *l.set.take_link_seq();
  // The replacement closes the old link's queues and takes over its place, so the size stays at
  // 16.
  l.set.attach(seq, device(0), l.net.link("P", 0x40));
  EXPECT_EQ(l.set.size(), 16u);
  EXPECT_TRUE(l.pumps->started[0].queues->frames.closed());  // the replaced link's queues closed
  EXPECT_TRUE(l.set.is_current("P", seq));
}

TEST(LinkSet, InstancesAreMatchedByLinkSeq) {
  Links l;
  uint64_t old_seq = l.link("P");
  uint64_t new_seq = l.link("P", 0x10);
  // A late report from the replaced link carries the old seq and must not remove or refresh its
  // successor.
  EXPECT_FALSE(l.set.remove("P", old_seq));
  EXPECT_FALSE(l.set.touch("P", old_seq));
  EXPECT_FALSE(l.set.is_current("P", old_seq));
  EXPECT_TRUE(l.set.has_link("P"));
  EXPECT_TRUE(l.set.remove("P", new_seq));
  EXPECT_FALSE(l.set.has_link("P"));

  // The counter holds the last seq handed out, so the next call gives the maximum and the one
  // after that refuses instead of wrapping to 0.
  l.set.set_next_link_seq_for_tests(UINT64_MAX - 1);
  EXPECT_EQ(l.set.take_link_seq(), UINT64_MAX);
  EXPECT_EQ(l.set.take_link_seq(), std::nullopt);
}

TEST(LinkSet, PerLinkBounds) {
  Links l;
  l.link("P");
  // The limit is inclusive: exactly kLinkBytes is queued, and one more byte drops the whole link,
  // not just the frame.
  EXPECT_TRUE(std::holds_alternative<EnqueueOutcome::Sent>(l.set.enqueue("P", frame(kLinkBytes)).outcome));
  EXPECT_EQ(dropped_reason(l.set.enqueue("P", frame(1))), "链路发送队列超字节上界(8 MiB)");
  EXPECT_FALSE(l.set.has_link("P"));
  EXPECT_TRUE(std::holds_alternative<EnqueueOutcome::NoLink>(l.set.enqueue("P", frame(1)).outcome));

  l.link("Q");
  Frame small = frame(10);  // one shared buffer in every slot
  // 256 frames of 10 bytes make 2560 bytes, far below the byte limit, so the frame count is what
  // trips. The shared buffer is counted once per slot.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(std::holds_alternative<EnqueueOutcome::Sent>(l.set.enqueue("Q", small).outcome));
  EXPECT_EQ(l.pumps->queues("Q").queued_bytes.load(), 2560u);
  EXPECT_EQ(dropped_reason(l.set.enqueue("Q", small)), "链路发送队列已满(256 帧)");
  EXPECT_FALSE(l.set.has_link("Q"));

  uint64_t seq = l.link("R");
  // The payloads are empty, so the number of entries sets the limit: four fit, and the fifth
  // closes the link.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(std::holds_alternative<BlobSent>(l.set.send_blob_bytes("R", {})));
  auto fifth = l.set.send_blob_bytes("R", {});
  ASSERT_TRUE(std::holds_alternative<BlobLinkClosed>(fifth));
  EXPECT_EQ(std::get<BlobLinkClosed>(fifth).reason, "图字节供流队列已满(4 笔)");
  EXPECT_EQ(std::get<BlobLinkClosed>(fifth).link_seq, seq);
  EXPECT_TRUE(std::holds_alternative<BlobNoLink>(l.set.send_blob_bytes("R", {})));

  l.link("S");
  l.pumps->end_writer("S");
  EXPECT_EQ(dropped_reason(l.set.enqueue("S", small)), "链路写端已收场");
  // The failed enqueue must not leave its 10 bytes counted. FakePumps keeps the start record, so
  // the queues can be read after the link is gone.
  EXPECT_EQ(l.pumps->queues("S").queued_bytes.load(), 0u);
  l.link("T");
  l.pumps->end_writer("T");
  EXPECT_EQ(std::get<BlobLinkClosed>(l.set.send_blob_bytes("T", {})).reason, "链路写端已收场");
}

TEST(LinkSet, SpaceBudgetEvictsTheHeaviest) {
  Links l;
  const uint64_t MiB = 1 << 20;
  for (std::string peer : {"A", "B", "C", "D", "E"}) l.link(peer);
  // 8 + 8 + 8 + 7 + 1 MiB is exactly the 32 MiB budget. B is filled before A, so the tie is not
  // settled by who queued first.
  for (auto [peer, bytes] : std::vector<std::pair<std::string, uint64_t>>{
           {"B", 8 * MiB}, {"A", 8 * MiB}, {"C", 8 * MiB}, {"D", 7 * MiB}, {"E", MiB}})
    ASSERT_TRUE(std::holds_alternative<EnqueueOutcome::Sent>(l.set.enqueue(peer, frame(bytes)).outcome));
  EXPECT_EQ(l.set.heaviest().total, 32 * MiB);  // exactly the budget: queued
  EXPECT_EQ(l.set.heaviest().heaviest->peer_id, "A");  // ties go to the smaller id

  // One byte over the budget evicts A and still queues the frame for E, leaving 24 MiB and one
  // byte.
  EnqueueOutcome over = l.set.enqueue("E", frame(1));
  EXPECT_TRUE(std::holds_alternative<EnqueueOutcome::Sent>(over.outcome));
  ASSERT_EQ(over.evicted.size(), 1u);
  EXPECT_EQ(over.evicted[0].peer_id, "A");
  EXPECT_EQ(over.evicted[0].reason, "本空间 lan 发送预算耗尽(32 MiB):摘的是积压最多的那条");
  EXPECT_FALSE(l.set.has_link("A"));

  l.pumps->drain("B");  // the writer caught up: room without eviction
  // With B drained, 16 MiB and one byte remain. D goes from 7 to exactly 8 MiB, its own inclusive
  // limit.
  EXPECT_TRUE(l.set.enqueue("D", frame(MiB)).evicted.empty());
}

TEST(LinkSet, TheTargetItselfCanBeTheVictim) {
  Links l;
  const uint64_t MiB = 1 << 20;
  l.link("A");
  // 7.5 MiB here and four times 6.125 MiB below add up to 32 MiB, with A the heaviest.
  l.set.enqueue("A", frame(7 * MiB + MiB / 2));
  for (std::string peer : {"B", "C", "D", "E"}) {
    l.link(peer);
    l.set.enqueue(peer, frame(6 * MiB + MiB / 8));
  }
  ASSERT_EQ(l.set.heaviest().total, 32 * MiB);
  EnqueueOutcome over = l.set.enqueue("A", frame(1));
  // When the victim is the target itself, it is reported as LinkDropped and not repeated in
  // evicted.
  EXPECT_EQ(dropped_reason(over), "本空间 lan 发送预算耗尽(32 MiB):摘的是积压最多的那条");
  EXPECT_TRUE(over.evicted.empty());
  EXPECT_FALSE(l.set.has_link("A"));
  EXPECT_EQ(l.set.size(), 4u);
}

TEST(LinkSet, SilenceIsCountedInWholeSeconds) {
  Links l;
  uint64_t seq = l.link("B");
  l.link("A");
  // 89.9 seconds count as 89, below the limit. The next 100 ms make it 90, which is already
  // silent, while touch restarts the count for B.
  l.now += 89900ms;
  EXPECT_TRUE(l.set.silent_links().silent.empty());
  EXPECT_EQ(l.set.silent_links().others, (std::vector<std::string>{"A", "B"}));
  l.now += 100ms;
  EXPECT_TRUE(l.set.touch("B", seq));
  SilentLinks at90 = l.set.silent_links();
  EXPECT_EQ(at90.silent.size(), 1u);
  EXPECT_EQ(at90.silent[0].first, "A");
  EXPECT_EQ(at90.others, std::vector<std::string>{"B"});
}

TEST(LinkSet, PeerListsAndWake) {
  Links l;
  uint64_t c = l.link("C");
  uint64_t a = l.link("A");
  l.link("B");
  EXPECT_EQ(l.set.peer_ids(), (std::vector<std::string>{"A", "B", "C"}));
  // A peer must be linked and in both lists: B is missing from the second and Z from the first.
  // The result is in id order, whatever the order of the lists.
  EXPECT_EQ(l.set.linked_in({"A", "B", "C"}, {"C", "A", "Z"}),
            (std::vector<std::pair<std::string, uint64_t>>{{"A", a}, {"C", c}}));
  l.set.wake("B");
  // Waking a peer without a link is harmless and must not throw.
  l.set.wake("nobody");
  EXPECT_TRUE(l.pumps->queues("B").wake.has_permit());
  EXPECT_FALSE(l.pumps->queues("A").wake.has_permit());
}

}  // namespace
}  // namespace qv::sync::transport
