/*
 * Exercises the deck's outgoing side and its LAN links: routing engine outputs to the relay or to
 * a peer's link, and admitting, pinging, replacing and closing links. Most tests assemble the
 * engine, bring links up with on_lan_link_up and empty the queues of the opening Hello, so that
 * frames read later come from the step under test. Outcomes are read from the status cell, the
 * link set, the queues and the recorded release calls. Some tests go through handle instead, which
 * runs a whole loop event and tells whether the loop must end.
 */
#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "deck_fixture.h"
#include "util/sanitizers.h"
#include "util/task_outcome.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using sync::lan::LanWire;


// Builds one Send output. In the relay test below, a frame with sticky set leaves in the Direct
// lane and the broadcast without it in the Mail lane.
EngineOutput send(std::string to, Msg msg, bool sticky, PeerLane lane) {
  return EngineOutput{EngineOutput::Send{std::move(to), std::move(msg), sticky, lane}};
}
Msg want() { return Msg{Msg::Want{device(3), 5}}; }

TEST_F(DeckTest, RoutingWithoutARelayLegReportsWhatCannotGo) {
  assemble();
  struct Case {
    std::string name;
    EngineOutput output;
    std::optional<std::string> error, lan_warning;
  };
  // The two status lines are kept apart. A route the engine should not have asked for is an
  // internal error, while a relay session or a LAN link that is merely absent gives a LAN warning.
  std::vector<Case> cases = {
      {"pinned to relay", send(kDeckPeer, want(), false, PeerLane::Relay), std::nullopt,
       "发往 " + kDeckPeer + " 的帧钉了中转,但会话不在(已丢弃)"},
      {"broadcast pinned to LAN", send("*", want(), false, PeerLane::Lan), "内部错:广播帧要求走局域网直连(已丢弃)",
       std::nullopt},
      {"unpinned direct", send(kDeckPeer, want(), true, PeerLane::Unset),
       "内部错:发往 " + kDeckPeer + " 的 direct 帧没钉路由,而中转不在(已丢弃)", std::nullopt},
      {"pinned to LAN without link", send(kDeckPeer, want(), false, PeerLane::Lan), std::nullopt,
       "发往 " + kDeckPeer + " 的帧要求局域网直连,但本机没有该链路"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status cell outlives each deck, so the text of one case would show up in the next: the
    // second case sets an error, and the fourth expects none.
    tr::update_status(status, channel.first, [](SyncStatus& s) { s = SyncStatus{}; });
    dk::Deck d = deck();
    // A frame that cannot go is dropped and reported; it does not count as a failure of the
    // delivery.
    EXPECT_EQ(dk::deliver_outputs(d, {c.output}), std::nullopt);
    EXPECT_EQ(status_now().error, c.error);
    EXPECT_EQ(status_now().lan_warning, c.lan_warning);
  }
}

TEST_F(DeckTest, RelayEnvelopesAreNumberedWithTheirLaneAndHellosCarryTheSessionAdvert) {
  assemble();
  // The session's advert and the engine's use different key bytes, 4 and 9, so the opened Hellos
  // show which of them was sent.
  adverts.own = sync::lan::LanAd{Bytes(32, 4), 2, std::nullopt};
  host->resend_debt = 6;
  Msg engine_hello{Msg::Hello{{}, sync::lan::LanAd{Bytes(32, 9), 1, std::nullopt}, std::nullopt}};
  dk::Deck d = deck(true);
  ASSERT_EQ(dk::deliver_outputs(d, {send(kDeckPeer, want(), true, PeerLane::Relay),
                                    send("*", Msg{Msg::Hello{{}, std::nullopt, std::nullopt}}, false, PeerLane::Unset),
                                    send(kDeckPeer, engine_hello, false, PeerLane::Relay)}),
            std::nullopt);
  ASSERT_EQ(sink.sent.size(), 3u);
  auto& first = std::get<tr::ClientMsg::Send>(sink.sent[0].kind);
  EXPECT_EQ(first.n, 1u);
  EXPECT_EQ(first.to, kDeckPeer);
  EXPECT_EQ(first.lane, tr::Lane::Direct);
  auto& second = std::get<tr::ClientMsg::Send>(sink.sent[1].kind);
  EXPECT_EQ(second.n, 2u);
  EXPECT_EQ(second.lane, tr::Lane::Mail);
  EXPECT_EQ(ledger.waiting.at(2).record.kind, dk::EnvelopeKind::Control);
  EXPECT_EQ(ledger.waiting.at(2).record.resend_debt, 6u);  // a Hello to "*" records the open debt
  // The third envelope is also a Hello, but it goes to one peer, so it does not take on the open
  // debt.
  EXPECT_FALSE(ledger.waiting.at(3).record.resend_debt);
  // The Hello to "*" went with the session's advert; the engine's own advert was stripped.
  auto opened = [&](const tr::ClientMsg::Send& s) {
    // Opening needs the same header the deck sealed with, including the envelope's own recipient:
    // "*" for the second message and the peer for the third.
    sync::crypto::SealHeader h{kAccount, identity.device_id, s.to, KeyKind::Ctl};
    return std::get<Msg::Hello>(std::get<Msg>(sync::crypto::open<Msg>(kAccKey, h, s.blob)).kind);
  };
  EXPECT_EQ(opened(second).lan, adverts.own);
  EXPECT_FALSE(opened(std::get<tr::ClientMsg::Send>(sink.sent[2].kind)).lan);
  EXPECT_EQ(status_now().error, "内部错:引擎产出的 Hello 带了局域网通告(已摘除)");
}

TEST_F(DeckTest, TheFirstFailingRelaySendDropsTheRestNoticesToo) {
  assemble();
  // The first frame goes out and the second fails. The notice stands behind it in the list, so it
  // is never raised and clock_skew stays false; the sink's text comes back as the result.
  sink.fail_from = 1;
  EngineOutput skew{EngineOutput::Notice{{sync::engine::EngineNotice::ClockSkew{30}}}};
  dk::Deck d = deck(true);
  EXPECT_EQ(dk::deliver_outputs(d, {send(kDeckPeer, want(), true, PeerLane::Relay), send(kDeckPeer, want(), true, PeerLane::Relay),
                                    skew}),
            "中转连接已断");
  EXPECT_FALSE(status_now().clock_skew);
}

TEST_F(DeckTest, APullWhileSixteenOthersWaitIsDeniedInTheSameDelivery) {
  assemble();
  // Fills the window with supplies for sixteen devices, numbers 20 to 35. None of them is the deck
  // peer, so its pull is the seventeenth and finds no room.
  for (uint64_t i = 0; i < 16; ++i) ASSERT_TRUE(host->relay_window.queue_supply(tr::ImageSupply{device(20 + i), "i", "t", 1, 0}));
  dk::Deck d = deck(true);
  EngineOutput pull{EngineOutput::ServeImage{kDeckPeer, "img9", "tr9", 1, 10, PeerLane::Relay}};
  EXPECT_EQ(dk::deliver_outputs(d, {pull}), std::nullopt);
  EXPECT_EQ(status_now().lan_warning, "中转待发供流已满(16 笔),拒了 " + kDeckPeer + " 的取图");
  // The one message sent is the refusal itself. It comes out of the same deliver_outputs call, so
  // the peer is not left waiting for a picture that will not come.
  ASSERT_EQ(sink.sent.size(), 1u);
  auto& deny = std::get<tr::ClientMsg::Send>(sink.sent[0].kind);
  EXPECT_EQ(deny.lane, tr::Lane::Direct);
  sync::crypto::SealHeader h{kAccount, identity.device_id, kDeckPeer, KeyKind::Blob};
  EXPECT_EQ(std::get<Msg::BlobDeny>(std::get<Msg>(sync::crypto::open<Msg>(kAccKey, h, deny.blob)).kind),
            (Msg::BlobDeny{"img9", "tr9"}));
}

TEST_F(DeckTest, ALinkIsAdmittedWithAHelloAsItsFirstFrame) {
  assemble();
  dk::Deck d = deck();
  EXPECT_EQ(dk::on_lan_link_up(d, link(kDeckPeer, 0x40)), std::nullopt);
  ASSERT_EQ(host->link_set.size(), 1u);
  EXPECT_EQ(status_now().lan_peers, 1u);
  std::vector<LanWire> frames = queued(kDeckPeer);
  // Other frames may follow the Hello, so only the first one is examined.
  ASSERT_FALSE(frames.empty());
  auto& frame = std::get<LanWire::Frame>(frames[0].kind);
  // A LAN frame carries the same kind of sealed blob as a relay envelope. This Hello is addressed
  // to the peer, so the header must name it and not "*".
  sync::crypto::SealHeader h{kAccount, identity.device_id, kDeckPeer, KeyKind::Ctl};
  EXPECT_TRUE(std::holds_alternative<Msg::Hello>(std::get<Msg>(sync::crypto::open<Msg>(kAccKey, h, frame.blob)).kind));
}

TEST_F(DeckTest, LinkUpRefusals) {
  {
    dk::Deck d = deck();  // no engine: dropped without a word
    EXPECT_EQ(dk::on_lan_link_up(d, link(kDeckPeer, 0x40)), std::nullopt);
    EXPECT_EQ(host->link_set.size(), 0u);
    EXPECT_EQ(status_now().lan_warning, std::nullopt);
  }
  assemble();
  dk::Deck d = deck();
  ASSERT_EQ(dk::on_lan_link_up(d, link(kDeckPeer, 0x40)), std::nullopt);
  // The link in place has id 0x40. An equal id and a larger one both lose, so only a strictly
  // smaller id may replace it.
  for (uint8_t id : {0x40, 0x41}) {
    EXPECT_EQ(dk::on_lan_link_up(d, link(kDeckPeer, id)), std::nullopt);
    EXPECT_EQ(status_now().lan_warning, "同对端已有链路且它的 link_id 更小(按 §7 二级规则保留在位那条)");
  }
  // Fifteen more peers join the one already linked, which makes sixteen; the next new peer is
  // refused.
  for (uint64_t i = 1; i < 16; ++i) ASSERT_EQ(dk::on_lan_link_up(d, link(device(100 + i), 0x40)), std::nullopt);
  EXPECT_EQ(dk::on_lan_link_up(d, link(device(200), 0x40)), std::nullopt);
  EXPECT_EQ(status_now().lan_warning, "本空间局域网链路已满(16 条):新对端的直连不可用");
  // Id 0x01 would win against 0x40, and replacing a link needs no free place, so only the used-up
  // sequence number can explain the refusal. The set still holds sixteen links: the old one was
  // not removed first.
  host->link_set.set_next_link_seq_for_tests(UINT64_MAX);
  EXPECT_EQ(dk::on_lan_link_up(d, link(kDeckPeer, 0x01)), std::nullopt);
  EXPECT_EQ(status_now().lan_warning, "局域网链路代次号已用尽,本机不再接受新的直连");
  EXPECT_EQ(host->link_set.size(), 16u);
}

TEST_F(DeckTest, AReplacedLinksClosingIsIgnored) {
  assemble();
  dk::Deck d = deck();
  ASSERT_EQ(dk::on_lan_link_up(d, link(kDeckPeer, 0x40)), std::nullopt);
  // As used here, next_link_seq() returns the number of the link admitted last, so it has to be
  // read before the second link comes up.
  uint64_t old_seq = host->link_set.next_link_seq();
  ASSERT_EQ(dk::on_lan_link_up(d, link(kDeckPeer, 0x20)), std::nullopt);  // smaller link_id replaces it
  // Reports the end of the link that was replaced. Its number no longer matches the peer's current
  // link, so the new link must survive; the same event with the current number does close it.
  EXPECT_EQ(dk::on_link_closed(d, tr::LinkEndedEvent{kDeckPeer, old_seq, "读端断开"}), std::nullopt);
  EXPECT_TRUE(host->link_set.has_link(kDeckPeer));
  EXPECT_EQ(dk::on_link_closed(d, tr::LinkEndedEvent{kDeckPeer, host->link_set.next_link_seq(), "读端断开"}), std::nullopt);
  EXPECT_FALSE(host->link_set.has_link(kDeckPeer));
  EXPECT_EQ(status_now().lan_warning, "与 " + kDeckPeer + " 的局域网直连已断:读端断开");
}

TEST_F(DeckTest, AQuietLinkIsPingedThenClosedAtNinetySeconds) {
  assemble();
  dk::Deck d = deck();
  ASSERT_EQ(dk::on_lan_link_up(d, link(kDeckPeer, 0x40)), std::nullopt);
  // Throws away the frames sent on admission, so that the ping is the only one left to find.
  queued(kDeckPeer);
  now += 89s;
  EXPECT_EQ(dk::check_silence(d), std::nullopt);
  std::vector<LanWire> frames = queued(kDeckPeer);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LanWire::Ping>(frames[0].kind));
  // The limit is inclusive: at 89 seconds the link is pinged and kept, and at 89 + 1 = 90 it is
  // closed.
  now += 1s;
  EXPECT_EQ(dk::check_silence(d), std::nullopt);
  EXPECT_FALSE(host->link_set.has_link(kDeckPeer));
  EXPECT_EQ(status_now().lan_warning, "与 " + kDeckPeer + " 的局域网直连已断:链路静默超时(90 秒无帧)");
  EXPECT_EQ(status_now().lan_peers, 0u);
}

