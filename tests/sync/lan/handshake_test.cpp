/*
 * Runs the LAN handshake in memory, handing each side's LanWire value straight to the other, with
 * the clock passed in as a number. The order is Initiator::intro, Acceptor::on_intro, on_accept at
 * the dialler, then on_confirm at the acceptor. Fixed keys and nonces make the frozen answers and
 * the hand-sealed messages repeatable. Refusals are thrown as LanError and compared by their full
 * text, so a case also shows which check fired first. A replay cache is shared by the on_intro
 * calls of a test, and what one call leaves there decides later ones.
 */
#include "sync/lan/handshake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "sync/codec/protocol_labels.h"
#include "fixtures/sync_keys.h"
#include "sync/transport/signing.h"
#include "util/cbor_bytes.h"

namespace qv::sync::lan {
namespace {

using test::hex_of;
using test::hx;
using K = LanError::Kind;

const std::string kAccount = "01J00000000000000000000ACC";
const std::string kDevB = "01J0000000000000000000000B";  // dialler
const std::string kDevC = "01J0000000000000000000000C";  // acceptor
const std::string kDevD = "01J0000000000000000000000D";  // another device of the account


// Each key, seed and nonce has its own fill byte, so mixing up two of them changes the computed
// bytes.
const Key32 kAccountKey = test::key_filled(0x11);
const Key32 kSeedB = test::key_filled(0x21);
const Key32 kSeedC = test::key_filled(0x22);
const Nonce32 kNonceD = test::key_filled(0x31);
const Nonce32 kNonceL = test::key_filled(0x41);

// Takes the peer's private seed but hands on only the public key derived from it, which is the key
// the dialler will check the Accept's signature against.
InitiatorSetup setup_b_to(const std::string& peer, const Key32& peer_seed) {
  return InitiatorSetup{kAccount, kAccountKey, kSeedB, kDevB, peer, transport::device_signing_key(peer_seed)};
}

SeatKeys seat_c() { return SeatKeys{kAccount, kDevC, kAccountKey, kSeedC}; }
IntroPeer knows_b() { return IntroPeer{transport::device_signing_key(kSeedB), false}; }

// Accepts only an Intro: std::get throws for another kind of message. The nonce and MAC are copied
// out because the view does not refer back to the wire value.
IntroView view_of(const LanWire& w) {
  const auto& i = std::get<LanWire::Intro>(w.kind);
  IntroView v;
  v.from = i.from;
  std::copy(i.nonce_d.begin(), i.nonce_d.end(), v.nonce_d.begin());
  std::copy(i.mac.begin(), i.mac.end(), v.mac.begin());
  return v;
}

// The kind and text of the LanError a call throws, or "ok".
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const LanError& e) {
    return e.text();
  }
  return "ok";
}

std::string hex(std::span<const uint8_t> b) { return hex_of(test::Bytes(b.begin(), b.end())); }

