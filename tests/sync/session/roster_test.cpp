/*
 * Drives a session's roster handling directly, with no server behind it: each test hands on_roster
 * a request number, a revision and a device list, then checks the link set, the shown status, the
 * gate and the pending request. The fixture builds one context over a database, with a sink that
 * records outgoing frames and an event channel that the tests drain. Time is passed in or counted
 * in poll calls, so nothing here sleeps. The context can be ended before the fixture, which lets a
 * test look at what outlives a session.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "../engine/serve_fixture.h"
#include "../transport/link_fixture.h"
#include "base/platform/protect.h"
#include "base/rt/runtime.h"
#include "fixtures/sync_keys.h"
#include "spaces/db_hook.h"
#include "sync/session/ctx_impl.h"
#include "sync/session/roster.h"
#include "sync/session/session_requests.h"
#include "syncconf/config.h"

namespace qv::sync::transport {
namespace {

using namespace std::chrono_literals;
using test::device;

// Keeps every client frame the session hands over.
struct RecordingSink final : deck::RelaySink {
  std::vector<ClientMsg> frames;
  deck::Outcome send_frame(ClientMsg msg) override {
    frames.push_back(std::move(msg));
    return std::nullopt;
  }
  std::vector<uint64_t> roster_reqs() const {
    std::vector<uint64_t> out;
    for (const auto& f : frames)
      if (auto* r = std::get_if<ClientMsg::RosterReq>(&f.kind)) out.push_back(r->n);
    return out;
  }
};

// One session context over a real space database, without a connection.
class RosterTest : public ::testing::Test {
 protected:
  // The account has to be stored before load_identity, whose result is dereferenced unchecked. The
  // context comes last because args refers to the identity filled in here.
  RosterTest() {
    platform::set_protector(platform::fake_protector());
    store_account(space.conn, "01HSACC0000000000000000000", test::kAccKey, test::kDevKey, "ws://127.0.0.1:9/ws", false);
    identity = *load_identity(space.conn);
    ctx.emplace(args, SessionSeams{}, sink, Bytes(32, 7));
  }
  ~RosterTest() override {
    // Ends the context while the fake protector is still installed; left to member destruction, it
    // would end after the protector was cleared. After a test that already reset it, this does
    // nothing.
    ctx.reset();
    platform::set_protector(nullptr);
  }
  void add_link(const std::string& peer) {
    shared().link_set.attach(*shared().link_set.take_link_seq(), identity.device_id, net.link(peer, 0x20));
  }
  SyncShared& shared() { return front.shared; }
  // Drains the event channel, so each call sees only what was emitted since the previous one. A
  // status without a warning gives an empty entry, and other kinds of event are thrown away.
  std::vector<std::optional<std::string>> warnings() {
    std::vector<std::optional<std::string>> out;
    while (auto e = events.second.try_recv())
      if (auto* s = std::get_if<SyncEvent::Status>(&e->kind)) out.push_back(s->status.lan_warning);
    return out;
  }
  // Registers a waiter as of the given time. `sent` tells whether a new request went out, and `n`
  // is the number of the request the waiter now depends on, be it new or shared.
  rt::OneShotReceiver<DoneAnswer> arm(Instant at, bool* sent, uint64_t* n) {
    auto [tx, rx] = rt::oneshot<DoneAnswer>();
    std::tie(*sent, *n) = session_loop::arm_roster_request(*ctx, at, std::move(tx));
    // rx names a part of the unpacked channel rather than a whole local, so the move has to be
    // written out.
    return std::move(rx);
  }

  // First, so that its io_context outlives the sockets that the links hand to the pumps.
  test::Loopback net;
  rt::Runtime runtime{1};
  test::ServeSpace space{true};
  Conn db_conn = db::open(space.dir.file("space.sqlite3"));
  std::pair<EventSender, rt::UnboundedReceiver<SyncEvent>> events = rt::unbounded_channel<SyncEvent>();
  std::pair<SessionRequestSender, SessionRequestReceiver> requests = session_request_channel(runtime.executor());
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> stop = rt::watch(false);
  // Members initialize in declaration order, so the database, channels and stop watch must stand
  // above this. db_conn and requests.second are moved from here and must not be used afterwards.
  supervisor::SyncTaskInputs inputs{space.dir.path(), std::nullopt, 1, supervisor::make_shared_db(std::move(db_conn)),
                                    {}, std::make_shared<Mutex<SyncStatus>>("sync status"), events.first,
                                    std::move(requests.second), stop.second, std::make_shared<OplogSignal>(), nullptr,
                                    nullptr, std::make_shared<std::atomic<bool>>(false),
                                    std::make_shared<supervisor::PeerCaps>()};
  std::shared_ptr<test::FakePumps> pumps = std::make_shared<test::FakePumps>();
  FrontShared front{SyncSharedInputs{true, std::nullopt, inputs.engine_ready, inputs.peer_caps, pumps},
                    runtime.executor()};
  SyncIdentity identity;
  uint64_t backoff = 5;
  SyncTimings timings;
  SessionArgs args{inputs, identity, backoff, front, false, &timings, nullptr};
  RecordingSink sink;
  // Optional so that it can be built after the identity is loaded and ended in the middle of a
  // test.
  std::optional<SessionCtx> ctx;
};

TEST_F(RosterTest, OneRosterDropsTheLinksItNoLongerListsWarningInIdOrder) {
  const std::string a = device(1), b = device(2), c = device(3);
  // Attaching c before b means that warnings given in attach order would come out as c, b and fail
  // the check below.
  add_link(c);
  add_link(a);
  add_link(b);
  // Throws away the events emitted so far, so that the next read holds only what the roster
  // caused.
  warnings();
  engine::EngineOutputs outputs;
  on_roster(*ctx, std::nullopt, 0, {{a, true}}, outputs);
  EXPECT_EQ(shared().link_set.peer_ids(), (std::vector<std::string>{a}));
  std::vector<std::optional<std::string>> seen = warnings();
  // Several status events in a row can carry the same warning, so runs of equal texts collapse: b,
  // b, c becomes b, c, while b, c, b would stay three entries and fail.
  std::vector<std::string> texts;
  for (const auto& w : seen)
    if (w && (texts.empty() || texts.back() != *w)) texts.push_back(*w);
  EXPECT_EQ(texts, (std::vector<std::string>{fmt::format(fmt::runtime(kLinkRevokedText), b),
                                             fmt::format(fmt::runtime(kLinkRevokedText), c)}));
  EXPECT_EQ(inputs.status->lock()->roster, (std::vector<RosterEntry>{{a, true}}));
  // Already excluded devices are not revoked again; an empty list revokes every linked peer.
  on_roster(*ctx, std::nullopt, 1, {{a, true}}, outputs);
  // The last warning above was c's, so a status that still shows it proves nothing; b's text could
  // only come from a second revocation.
  for (const auto& w : warnings()) EXPECT_NE(w, fmt::format(fmt::runtime(kLinkRevokedText), b));
  EXPECT_EQ(shared().link_set.peer_ids(), (std::vector<std::string>{a}));
  on_roster(*ctx, std::nullopt, 2, {}, outputs);
  EXPECT_TRUE(shared().link_set.peer_ids().empty());
  // An empty gate refuses everyone, unlike an absent one, which lets every device through.
  EXPECT_FALSE(roster_gate_allows(shared(), a));
}

TEST_F(RosterTest, AStaleRosterAnswersItsWaiterAndChangesNothing) {
  engine::EngineOutputs outputs;
  on_roster(*ctx, std::nullopt, 5, {{device(1), true}}, outputs);
  bool sent = false;
  // Starts at a value the first request cannot have, so the 0 checked below must have been written
  // by arm.
  uint64_t n = 99;
  auto waiter = arm(ctx->now(), &sent, &n);
  EXPECT_TRUE(sent);
  EXPECT_EQ(n, 0u);
  // Revision 4 is below the 5 already applied, so the list is dropped, but the number still
  // matches the request and settles it.
  on_roster(*ctx, n, 4, {{device(9), false}}, outputs);
  EXPECT_EQ(ctx->roster_revision, 5u);
  EXPECT_EQ(inputs.status->lock()->roster, (std::vector<RosterEntry>{{device(1), true}}));
  EXPECT_FALSE(ctx->roster_waiter);
  EXPECT_FALSE(ctx->roster_request);
  EXPECT_EQ(*shared().roster_gate->lock(), (std::set<std::string>{device(1)}));
  // An equal revision is applied again.
  on_roster(*ctx, std::nullopt, 5, {{device(2), false}}, outputs);
  // The gate goes by being listed: device(2) is in it although its flag is false.
  EXPECT_EQ(*shared().roster_gate->lock(), (std::set<std::string>{device(2)}));
}

// A refresh shares the RosterReq in flight while more than the waiter's 8 s of it are left.
TEST_F(RosterTest, RefreshSharesTheRequestInFlightUntilItsLastSeconds) {
  const Instant t0 = ctx->now();
  bool sent = false;
  uint64_t n = 0;
  auto first = arm(t0, &sent, &n);
  ASSERT_TRUE(sent);
  // Fails only the waiter. The request itself stays in flight, which is why the first cases below
  // get number 0 without sending.
  session_loop::fail_roster_request_timeout(*ctx);
  const Instant share_end = t0 + ctx->roster_poll_period;
  // The cases run in order on one context. At 1 ms before the limit 8.001 s are left, so request 0
  // is shared; at the limit exactly 8 s are left, which is not more than 8, so request 1 goes out.
  // That case must stay last, since it replaces the request in flight.
  struct Case {
    Instant at;
    bool sends;
    uint64_t n;
  } cases[] = {
      {t0 + 1s, false, 0},
      {share_end - 8s - 1ms, false, 0},
      {share_end - 8s, true, 1},
  };
  for (const Case& c : cases) {
    auto waiter = arm(c.at, &sent, &n);
    EXPECT_EQ(sent, c.sends);
    EXPECT_EQ(n, c.n);
    session_loop::fail_roster_request_timeout(*ctx);
  }
  // After the answer to the request in flight, the next refresh always sends.
  engine::EngineOutputs outputs;
  on_roster(*ctx, 1, 3, {}, outputs);
  // By the clock request 1 could still be shared at this early time, so the send is due to its
  // answer alone.
  auto last = arm(t0 + 2s, &sent, &n);
  EXPECT_TRUE(sent);
  EXPECT_EQ(n, 2u);
}

TEST_F(RosterTest, ThePollAsksAtTheTenthTickOnceTheServerSentARoster) {
  for (int i = 0; i < 12; ++i) session_loop::poll_roster(*ctx);
  EXPECT_TRUE(sink.roster_reqs().empty());  // no Roster yet in this session
  ctx->roster_supported = true;
  // The twelve earlier ticks must not count; if they did, one of these nine would already send.
  for (int i = 0; i < 9; ++i) session_loop::poll_roster(*ctx);
  EXPECT_TRUE(sink.roster_reqs().empty());
  session_loop::poll_roster(*ctx);
  EXPECT_EQ(sink.roster_reqs(), (std::vector<uint64_t>{0}));
}

TEST_F(RosterTest, TheEndAnswersWaitersResetsTheRosterAndKeepsTheGate) {
  engine::EngineOutputs outputs;
  on_roster(*ctx, std::nullopt, 1, {{device(1), true}}, outputs);
  bool sent = false;
  uint64_t n = 0;
  auto waiter = arm(ctx->now(), &sent, &n);
  // Ending the context is what answers the waiter, so the receive below finds its answer without
  // any server.
  ctx.reset();
  auto answer = boost::asio::co_spawn(runtime.executor(), waiter.recv(), boost::asio::use_future).get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<RequestFailed>(*answer).text, "连接断开,未能取得设备名单");
  // The status goes back to no roster at all, which differs from an empty list.
  EXPECT_EQ(inputs.status->lock()->roster, std::nullopt);
  EXPECT_EQ(*shared().roster_gate->lock(), (std::set<std::string>{device(1)}));
}

}  // namespace
}  // namespace qv::sync::transport

namespace qv::sync::transport {
namespace {

// The stated cost of a kept gate: a device added while this one could not reach the relay is
// refused on LAN until the next roster lists it.
TEST_F(RosterTest, AStoredGateRefusesANewDeviceUntilTheNextRoster) {
  const std::string a = device(1), b = device(2), c = device(3);
  store_roster_gate(space.conn, identity.account_id, {a, b});
  *shared().roster_gate->lock() = std::nullopt;
  // Seeding fills only an absent gate, hence the clearing just before, and only from a record
  // stored for the same account.
  seed_roster_gate(shared(), space.conn, identity.account_id);
  EXPECT_TRUE(roster_gate_allows(shared(), b));
  EXPECT_FALSE(roster_gate_allows(shared(), c));
  engine::EngineOutputs outputs;
  on_roster(*ctx, std::nullopt, 7, {{a, true}, {b, false}, {c, false}}, outputs);
  EXPECT_TRUE(roster_gate_allows(shared(), c));
}

}  // namespace
}  // namespace qv::sync::transport