TEST_F(DeckTest, EachPingGetsOnePongAndStaleEventsChangeNothing) {
  assemble();
  dk::Deck d = deck();
  ASSERT_EQ(dk::on_lan_link_up(d, link(kDeckPeer, 0x40)), std::nullopt);
  queued(kDeckPeer);
  uint64_t seq = host->link_set.next_link_seq();
  Bytes ping = sync::lan::encode_wire(LanWire{LanWire::Ping{}});
  // encode_wire puts a length prefix in front, while on_link_frame expects the body alone, so the
  // prefix is cut off here.
  Bytes body(ping.begin() + sync::lan::kLengthPrefixBytes, ping.end());
  EXPECT_EQ(dk::on_link_frame(d, tr::LinkFrameEvent{kDeckPeer, seq, body}), std::nullopt);
  // No link of this peer has that number, so the frame is ignored. Two pings went in, and one Pong
  // comes out.
  EXPECT_EQ(dk::on_link_frame(d, tr::LinkFrameEvent{kDeckPeer, seq + 1, body}), std::nullopt);  // stale
  std::vector<LanWire> frames = queued(kDeckPeer);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LanWire::Pong>(frames[0].kind));
}

TEST_F(DeckTest, ABootFrameOverLanWarns) {
  assemble();
  dk::Deck d = deck();
  ASSERT_EQ(dk::on_lan_link_up(d, link(kDeckPeer, 0x40)), std::nullopt);
  sync::crypto::SealHeader h{kAccount, kDeckPeer, identity.device_id, KeyKind::Boot};
  // The boot message is sealed correctly for this device, so it is the lane that gets it refused
  // and not a failed opening.
  Bytes blob = sync::crypto::seal(kAccKey, h, sync::boot::BootMsg{sync::boot::BootMsg::Req{}});
  Bytes wire = sync::lan::encode_wire(LanWire{LanWire::Frame{kDeckPeer, identity.device_id, blob}});
  Bytes body(wire.begin() + sync::lan::kLengthPrefixBytes, wire.end());
  EXPECT_EQ(dk::on_link_frame(d, tr::LinkFrameEvent{kDeckPeer, host->link_set.next_link_seq(), body}), std::nullopt);
  EXPECT_EQ(status_now().lan_warning, "拒收 " + kDeckPeer + " 经局域网发来的引导帧");
}

