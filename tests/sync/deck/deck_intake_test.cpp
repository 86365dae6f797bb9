/*
 * Feeds sealed frames to accept_frame and checks whether the deck refuses them, drops them or
 * passes them to the engine. A test seals a message as the peer, hands it in with a lane, and then
 * reads the shared status cell, the event channel and the recorded engine calls. assemble() has to
 * run before the frame arrives, except where the missing engine is the point of the test.
 */
#include <gtest/gtest.h>

#include "deck_fixture.h"

namespace qv::test {
namespace {



Msg hello_msg(std::optional<sync::lan::LanAd> lan = std::nullopt) {
  return Msg{Msg::Hello{{}, std::move(lan), std::vector<std::string>{"board_columns_v1"}}};
}

TEST_F(DeckTest, BadFramesAreReportedAndDropped) {
  assemble();
  struct Case {
    std::string name, sender, recipient;
    Bytes blob;
    std::string error;
  };
  // Both bad ids travel with a blob that is itself well sealed. The expected text names the id and
  // not the decryption, so the id must be checked before the frame is opened.
  std::string lower = kDeckPeer;
  lower[5] = 'a';
  std::string short_id = kDeckPeer.substr(0, 25);
  Bytes good = seal(hello_msg(), kDeckPeer);
  // Each row breaks one rule. A blob that is too short and one under the wrong key give the same
  // text, while the Hello under op does open and is refused afterwards, because its variant does
  // not belong to that key kind.
  std::vector<Case> cases = {
      {"lower case sender", lower, "*", good, "拒收一枚帧:发件设备 id 不合规范(\"" + lower + "\")"},
      {"25-character sender", short_id, "*", good, "拒收一枚帧:发件设备 id 不合规范(\"" + short_id + "\")"},
      {"another recipient", kDeckPeer, device(7), seal(hello_msg(), kDeckPeer, device(7)),
       "拒收 " + kDeckPeer + " 的帧:收件人既不是本机也不是广播(\"" + device(7) + "\")"},
      {"39 bytes", kDeckPeer, "*", Bytes(39, 1), "收到无法解密的帧(来自 " + kDeckPeer + ";密钥不一致?)"},
      {"wrong key", kDeckPeer, "*", seal(hello_msg(), kDeckPeer, "*", std::nullopt, key_of(0x55)),
       "收到无法解密的帧(来自 " + kDeckPeer + ";密钥不一致?)"},
      {"Hello under op", kDeckPeer, "*", seal(hello_msg(), kDeckPeer, "*", KeyKind::Op),
       "拒收 " + kDeckPeer + " 的帧:变体与加密域 op 不符(对端实现漂移?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dk::Deck d = deck();
    EXPECT_TRUE(std::holds_alternative<dk::IntakeDone>(dk::accept_frame(d, c.sender, c.recipient, c.blob, PeerLane::Relay)));
    EXPECT_EQ(status_now().error, c.error);
  }
  EXPECT_TRUE(engine_calls.kinds.empty());
}

TEST_F(DeckTest, ContentOfANewerPeerToastsOnceAndMarksSkew) {
  assemble();
  sync::crypto::SealHeader header{kAccount, kDeckPeer, "*", KeyKind::Ctl};
  // The seal is correct but the plaintext is no message this build can decode. That is what
  // separates a newer peer from a wrong key, which would fail at opening.
  Bytes blob = sync::crypto::seal_plaintext(kAccKey, header, std::vector<uint8_t>{0xFF, 0x00, 0x13});
  dk::Deck d = deck();
  for (int i = 0; i < 2; ++i) dk::accept_frame(d, kDeckPeer, "*", blob, PeerLane::Relay);
  size_t toasts = 0;
  for (const SyncEvent& e : drain_events())
    if (auto* t = std::get_if<SyncEvent::Toast>(&e.kind)) {
      ++toasts;
      EXPECT_EQ(t->msg, "对端版本较新,请升级澄屿后继续同步");
    }
  EXPECT_EQ(toasts, 1u);
  EXPECT_TRUE(status_now().skew);
}

TEST_F(DeckTest, WithoutAnEngineMessagesAreDroppedSilently) {
  // The relay leg is present, so the missing engine alone explains that status, events and engine
  // calls stay empty.
  dk::Deck d = deck(true);
  EXPECT_TRUE(std::holds_alternative<dk::IntakeDone>(
      dk::accept_frame(d, kDeckPeer, identity.device_id, seal(hello_msg(), kDeckPeer, identity.device_id), PeerLane::Relay)));
  EXPECT_EQ(status_now(), SyncStatus{});
  EXPECT_TRUE(drain_events().empty());
  EXPECT_TRUE(engine_calls.kinds.empty());
}

TEST_F(DeckTest, LargeOpsFramesReachTheEngineInPiecesOfAHundred) {
  assemble();
  Origin origin(kDeckPeer);
  Bytes blob = seal(Msg{Msg::Ops{kDeckPeer, origin.items(250)}}, kDeckPeer);
  dk::Deck d = deck();
  EXPECT_TRUE(std::holds_alternative<dk::IntakeDone>(dk::accept_frame(d, kDeckPeer, "*", blob, PeerLane::Lan)));
  // 250 ops split into 100, 100 and 50. Changed is counted once because it belongs to the frame,
  // not to the piece.
  EXPECT_EQ(engine_calls.piece_ops, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(count_events<SyncEvent::Changed>(), 1u);
  auto conn = db->lock();
  EXPECT_EQ(sync::engine::origin_watermark(*conn, kDeckPeer), 250);
}

TEST_F(DeckTest, AFailingPieceEndsTheFrameButChangedAndStatusFollow) {
  assemble();
  Origin origin(kDeckPeer);
  Bytes blob = seal(Msg{Msg::Ops{kDeckPeer, origin.items(250)}}, kDeckPeer);
  // The second piece fails. The first 100 ops have been applied by then, which is why Changed is
  // still due, and the last 50 are never handed over.
  engine_calls.fail_at = 1;
  tr::update_status(status, channel.first, [](SyncStatus& s) { s.suspended = 7; });  // stale: refreshed below
  // Empties the channel first, so that the Changed counted below can only come from this frame.
  drain_events();
  dk::Deck d = deck();
  dk::IntakeOutcome outcome = dk::accept_frame(d, kDeckPeer, "*", blob, PeerLane::Relay);
  ASSERT_TRUE(std::holds_alternative<dk::IntakeFailed>(outcome));
  EXPECT_EQ(std::get<dk::IntakeFailed>(outcome).text, "引擎故障");
  EXPECT_EQ(engine_calls.piece_ops, (std::vector<size_t>{100, 100}));
  EXPECT_EQ(count_events<SyncEvent::Changed>(), 1u);
  EXPECT_EQ(status_now().suspended, 0u);
}

TEST_F(DeckTest, APictureChunkThatIsNotTheLastEmitsNoChanged) {
  assemble();
  // The false marks the chunk as not the last one of its picture, so there is nothing new to show
  // yet.
  Msg chunk{Msg::BlobChunk{"img", "tr", 0, false, Bytes(4, 7)}};
  dk::Deck d = deck();
  dk::accept_frame(d, kDeckPeer, "*", seal(chunk, kDeckPeer), PeerLane::Relay);
  EXPECT_EQ(count_events<SyncEvent::Changed>(), 0u);
}

TEST_F(DeckTest, AnAdvertReachesTheAdvertDeckOnlyWithARelayLegAndBeforeTheEngine) {
  assemble();
  Bytes blob = seal(hello_msg(sync::lan::LanAd{Bytes(32, 3), 1, std::nullopt}), kDeckPeer, identity.device_id);
  // The engine hook writes into the advert list, so a single vector shows the order of the two.
  engine_calls.on_call = [&] { adverts.calls.push_back("engine"); };
  dk::Deck lan_only = deck(false);
  dk::accept_frame(lan_only, kDeckPeer, identity.device_id, blob, PeerLane::Lan);
  EXPECT_EQ(adverts.calls, (std::vector<std::string>{"engine"}));
  adverts.calls.clear();
  dk::Deck relayed = deck(true);
  dk::accept_frame(relayed, kDeckPeer, identity.device_id, blob, PeerLane::Relay);
  EXPECT_EQ(adverts.calls, (std::vector<std::string>{"ad:" + kDeckPeer, "engine"}));
}

}  // namespace
}  // namespace qv::test
