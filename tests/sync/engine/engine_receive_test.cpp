/*
 * Feeds scripted frames to a receiving device and checks what its engine applies, holds back, asks
 * for or refuses. A malformed batch is refused whole with a notice about the sending peer, while
 * one that contradicts the log or the waiting ops freezes its origin. Ops that arrive ahead of a
 * gap wait in a slot for their origin, and a want asks for the first seq missing. Outputs pile up
 * over deliveries, so the cases clear them before a step whose answers they inspect.
 */
#include <gtest/gtest.h>

#include "base/util/wallclock.h"
#include "recv_fixture.h"
#include "spaces/sync_status.h"

namespace qv::sync::engine {
namespace {

using test::device;
using test::Origin;
using test::RecvSpace;
using Want = std::tuple<std::string, std::string, int64_t>;

// Each case spoils one frame from device(1), passed on by device(9), and expects one refusal
// containing the given text, with nothing logged and no slot opened.
TEST(EngineReceive, OpsShapeRefusals) {
  struct Case {
    const char* name;
    std::function<Msg::Ops(Origin&)> frame;
    std::string text;
  };
  const std::string a = device(1);
  std::vector<Case> cases = {
      {"empty origin", [](Origin& o) { return Msg::Ops{"", {o.create_item(device(50))}}; }, "ops 帧的 origin 为空"},
      {"no ops", [&](Origin&) { return Msg::Ops{a, {}}; }, "ops 帧不含任何 op"},
      {"501 ops", [&](Origin& o) { return Msg::Ops{a, o.items(501)}; }, "ops 帧超长:501 条 > 上限 500"},
      {"first seq 0",
       [&](Origin& o) {
         auto ops = o.items(1);
         // Seqs must rise strictly from 0, so a first seq of 0 already fails, and the text names 0
         // twice.
         ops[0].origin_seq = 0;
         return Msg::Ops{a, ops};
       },
       "帧内 origin_seq 未严格升序:0 之后是 0"},
      {"repeated op id before its seq",
       [&](Origin& o) {
         auto ops = o.items(2);
         // Both the id and the seq are repeated; the text expected is the one about the id, which
         // shows that this check comes first.
         ops[1].op_id = ops[0].op_id;
         ops[1].origin_seq = 1;
         return Msg::Ops{a, ops};
       },
       "op_id 帧内重复:"},
      {"another device's HLC",
       [&](Origin& o) {
         auto ops = o.items(2);
         ops[1].hlc = clock::Hlc{device(2), 5, 0}.encode();
         return Msg::Ops{a, ops};
       },
       "的 hlc 设备后缀 " + device(2) + " != 帧 origin " + a},
      {"HLC not rising",
       [&](Origin& o) {
         auto ops = o.items(2);
         // Only the HLCs change places; the seqs still rise, so the HLC order is all that is
         // wrong.
         std::swap(ops[0].hlc, ops[1].hlc);
         return Msg::Ops{a, ops};
       },
       "帧内 HLC 未严格升序:"},
      {"bad HLC",
       [&](Origin& o) {
         auto ops = o.items(1);
         ops[0].hlc = "nope";
         return Msg::Ops{a, ops};
       },
       "非法的 HLC 编码:nope"},
      {"op id no ULID",
       [&](Origin& o) {
         auto ops = o.items(1);
         // It has the 26 characters of a ULID, but hyphens are not in its alphabet.
         ops[0].op_id = "01JR-not-a-ulid-0000000000";
         return Msg::Ops{a, ops};
       },
       "op_id 不是合法 ULID:01JR-not-a-ulid-0000000000"},
  };
  for (Case& c : cases) {
    RecvSpace space;
    Origin origin(a);
    space.deliver(device(9), Msg{c.frame(origin)});
    auto refused = space.notices<EngineNotice::Refused>();
    ASSERT_EQ(refused.size(), 1u) << c.name;
    // The refusal names the device that sent the frame, not the origin of the ops.
    EXPECT_EQ(refused[0].peer, device(9)) << c.name;
    EXPECT_NE(refused[0].text.find(c.text), std::string::npos) << c.name << ": " << refused[0].text;
    EXPECT_EQ(space.count("SELECT COUNT(*) FROM oplog"), 0) << c.name;
    EXPECT_TRUE(space.engine.slots.empty()) << c.name;
  }

  // 500 ops pass, and a lower-case op id is a ULID too.
  RecvSpace space;
  Origin origin(a);
  // 500 is the limit itself and still passes; the case with 501 above is the first size refused.
  auto ops = origin.items(500);
  for (char& c : ops[0].op_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  space.ops(device(9), a, ops);
  EXPECT_TRUE(space.notices<EngineNotice::Refused>().empty());
  EXPECT_EQ(space.watermark(a), 500);
}

// Each case makes one origin contradict itself. The engine must then freeze that origin, discard
// its slot, log nothing from the frame and ignore whatever follows.
TEST(EngineReceive, ForksAndOwnOriginFreeze) {
  const std::string a = device(1);
  struct Case {
    const char* name;
    // Delivers any history the case needs and fills the frame that must cause the freeze.
    std::function<void(RecvSpace&, Origin&, std::vector<RemoteOp>&)> setup;  // frame to send
    std::string text;
    std::string origin;
  };
  std::vector<Case> cases = {
      {"seq at the watermark, another op",
       [](RecvSpace& s, Origin& o, auto& frame) {
         auto ops = o.items(2);
         s.ops(device(9), o.id, ops);
         frame = {ops[0]};
         frame[0].op_id = "01JRZZZZZZZZZZZZZZZZZZZZZZ";
       },
       "origin 分叉:seq 1 ≤ 水位 2,但 op 01JRZZZZZZZZZZZZZZZZZZZZZZ 与日志已应用者不符", ""},
      {"logged op id at a higher seq",
       [](RecvSpace& s, Origin& o, auto& frame) {
         auto ops = o.items(1);
         s.ops(device(9), o.id, ops);
         frame = {ops[0]};
         frame[0].origin_seq = 2;
         // A fresh, later HLC leaves the repeated op id as the only contradiction.
         frame[0].hlc = clock::Hlc{o.id, o.wall + 5, 0}.encode();
       },
       "已在日志(坐标必 ≤ 水位),又以 seq 2 到达", ""},
      {"logged HLC",
       [](RecvSpace& s, Origin& o, auto& frame) {
         auto ops = o.items(1);
         s.ops(device(9), o.id, ops);
         frame = o.items(1);
         // Seq 2 and the op id are new; only the HLC is already in the log, under seq 1.
         frame[0].hlc = ops[0].hlc;
       },
       "origin 分叉:hlc ", ""},
      {"another op pending at the seq",
       [](RecvSpace& s, Origin& o, auto& frame) {
         auto ops = o.items(3);
         // Seqs 1 and 2 are missing, so op 3 waits in the slot and the clash is with a waiting op,
         // not a logged one.
         s.ops(device(9), o.id, {ops[2]});
         frame = {ops[2]};
         frame[0].op_id = "01JRZZZZZZZZZZZZZZZZZZZZZZ";
       },
       "origin 分叉:pending 里 seq 3 已有 op", ""},
      {"HLC not above the predecessor",
       [](RecvSpace& s, Origin& o, auto& frame) {
         auto ops = o.items(4);
         s.ops(device(9), o.id, {ops[1]});
         frame = {ops[3]};
         // Seq 4 gets an HLC from wall time 1, far below that of the waiting seq 2, so the order
         // by seq and the order by HLC disagree.
         frame[0].hlc = clock::Hlc{o.id, 1, 0}.encode();
       },
       "origin 双序矛盾:seq 4 的 hlc", ""},
      {"HLC not below the successor",
       [](RecvSpace& s, Origin& o, auto& frame) {
         auto ops = o.items(4);
         s.ops(device(9), o.id, {ops[3]});
         frame = {ops[2]};
         // The mirror case: seq 3 gets a later HLC than the waiting seq 4.
         frame[0].hlc = clock::Hlc{o.id, o.wall + 9, 0}.encode();
       },
       "不小于其后继的", ""},
      {"own op beyond the watermark",
       [](RecvSpace& s, Origin&, auto& frame) {
         // The frame claims this device's own origin, although its own log is still empty.
         Origin own(s.self);
         frame = own.items(1);
       },
       "收到本机 origin 的未知 op(seq 1 > 水位 0):本机身份曾被回滚或克隆", device(0)},
  };
  for (Case& c : cases) {
    RecvSpace space;
    Origin origin(a);
    std::vector<RemoteOp> frame;
    c.setup(space, origin, frame);
    const std::string frozen = c.origin.empty() ? a : c.origin;
    // Counted after the setup, since some cases have already logged valid ops.
    int64_t logged = space.count("SELECT COUNT(*) FROM oplog");
    space.out.clear();
    space.ops(device(9), frozen, frame);
    auto notices = space.notices<EngineNotice::Frozen>();
    ASSERT_EQ(notices.size(), 1u) << c.name;
    EXPECT_EQ(notices[0].origin, frozen);
    EXPECT_NE(notices[0].text.find(c.text), std::string::npos) << c.name << ": " << notices[0].text;
    EXPECT_TRUE(space.engine.frozen.contains(frozen)) << c.name;
    // Ops of this origin that were waiting go with the slot.
    EXPECT_FALSE(space.engine.slots.contains(frozen)) << c.name;
    EXPECT_EQ(space.count("SELECT COUNT(*) FROM oplog"), logged) << c.name;
    // A frozen origin's later frames are dropped.
    space.out.clear();
    space.ops(device(9), frozen, frame);
    // Not even a second notice is given.
    EXPECT_TRUE(space.out.empty()) << c.name;
  }
}

TEST(EngineReceive, IdenticalResentOpsPass) {
  RecvSpace space;
  Origin a(device(1));
  auto ops = a.items(3);
  space.ops(device(9), a.id, ops);
  // Ops at or below the watermark are compared with the log, and equal ones pass whichever peer
  // resends them.
  space.ops(device(8), a.id, {ops[1], ops[2]});
  EXPECT_TRUE(space.engine.frozen.empty());
  EXPECT_EQ(space.watermark(a.id), 3);

  // Own ops that match the log are dropped silently; one that differs freezes the own origin.
  Origin own(space.self);
  RemoteOp mine = own.create_item(device(60));
  clock::Clock& clock = *space.clock;
  {
    // Written as if locally: the op log row of this device's own origin.
    replay::apply_remote_op(space.conn, clock, mine);
  }
  space.out.clear();
  space.ops(device(9), space.self, {mine});
  EXPECT_TRUE(space.out.empty());
  // Id, seq and HLC stay the same, so the comparison must cover the payload too.
  mine.payload["content"] = "other";
  space.ops(device(9), space.self, {mine});
  ASSERT_EQ(space.notices<EngineNotice::Frozen>().size(), 1u);
  EXPECT_NE(space.notices<EngineNotice::Frozen>()[0].text.find("本机 origin 分叉:对端持有的 op"), std::string::npos);
}

// A want goes out when the first missing seq changes, not for each op that arrives beyond the gap.
TEST(EngineReceive, GapWantsOncePerPosition) {
  RecvSpace space;
  Origin a(device(1));
  auto ops = a.items(6);
  space.ops(device(9), a.id, {ops[0], ops[1]});
  space.out.clear();
  // The watermark is 2 and op 5 arrives, so 3 is the first seq missing.
  space.ops(device(9), a.id, {ops[4]});
  EXPECT_EQ(space.wants(), (std::vector<Want>{{"*", a.id, 3}}));
  space.ops(device(9), a.id, {ops[5]});
  EXPECT_EQ(space.wants().size(), 1u) << "the gap stays at 3";
  space.ops(device(9), a.id, {ops[2]});  // progress: the gap moves to 4
  EXPECT_EQ(space.wants().back(), (Want{"*", a.id, 4}));
  // Op 4 closes the gap, and the waiting 5 and 6 are applied with it, which takes the watermark to
  // 6 and removes the slot.
  space.ops(device(9), a.id, {ops[3]});
  EXPECT_EQ(space.watermark(a.id), 6);
  EXPECT_TRUE(space.engine.slots.empty());
}

// Waiting ops are bounded by slots, by count and by bytes. What is dropped is asked for again from
// the first seq not yet applied, so a bound costs a resend and not data.
TEST(EngineReceive, SlotAndPendingBounds) {
  RecvSpace space;
  space.engine.max_slots = 2;
  Origin a(device(1)), b(device(2)), c(device(3));
  auto ao = a.items(3), bo = b.items(3), co = c.items(3);
  space.ops(device(9), a.id, {ao[2]});
  space.ops(device(9), b.id, {bo[2]});
  space.out.clear();
  space.ops(device(9), c.id, {co[2]});  // evicts a, used longest ago
  EXPECT_FALSE(space.engine.slots.contains(a.id));
  // The want for the evicted origin precedes any for the new one; none of its ops were applied, so
  // it starts at 1.
  EXPECT_EQ(space.wants().front(), (Want{"*", a.id, 1}));

  // Count bound: the slot is dropped whole and asked for again.
  space.engine.max_slots = 64;
  space.engine.max_pending_ops = 2;
  Origin d(device(4));
  auto dops = d.items(5);
  space.ops(device(9), d.id, {dops[0]});
  space.out.clear();
  // Op 1 is applied and three ops wait where two are allowed, so the slot goes and the want starts
  // at 2.
  space.ops(device(9), d.id, {dops[2], dops[3], dops[4]});
  EXPECT_FALSE(space.engine.slots.contains(d.id));
  EXPECT_EQ(space.wants(), (std::vector<Want>{{"*", d.id, 2}}));

  // Byte bound.
  space.engine.max_pending_ops = 10000;
  // The budget is the size of a single op, so the second one exceeds it.
  space.engine.max_pending_bytes = ops_serve::op_cbor_size(dops[2]);
  space.out.clear();
  space.ops(device(9), d.id, {dops[2], dops[3]});
  EXPECT_FALSE(space.engine.slots.contains(d.id));
  EXPECT_EQ(space.wants(), (std::vector<Want>{{"*", d.id, 2}}));
}

// A Hello naming many origins is worked off 16 at a time, and the next Hello goes on where the
// last one stopped: first 101 to 116, then from 117.
TEST(EngineReceive, HelloScansInSteps) {
  RecvSpace space;
  std::map<std::string, int64_t> theirs;
  for (int i = 1; i <= 200; ++i) theirs[device(100 + i)] = 3;
  space.deliver(device(9), Msg{Msg::Hello{theirs, std::nullopt, std::vector<std::string>{"board_columns_v1"}}});
  auto wants = space.wants();
  ASSERT_EQ(wants.size(), 16u);
  EXPECT_EQ(wants.front(), (Want{device(9), device(101), 1}));
  EXPECT_EQ(wants.back(), (Want{device(9), device(116), 1}));
  EXPECT_TRUE(peer_caps(space.engine.peer_caps, device(9)));
  space.out.clear();
  space.deliver(device(9), Msg{Msg::Hello{theirs, std::nullopt, std::nullopt}});
  EXPECT_EQ(std::get<1>(space.wants().front()), device(117));
  EXPECT_FALSE(peer_caps(space.engine.peer_caps, device(9))) << "no caps list: flag false";

  // A 65th peer is not recorded.
  for (int p = 0; p < 64; ++p)
    space.deliver(device(300 + p), Msg{Msg::Hello{{}, std::nullopt, std::vector<std::string>{"board_columns_v1"}}});
  EXPECT_TRUE(peer_caps(space.engine.peer_caps, device(362)));
  EXPECT_FALSE(peer_caps(space.engine.peer_caps, device(363)));
  clear_peer_caps(space.engine.peer_caps);
  EXPECT_FALSE(peer_caps(space.engine.peer_caps, device(362)));

  // A refused map names the check.
  space.out.clear();
  space.deliver(device(9), Msg{Msg::Hello{{{"bad", 1}}, std::nullopt, std::nullopt}});
  ASSERT_EQ(space.notices<EngineNotice::Refused>().size(), 1u);
  EXPECT_EQ(space.notices<EngineNotice::Refused>()[0].text, "Hello 水位图里的 origin 不是规范设备 id:bad");
}

TEST(EngineReceive, WantRegistersOrIsRefused) {
  RecvSpace space;
  Origin a(device(1));
  space.ops(device(9), a.id, a.items(2));
  space.out.clear();
  space.deliver(device(7), Msg{Msg::Want{a.id, 1}}, PeerLane::Lan);
  ASSERT_EQ(space.out.size(), 1u);
  // A valid want is not answered with ops directly; the engine asks for the peer to be served on
  // the lane the want came by.
  EXPECT_EQ(std::get<EngineOutput::ServePeer>(space.out[0].kind), (EngineOutput::ServePeer{device(7), PeerLane::Lan}));
  space.out.clear();
  // Seqs start at 1, so 0 is just below the range.
  space.deliver(device(7), Msg{Msg::Want{a.id, 0}});
  ASSERT_EQ(space.notices<EngineNotice::Refused>().size(), 1u);
  EXPECT_EQ(space.notices<EngineNotice::Refused>()[0].text,
            "want 的形态不合:target/origin 须是规范设备 id、from_seq 须 ≥1(收到 origin=" + a.id + ", from_seq=0)");
}

TEST(EngineReceive, ClockSkewOncePerSession) {
  RecvSpace space;
  const int64_t now_ms = 1'800'000'000'000;
  // The clock source delivers nanoseconds, hence the factor of a million.
  wallclock::set_source_for_tests([&] { return now_ms * 1'000'000; });
  Origin a(device(1));
  // The next op is stamped one millisecond later, exactly 24 hours ahead, and that is still
  // tolerated.
  a.wall = now_ms + 86400000 - 1;  // the next op lies exactly 24 h ahead
  space.ops(device(9), a.id, a.items(1));
  EXPECT_TRUE(space.notices<EngineNotice::ClockSkew>().empty());
  // The notice gives whole hours rounded down: 72 hours and 6 milliseconds become 72. The second
  // op is just as far ahead but adds no notice.
  a.wall = now_ms + 3 * 86400000 + 5;  // 72 h and 6 ms ahead
  space.ops(device(9), a.id, a.items(1));
  space.ops(device(9), a.id, a.items(1));
  // The clock source is global, so the override must end before other tests run.
  wallclock::set_source_for_tests({});
  auto skew = space.notices<EngineNotice::ClockSkew>();
  ASSERT_EQ(skew.size(), 1u);
  EXPECT_EQ(skew[0].hours, 72u);
}

// Replies to a LAN message are stamped with the LAN, while replies to a relayed one leave the lane
// unset.
TEST(EngineReceive, LaneStampingAndRosterIds) {
  RecvSpace space;
  space.deliver(device(9), Msg{Msg::Hello{{{device(1), 2}}, std::nullopt, std::nullopt}}, PeerLane::Lan);
  auto wants = std::find_if(space.out.begin(), space.out.end(), [](const EngineOutput& o) {
    auto* s = std::get_if<EngineOutput::Send>(&o.kind);
    return s && std::holds_alternative<Msg::Want>(s->msg.kind);
  });
  ASSERT_NE(wants, space.out.end());
  EXPECT_EQ(std::get<EngineOutput::Send>(wants->kind).lane, PeerLane::Lan);
  space.out.clear();
  space.deliver(device(9), Msg{Msg::Hello{{{device(1), 2}}, std::nullopt, std::nullopt}}, PeerLane::Relay);
  for (const EngineOutput& o : space.out) {
    if (auto* s = std::get_if<EngineOutput::Send>(&o.kind)) {
      EXPECT_EQ(s->lane, PeerLane::Unset);
    }
  }

  // Device(3) is listed with both flags and comes out once; the flag does not affect membership.
  EXPECT_EQ(sorted_device_ids({{device(3), false}, {device(1), true}, {device(3), true}}),
            (std::set<std::string>{device(1), device(3)}));
}

}  // namespace
}  // namespace qv::sync::engine