TEST_F(DeckTest, HandleEventWithoutIdentityClosesALinkUpsSocket) {
  assemble();
  EXPECT_FALSE(handle(nullptr, tr::LinkEvent{tr::LinkEvent::LinkUp{link(kDeckPeer, 0x40)}}));
  char byte;
  boost::system::error_code ec;
  // The end of file at the far side shows that the socket was really closed and not just left out
  // of the link set.
  net.far_ends.back().read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_EQ(host->link_set.size(), 0u);
}

TEST_F(DeckTest, ARotatedIdentityEndsTheLoopEvenForIdle) {
  assemble();
  EXPECT_FALSE(handle(&identity, tr::LinkEvent{tr::LinkEvent::Empty{}}));
  SyncIdentity rotated = identity;
  // Only the account key differs. That is enough to end the loop, even for an event that carries
  // no work, so an old key is not used until something happens to arrive.
  rotated.k_acc = key_of(0x77);
  EXPECT_TRUE(handle(&rotated, tr::LinkEvent{tr::LinkEvent::Empty{}}));
}

TEST_F(DeckTest, AHelloRefreshWithoutLinksOnlyMovesItsDeadline) {
  assemble();
  EXPECT_FALSE(handle(&identity, tr::LinkEvent{tr::LinkEvent::HelloRound{}}));
  // With no links there is nobody to greet, but the deadline must still move on, or the round
  // would stay due.
  EXPECT_EQ(front->hello_deadline, now + 60s);
  EXPECT_EQ(status_now(), SyncStatus{});
}