// Both devices must compute identical bytes, so a change in label, field order or key derivation
// breaks this test even where the two sides would still agree with each other.
TEST(LanHandshake, KnownAnswersAreFrozen) {
  const Key32 mac_key = intro_mac_key(kAccountKey);
  const auto mac = intro_mac(mac_key, kAccount, kDevB, kDevC, kNonceD);
  const auto ts = transcript(kAccount, kDevB, kDevC, kNonceD, kNonceL);
  // The transcript is the plain CBOR array; checked against a hand-built encoding.
  const auto expected_ts = test::cat(hx("87"), test::tx(kTranscriptLabel), hx("01"), test::tx(kAccount),
                                     test::tx(kDevB), test::tx(kDevC), hx("5820"), kNonceD, hx("5820"), kNonceL);
  // 87 heads an array of seven: label, the integer 1, account, dialler, acceptor and the two
  // nonces, each headed by 5820 as a 32-byte string. The dialler's id and nonce come before the
  // acceptor's.
  EXPECT_EQ(hex(ts), hex(expected_ts));
  // 82 wraps the transcript and a one-letter text, A (6141) or I (6149). The differing letter
  // keeps one role's signature from passing as the other's.
  EXPECT_EQ(hex(signing_input(ts, kAcceptorRoleTag)), hex(test::cat(hx("82"), ts, hx("6141"))));
  EXPECT_EQ(hex(signing_input(ts, kInitiatorRoleTag)), hex(test::cat(hx("82"), ts, hx("6149"))));

  EXPECT_EQ(hex(mac_key), "40 98 ED 76 96 B2 52 A6 87 44 E4 63 12 ED E0 AE E2 97 2E F2 88 15 A6 39 91 83 F4 B5 EB 22 9B 12");
  EXPECT_EQ(hex(mac), "C3 88 F9 47 14 98 A3 24 BB AE B6 2D 51 8A EB 98 25 BB 4E BE 7B AE 3F 30 4B 2D F9 4C 9C 2F 02 BA");
  EXPECT_EQ(hex(sha256(ts)), "59 93 12 52 ED C9 A6 C8 8D 83 FB B9 6A 1B B7 4E 31 9C CB 63 0C 89 11 28 17 D0 75 D1 61 66 9C 74");
  // C signs as acceptor and B as initiator. The signatures can be frozen only because the same
  // seed and input give the same bytes.
  const auto sig_l = transport::sign_with_device_key(kSeedC, signing_input(ts, kAcceptorRoleTag));
  const auto sig_d = transport::sign_with_device_key(kSeedB, signing_input(ts, kInitiatorRoleTag));
  EXPECT_EQ(hex(sig_l), "7F 73 19 CE 4B 55 E8 BF 87 C3 8F BD 50 C8 00 40 3D 4C 38 A5 D5 C5 E2 F4 31 2D D2 D5 8F EC 4D FD "
            "3D 77 8D F1 6C 30 54 09 BA 79 F5 80 A0 79 69 78 2F 59 C1 2B 6C 01 32 6D BC A9 31 C5 EA 4B 13 05");
  EXPECT_EQ(hex(sig_d), "C3 BC A7 53 0F D9 B2 06 21 80 AC 73 1E 77 D5 41 E8 39 26 A3 9A 05 C8 8F 1B C8 6A AB F6 96 8C 0A "
            "14 E6 CC 5E D1 9F 4C D6 24 1A 2B FC 5E EB 20 08 9C 92 17 C2 19 AD 39 04 9A 74 FE 9F E8 37 BF 05");
}

TEST(LanHandshake, BothSidesAgreeOnTheLinkAndBlobSizes) {
  IntroReplayCache cache;
  auto [ini, intro] = Initiator::intro(setup_b_to(kDevC, kSeedC));
  auto [acc, accept] = Acceptor::on_intro(seat_c(), view_of(intro), knows_b(), cache, 1000);
  // The fields have fixed lengths, so the sealed sizes are constant. Accept carries two nonces and
  // a signature, Confirm one nonce and a signature, which is why the latter is shorter.
  EXPECT_EQ(std::get<LanWire::Accept>(accept.kind).blob.size(), 205u);
  auto [confirm, out_d] = ini.on_accept(accept);
  EXPECT_EQ(std::get<LanWire::Confirm>(confirm.kind).blob.size(), 164u);
  const HandshakeOutcome out_l = acc.on_confirm(confirm);
  EXPECT_EQ(out_d.peer, kDevC);
  EXPECT_EQ(out_l.peer, kDevB);
  EXPECT_EQ(out_d.link_id, out_l.link_id);
  EXPECT_EQ(cache.size(), 1u);

  // The same pair at the same clock value passes the replay cache again because intro draws a new
  // nonce, and that nonce also leads to a different link id.
  auto [ini2, intro2] = Initiator::intro(setup_b_to(kDevC, kSeedC));
  auto [acc2, accept2] = Acceptor::on_intro(seat_c(), view_of(intro2), knows_b(), cache, 1000);
  auto [confirm2, out2] = ini2.on_accept(accept2);
  EXPECT_NE(out2.link_id, out_d.link_id);
  EXPECT_EQ(acc2.on_confirm(confirm2).link_id, out2.link_id);
}