TEST_F(DeckTest, ABroadcastIsSealedOnceAndAPeerWithoutLinkIsReported) {
  assemble();
  dk::Deck d = deck();
  ASSERT_EQ(dk::on_lan_link_up(d, link(device(11), 0x40)), std::nullopt);
  ASSERT_EQ(dk::on_lan_link_up(d, link(device(13), 0x40)), std::nullopt);
  queued(device(11));
  queued(device(13));
  EngineOutputs outputs;
  // Three peers are named and two have links, so the count is 2. The missing link costs a warning
  // and does not stop the frame for the peer after it.
  EXPECT_EQ(dk::lan_broadcast(d, {device(11), device(12), device(13)}, want(), outputs), 2u);
  EXPECT_EQ(status_now().lan_warning, "发往 " + device(12) + " 的帧要求局域网直连,但本机没有该链路");
  // Popped directly because queued() returns decoded copies, which could not show that both queues
  // share one buffer.
  auto first = pumps->queues(device(11)).frames.try_pop();
  auto second = pumps->queues(device(13)).frames.try_pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());  // one buffer in both queues
}

// A panic while a frame is sealed for the LAN (an op payload no encoding carries: a bug above) is
// no sealing failure: it ends the task that met it, as a panic, and that task's thread goes on
// unmarked, so an ordinary error under an unrelated lock there leaves the lock usable.
TEST_F(DeckTest, APanicWhileSealingForTheLanEndsItsTaskAndLeavesTheThreadUnmarked) {
  set_panic_hook(nullptr);
  assemble();
  dk::Deck d = deck();
  ASSERT_EQ(dk::on_lan_link_up(d, link(device(11), 0x40)), std::nullopt);
  queued(device(11));
  // The binary value is what the encoder cannot express, and it is met only when the message is
  // sealed.
  RemoteOp op{"01ARZ3NDEKTSV4RRFFQ69G5FAV", "hlc", "item", "x", "create", nlohmann::json::binary({1, 2}), 1};
  const Msg ops{Msg::Ops{device(5), {op}}};
  // With a single worker both tasks run on the same thread, so the second would see any panic mark
  // the first had left behind.
  rt::Runtime one_thread(1);
  // Named, so that the captures outlive the coroutines that use them.
  auto seal = [&]() -> rt::Awaitable<void> {
    EngineOutputs outputs;
    dk::lan_broadcast(d, {device(11)}, ops, outputs);
    co_return;
  };
  rt::TaskOutcome ended = outcome_of(one_thread, rt::spawn(one_thread.executor(), seal()));
  EXPECT_EQ(ended.end, rt::TaskEnd::Panicked);
  EXPECT_EQ(ended.text, "op payload holds a value that JSON cannot express");
  EXPECT_EQ(status_now().error, std::nullopt);
  // The frame was never finished, so nothing may have reached the link's queue.
  EXPECT_TRUE(queued(device(11)).empty());

  Mutex<int> unrelated("unrelated", 0);
  // Starts as true so that the later check also proves that the second task ran and wrote its
  // reading.
  bool marked = true;
  auto err_under_a_lock = [&]() -> rt::Awaitable<void> {
    marked = thread_panicking();
    try {
      auto guard = unrelated.lock();
      // The guard is released while this error unwinds. With a leftover panic mark, that release
      // would look like a panic under the lock and poison it.
      throw Error("之后的普通错");
    } catch (const Error&) {
    }
    co_return;
  };
  EXPECT_EQ(outcome_of(one_thread, rt::spawn(one_thread.executor(), err_under_a_lock())).end, rt::TaskEnd::Finished);
  EXPECT_FALSE(marked);
  EXPECT_FALSE(unrelated.is_poisoned());
}

TEST_F(DeckTest, NoticesBecomeToastsAndStatusLines) {
  assemble();
  using N = sync::engine::EngineNotice;
  dk::Deck d = deck();
  N renumbered{N::PicturesRenumbered{{replay::Renumbering{"a", 3, 4}, replay::Renumbering{"b", 5, 6}}, true}};
  dk::raise_notice(d, renumbered);
  dk::raise_notice(d, N{N::ClockSkew{30}});
  // A second skew notice with another value. Two toasts are expected in total, the renumbering and
  // the first skew, so this one must not raise another.
  dk::raise_notice(d, N{N::ClockSkew{40}});
  std::vector<std::string> toasts;
  bool changed_after_toast = false;
  for (const SyncEvent& e : drain_events()) {
    if (auto* t = std::get_if<SyncEvent::Toast>(&e.kind)) toasts.push_back(t->msg);
    // True only if Changed arrives after the renumbering toast and before the skew toast, when
    // exactly one toast has been collected.
    if (std::holds_alternative<SyncEvent::Changed>(e.kind)) changed_after_toast = toasts.size() == 1;
  }
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0], "两台设备同时贴图,本机配图编号顺延:图3→图4、图5→图6(正文引用已同步修正)");
  EXPECT_TRUE(changed_after_toast);
  EXPECT_NE(toasts[1].find("约 30 小时"), std::string::npos);
  EXPECT_TRUE(status_now().clock_skew);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// These bytes are no wire message; only their size matters. Queues filled with them must not be