TEST(LanHandshake, MatchingTheSeatByMac) {
  auto [ini, intro] = Initiator::intro(setup_b_to(kDevC, kSeedC));
  const IntroView v = view_of(intro);
  // The MAC depends on the account key and on the acceptor's id, so changing either one alone must
  // lose the match. at_d differs in the id, other_key in the key.
  const MacCandidate at_c{"s1", kAccount, kDevC, kAccountKey};
  const MacCandidate at_d{"s2", kAccount, kDevD, kAccountKey};
  const MacCandidate other_key{"s3", kAccount, kDevC, test::key_filled(0x12)};
  struct Case {
    std::vector<MacCandidate> seats;
    std::string want;
  } cases[] = {
      {{other_key, at_c}, "1"},
      {{at_d}, "局域网 Intro 无匹配空间"},  // made for C, checked at D
      {{}, "局域网 Intro 无匹配空间"},
      {{at_c, other_key, at_c}, "局域网 Intro 多空间命中(拒)"},
  };
  // `got` is the index of the matching seat: {other_key, at_c} gives 1. Two matches are refused
  // even when the seats are equal, as the choice would be ambiguous.
  for (const auto& c : cases) {
    std::string got;
    const std::string r = refusal([&] { got = std::to_string(check_intro_mac(c.seats, v)); });
    EXPECT_EQ(r == "ok" ? got : r, c.want);
  }
}

// Runs the acceptor's first step on a fresh Intro from B, or with changes applied.
struct AcceptorRig {
  IntroReplayCache cache;
  InitiatorSetup setup = setup_b_to(kDevC, kSeedC);
  // Returns only the refusal text; the Acceptor and its Accept are dropped, because these tests
  // look at the error and the cache.
  std::string on_intro(const IntroView& v, uint64_t now, IntroPeer peer = knows_b()) {
    return refusal([&] { Acceptor::on_intro(seat_c(), v, peer, cache, now); });
  }
  // Draws a new nonce on each call, so two results are not duplicates of one another.
  IntroView fresh() { return view_of(Initiator::intro(setup).second); }
};