// read through queued(), which decodes each frame.
tr::Frame bytes_frame(size_t n) { return std::make_shared<const std::vector<uint8_t>>(n, 0); }

TEST_F(DeckTest, OutputsChainedAHundredThousandDeepFinishWithoutRecursion) {
  assemble();
  constexpr size_t kDepth = 100000;
  size_t steps = 0;
  const char* first = nullptr;
  std::ptrdiff_t deepest = 0;
  // Every report of a frame without link yields the next such frame.
  engine_calls.answer_peer_release = [&](const std::string&) -> EngineOutputs {
    char here;
    // The address of a local variable serves as a measure of stack depth, with the first call as
    // the reference point.
    if (!first) first = &here;
    deepest = std::max(deepest, std::abs(first - &here));
    if (++steps == kDepth) return {};
    return {send(kDeckPeer, want(), false, PeerLane::Lan)};
  };
  dk::Deck d = deck();
  EXPECT_EQ(dk::deliver_outputs(d, {send(kDeckPeer, want(), false, PeerLane::Lan)}), std::nullopt);
  EXPECT_EQ(steps, kDepth);
  // Every step ran at the same stack depth. ASan's fake stack gives locals heap addresses, so the
  // distance says nothing there; the hundred thousand steps finishing is what remains to see.
  if (!kAddressSanitizer) {
    // Had each step nested in the one before, even 16 bytes per step would add up to 1.6 MB, far
    // above this bound.
    EXPECT_LT(deepest, 1024);
  }
}