TEST(LanHandshake, IntroRefusalsAndTheReplayCache) {
  AcceptorRig rig;
  // A self-Intro is refused before the MAC and leaves no entry.
  auto self = setup_b_to(kDevC, kSeedC);
  self.device_id = kDevC;
  EXPECT_EQ(rig.on_intro(view_of(Initiator::intro(self).second), 0), "局域网握手乱序:Intro.from 是本机 device_id");
  EXPECT_EQ(rig.cache.size(), 0u);
  // A bad MAC leaves no entry either.
  IntroView bad = rig.fresh();
  // One flipped bit is enough. The MAC is checked before the cache is written, so a sender without
  // the account key cannot fill it.
  bad.mac[0] ^= 1;
  EXPECT_EQ(rig.on_intro(bad, 0), "局域网 Intro 无匹配空间");
  EXPECT_EQ(rig.cache.size(), 0u);

  const IntroView v = rig.fresh();
  EXPECT_EQ(rig.on_intro(v, 1000), "ok");
  // An entry made at 1000 lives 600'000 ms: at 600'999 it still blocks, at 601'000 it has expired.
  EXPECT_EQ(rig.on_intro(v, 1000 + 599'999), "局域网 Intro 重复(已抑制)");
  EXPECT_EQ(rig.on_intro(v, 1000 + 600'000), "ok");  // the expired entry is pruned first

  // An unknown key or an existing link still fills the cache.
  const IntroView unknown = rig.fresh();
  EXPECT_EQ(rig.on_intro(unknown, 2'000'000, IntroPeer{}), "尚未从服务器鉴权路学得该设备的验证钥");
  // The key is known this time, yet the Intro is refused, because the entry was stored before the
  // key was examined. A peer has to retry with a new Intro.
  EXPECT_EQ(rig.on_intro(unknown, 2'000'001), "局域网 Intro 重复(已抑制)");
  const IntroView linked = rig.fresh();
  EXPECT_EQ(rig.on_intro(linked, 2'000'000, IntroPeer{knows_b().key, true}), "该对端已有活跃直连链路");
  EXPECT_EQ(rig.on_intro(linked, 2'000'001), "局域网 Intro 重复(已抑制)");
}

TEST(LanHandshake, FullReplayCacheRefusesUntilEntriesExpire) {
  AcceptorRig rig;
  // All entries are made at 5000, so they expire together at 605'000.
  for (size_t i = rig.cache.size(); i < kReplayCacheEntries; ++i) ASSERT_EQ(rig.on_intro(rig.fresh(), 5000), "ok");
  // A full cache refuses the newcomer and drops no live entry; dropping one would let that Intro
  // be replayed.
  EXPECT_EQ(rig.on_intro(rig.fresh(), 5001), "局域网重复抑制缓存已满");
  EXPECT_EQ(rig.cache.size(), kReplayCacheEntries);
  EXPECT_EQ(rig.on_intro(rig.fresh(), 605'000), "ok");
  // Every old entry was pruned before the new one went in, which leaves 1.
  EXPECT_EQ(rig.cache.size(), 1u);
  // The expiry saturates instead of wrapping.
  EXPECT_EQ(rig.on_intro(rig.fresh(), UINT64_MAX - 5), "ok");
  // Only the newest entry remains, as the one from 605'000 expired at 1'205'000. Adding 600'000 to
  // UINT64_MAX - 5 with wrapping would give 599'994, a time already past.
  EXPECT_EQ(rig.cache.size(), 1u);
}

// An Accept as C would send it, with the sealed message chosen by the test.
LanWire accept_with(const LanMsg& msg, const std::string& to = kDevB, const std::string& from = kDevC) {
  // The sender and recipient ids are bound into the seal. With kDevD as recipient the account key
  // is still right, but B cannot open the message.
  return LanWire{LanWire::Accept{seal_lan_msg(kAccountKey, kAccount, from, to, msg)}};
}

TEST(LanHandshake, DiallerRefusals) {
  const Bytes nd(kNonceD.begin(), kNonceD.end()), nl(kNonceL.begin(), kNonceL.end());
  const auto ts = transcript(kAccount, kDevB, kDevC, kNonceD, kNonceL);
  // Signed over the same fixed nonces the cases use, so the genuine Accept passes and each other
  // case differs from it in one respect.
  const auto sig = transport::sign_with_device_key(kSeedC, signing_input(ts, kAcceptorRoleTag));
  const Bytes sig_l(sig.begin(), sig.end());
  Bytes nd_off = nd;
  nd_off[31] ^= 1;
  Key32 no_point{};
  no_point[0] = 2;  // y = 2 has no x on the curve
  no_point[31] = 0;
  struct Case {
    const char* name;
    LanWire msg;
    // Replaces the key the dialler expects from its peer; empty keeps C's real one.
    std::optional<Key32> peer_key;
    std::string want;
  } cases[] = {
      {"genuine", accept_with(LanMsg{LanMsg::Accept{nd, nl, sig_l}}), {}, "ok"},
      {"ping", LanWire{LanWire::Ping{}}, {}, "局域网握手乱序:此刻只该收 Accept"},
      {"other recipient", accept_with(LanMsg{LanMsg::Accept{nd, nl, sig_l}}, kDevD), {}, "局域网握手密文解不开"},
      {"39 bytes", LanWire{LanWire::Accept{Bytes(39, 7)}}, {}, "局域网握手密文解不开"},
      {"confirm inside", accept_with(LanMsg{LanMsg::Confirm{nl, sig_l}}), {}, "局域网握手乱序:lan 密文里不是 Accept"},
      {"echo off", accept_with(LanMsg{LanMsg::Accept{nd_off, nl, sig_l}}), {}, "局域网握手 nonce 回显不符"},
      {"nonce_l 31", accept_with(LanMsg{LanMsg::Accept{nd, Bytes(31, 0x41), sig_l}}), {},
       "局域网握手材料不合法:Accept.nonce_l 长度不是 32B"},
      {"sig 63", accept_with(LanMsg{LanMsg::Accept{nd, nl, Bytes(sig_l.begin(), sig_l.end() - 1)}}), {},
       "局域网握手签名验证不过"},
      {"key no point", accept_with(LanMsg{LanMsg::Accept{nd, nl, sig_l}}), no_point, "局域网握手签名验证不过"},
      {"signed by B", accept_with(LanMsg{LanMsg::Accept{nd, nl,
           [&] { auto s = transport::sign_with_device_key(kSeedB, signing_input(ts, kAcceptorRoleTag));
                 return Bytes(s.begin(), s.end()); }()}}), {}, "局域网握手签名验证不过"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = setup_b_to(kDevC, kSeedC);
    if (c.peer_key) setup.peer_pubkey = *c.peer_key;
    // The nonce must be pinned: with a random one, the prepared Accepts would fail at the echo
    // check before reaching the signature.
    auto ini = Initiator::intro_with_nonce(setup, kNonceD).first;
    EXPECT_EQ(refusal([&] { ini.on_accept(c.msg); }), c.want);
    // One on_accept call ends the handshake whether it succeeded or threw, so repeating even the
    // genuine message is refused.
    EXPECT_EQ(refusal([&] { ini.on_accept(c.msg); }), "局域网握手乱序:握手已终局");
  }
  // Plaintext that is no LanMsg.
  auto ini = Initiator::intro_with_nonce(setup_b_to(kDevC, kSeedC), kNonceD).first;
  // Sealed properly from C to B, so it opens; the failure comes from its plaintext, a bare CBOR
  // integer.
  const Bytes junk = hx("01");
  LanWire w{LanWire::Accept{crypto::seal_plaintext(kAccountKey, {kAccount, kDevC, kDevB, KeyKind::Lan}, junk)}};
  EXPECT_EQ(refusal([&] { ini.on_accept(w); }), "局域网握手乱序:lan 域密文里不是合法 LanMsg");
}

TEST(LanHandshake, AcceptorConfirmRefusals) {
  AcceptorRig rig;
  auto [ini, intro] = Initiator::intro(rig.setup);
  auto [acc, accept] = Acceptor::on_intro(seat_c(), view_of(intro), knows_b(), rig.cache, 0);
  // A Confirm echoing the wrong nonce_l spends the acceptor.
  const LanWire wrong{LanWire::Confirm{
      seal_lan_msg(kAccountKey, kAccount, kDevB, kDevC, LanMsg{LanMsg::Confirm{Bytes(32, 9), Bytes(64, 1)}})}};
  // The signature here is junk too, but the nonce echo is compared first and names the error.
  EXPECT_EQ(refusal([&] { acc.on_confirm(wrong); }), "局域网握手 nonce 回显不符");
  auto [confirm, _] = ini.on_accept(accept);
  // This Confirm is the genuine answer to accept, refused only because the earlier failure ended
  // the acceptor.
  EXPECT_EQ(refusal([&] { acc.on_confirm(confirm); }), "局域网握手乱序:握手已终局");

  // Each further case needs its own handshake, since a refusal leaves the acceptor unusable.
  auto [ini2, intro2] = Initiator::intro(rig.setup);
  auto [acc2, accept2] = Acceptor::on_intro(seat_c(), view_of(intro2), knows_b(), rig.cache, 0);
  EXPECT_EQ(refusal([&] { acc2.on_confirm(accept2); }), "局域网握手乱序:此刻只该收 Confirm");
  auto [ini3, intro3] = Initiator::intro(rig.setup);
  auto [acc3, accept3] = Acceptor::on_intro(seat_c(), view_of(intro3), knows_b(), rig.cache, 0);
  const LanWire echo_accept{LanWire::Confirm{std::get<LanWire::Accept>(accept3.kind).blob}};
  // C's own Accept reflected back is sealed C→B, so it does not open as B→C.
  EXPECT_EQ(refusal([&] { acc3.on_confirm(echo_accept); }), "局域网握手密文解不开");
}

}  // namespace
}  // namespace qv::sync::lan