TEST_F(DeckTest, ASendOverTheSpaceBudgetReportsEveryDroppedLink) {
  assemble();
  dk::Deck d = deck();
  std::vector<std::string> peers;
  // The links are numbered from 1 in the order of admission, so peers[i] has number i + 1. The
  // release strings checked below depend on this.
  for (uint64_t i = 0; i < 16; ++i) {
    peers.push_back(device(31 + i));
    ASSERT_EQ(dk::on_lan_link_up(d, link(peers.back(), 0x40)), std::nullopt);
    queued(peers.back());
  }
  // Fifteen backlogs of a little over 2 MiB, growing: about 30.4 MiB queued, the last one on top.
  constexpr size_t MiB = 1 << 20;
  // The extra bytes give each backlog its own size, so the order of removal is fixed: peers[14] is
  // the heaviest, then peers[13].
  for (size_t i = 0; i < 15; ++i) ASSERT_TRUE(dk::send_lan(d, peers[i], bytes_frame(2 * MiB + i * 4096)).empty());
  drain_events();
  engine_calls.releases.clear();

  // About 30.41 + 5 = 35.41 MiB. Dropping peers[14] leaves some 33.36, still too much, and
  // dropping peers[13] leaves some 31.30, which fits. The target had no backlog of its own, so its
  // link is not among those removed.
  dk::send_lan(d, peers[15], bytes_frame(5 * MiB));  // past 32 MiB until the two heaviest went

  const std::string reason = "本空间 lan 发送预算耗尽(32 MiB):摘的是积压最多的那条";
  std::vector<std::string> warnings;
  // A status event carries the whole status, so the same warning can come several times in a row.
  // Only a change of text is kept, which leaves one line per dropped link.
  for (const SyncEvent& e : drain_events())
    if (auto* s = std::get_if<SyncEvent::Status>(&e.kind); s && s->status.lan_warning &&
                                                          (warnings.empty() || warnings.back() != *s->status.lan_warning))
      warnings.push_back(*s->status.lan_warning);
  EXPECT_EQ(warnings, (std::vector<std::string>{"与 " + peers[14] + " 的局域网直连已断:" + reason,
                                                "与 " + peers[13] + " 的局域网直连已断:" + reason}));
  EXPECT_EQ(engine_calls.releases, (std::vector<std::string>{"loss:" + peers[14] + ":15", "loss:" + peers[13] + ":14"}));
  EXPECT_FALSE(host->link_set.has_link(peers[14]));
  EXPECT_FALSE(host->link_set.has_link(peers[13]));
  EXPECT_EQ(pumps->queues(peers[15]).frames.size(), 1u);  // the frame itself was queued
  EXPECT_EQ(status_now().lan_peers, 14u);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

TEST_F(DeckTest, ATickWithoutEngineStillClosesPingsAndServes) {
  assemble();
  dk::Deck d = deck();
  const std::string quiet = device(41), live = device(42);
  ASSERT_EQ(dk::on_lan_link_up(d, link(quiet, 0x40)), std::nullopt);
  // The second link is one second younger. At the tick, 90 seconds after the first, the quiet link
  // has reached the limit while the live one stands at 89 and only gets a ping.
  now += 1s;
  ASSERT_EQ(dk::on_lan_link_up(d, link(live, 0x40)), std::nullopt);
  queued(quiet);
  queued(live);
  // Gives the live peer serving work that does not need the engine, so the tick has something to
  // wake its pump for.
  register_catchup(live, identity.device_id);
  host->engine.reset();  // the engine's assembly failed; the links stay
  now += 89s;
  EXPECT_FALSE(handle(&identity, tr::LinkEvent{tr::LinkEvent::Tick{}}));
  EXPECT_FALSE(host->link_set.has_link(quiet));
  std::vector<LanWire> frames = queued(live);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LanWire::Ping>(frames[0].kind));
  // The fake pump does not use up the wake, so the permit is still there to be seen. The catch-up
  // itself is not queued as a frame, which is why the ping was the only one.
  EXPECT_TRUE(pumps->queues(live).wake.has_permit());  // its serving work woke its pump
  EXPECT_EQ(status_now().error, std::nullopt);
}

TEST_F(DeckTest, AHelloThatCannotBeBuiltForOnePeerSendsNoneThatRound) {
  assemble();
  dk::Deck d = deck();
  for (uint64_t i : {43, 44}) {
    ASSERT_EQ(dk::on_lan_link_up(d, link(device(i), 0x40)), std::nullopt);
    queued(device(i));
  }
  {
    auto conn = db->lock();
    // Takes away the table that building a Hello reads, so the build fails. The inner scope gives
    // the lock back before handle needs the database.
    exec(*conn, "ALTER TABLE oplog RENAME TO oplog_away");
  }
  EXPECT_FALSE(handle(&identity, tr::LinkEvent{tr::LinkEvent::HelloRound{}}));
  // The round is all or nothing: neither peer gets a Hello, and the failure shows up in the status
  // error.
  EXPECT_TRUE(queued(device(43)).empty());
  EXPECT_TRUE(queued(device(44)).empty());
  EXPECT_NE(status_now().error, std::nullopt);
  // The deadline moves on after a failure too, so the next attempt waits a full 60 seconds instead
  // of repeating at once.
  EXPECT_EQ(front->hello_deadline, now + 60s);
}

TEST_F(DeckTest, ADialPatrolWithTheSameIdentityKeepsTheLoopGoing) {
  assemble();
  // The counterpart to the rotated identity: with an unchanged one, the patrol neither ends the
  // loop nor leaves an error.
  EXPECT_FALSE(handle(&identity, tr::LinkEvent{tr::LinkEvent::DialPatrol{}}));
  EXPECT_EQ(status_now().error, std::nullopt);
}

}  // namespace
}  // namespace qv::test
