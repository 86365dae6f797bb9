#include "sync/lan/dial_planner.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../engine/serve_fixture.h"
#include "base/error.h"
#include "base/platform/protect.h"
#include "fixtures/sync_keys.h"
#include "sync/transport/lan_records.h"

namespace qv::sync::lan_net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lan::IfaceNet;
using lan::LanListen;
using lan::LanPeerAd;
using test::device;

constexpr uint64_t kWall = 1'800'000'000'000;

IfaceNet net(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix) { return {{a, b, c, d}, prefix}; }

LanPeerAd advert(std::vector<std::string> addrs = {"192.168.1.30"}, uint16_t port = 24618) {
  return LanPeerAd{Bytes(32, 0x42), false, 1, LanListen{port, std::move(addrs)}, kWall};
}

// A real space database, a planner over injected clocks, random draw and interfaces, and a launcher
// that records each job and starts a task that runs until the test ends it.
class PlannerTest : public ::testing::Test {
 protected:
  PlannerTest() {
    identity.account_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
    identity.device_id = device(5);
    identity.k_acc = test::kAccKey;
    identity.device_key = test::kDevKey;
    planner = make_planner(true);
  }

  std::unique_ptr<DialPlanner> make_planner(bool with_link_up) {
    PlannerSources sources;
    sources.interfaces = [this] {
      if (iface_error) throw Error(*iface_error);
      return ifaces;
    };
    sources.launch = [this](DialJob job) {
      jobs.push_back(job);
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::hours(1));
      timers.push_back(timer);
      return rt::spawn(io.get_executor(), [](std::shared_ptr<asio::steady_timer> t) -> rt::Awaitable<void> {
        co_await t->async_wait(asio::use_awaitable);
      }(timer));
    };
    sources.mono = [this] { return now; };
    sources.wall_ms = [this] { return wall; };
    sources.random16 = [this] { return r; };
    std::optional<transport::LinkUpSender> up;
    if (with_link_up) up = link_channel.first;
    return std::make_unique<DialPlanner>(std::move(up), std::move(sources));
  }

  void store(const std::string& peer, const LanPeerAd& ad) {
    auto conn = db->lock();
    transport::store_lan_peer_ad(*conn, peer, ad);
  }
  std::optional<std::string> pass(bool listening = true, bool lan_on = true) {
    settle();
    return planner->plan_dials(identity, db, gate, listening, lan_on,
                               [this](const std::string& p) { return linked.contains(p); });
  }
  std::vector<std::string> dialled() const {
    std::vector<std::string> out;
    for (const DialJob& j : jobs) out.push_back(j.peer);
    return out;
  }
  // Ends the task of the i-th job (as a failed dial would end) and lets it finish.
  void end_dial(size_t i) {
    settle();  // the task must have started its wait
    timers.at(i)->cancel();
    settle();
  }
  // Runs what is ready (an io_context that ran out of work must be restarted first).
  void settle() {
    io.restart();
    io.poll();
  }

  void SetUp() override { platform::set_protector(platform::fake_protector()); }
  void TearDown() override { platform::set_protector(nullptr); }

  asio::io_context io;
  test::ServeSpace space;
  supervisor::SharedDb db = supervisor::make_shared_db(std::move(space.conn));
  transport::SyncIdentity identity;
  std::vector<IfaceNet> ifaces = {net(192, 168, 1, 20, 24)};
  std::optional<std::string> iface_error;
  Instant now{std::chrono::hours(1000)};
  std::optional<uint64_t> wall = kWall;
  uint16_t r = 0;
  transport::RosterGate gate = std::make_shared<Mutex<std::optional<std::set<std::string>>>>("roster gate");
  std::set<std::string> linked;
  std::pair<transport::LinkUpSender, transport::LinkUpReceiver> link_channel =
      rt::bounded_channel<transport::HandshakenLink>(transport::kLinkUpCapacity);
  std::vector<DialJob> jobs;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  std::unique_ptr<DialPlanner> planner;
};

TEST_F(PlannerTest, OfTwoListenersOnlyTheSmallerIdDials) {
  store(device(3), advert());
  store(device(7), advert());
  EXPECT_EQ(pass(true), std::nullopt);
  EXPECT_EQ(dialled(), std::vector<std::string>{device(7)});
  EXPECT_FALSE(planner->backoff().contains(device(3)));

  const DialJob& job = jobs.front();
  EXPECT_EQ(job.account_id, identity.account_id);
  EXPECT_EQ(job.device_id, device(5));
  EXPECT_EQ(job.account_key, test::kAccKey);
  EXPECT_EQ(job.device_key, test::kDevKey);
  transport::Key32 peer_key;
  peer_key.fill(0x42);
  EXPECT_EQ(job.peer_key, peer_key);
  EXPECT_EQ(job.targets, (std::vector<DialTarget>{{{192, 168, 1, 30}, 24618}}));

  // A device without a listener dials everyone, the smaller ids too.
  planner = make_planner(true);
  jobs.clear();
  pass(false);
  EXPECT_EQ(dialled(), (std::vector<std::string>{device(3), device(7)}));
}

// Only the first 8 texts count; the accepted ones keep the advert's order.
TEST_F(PlannerTest, TargetsAreTheNeighbourAddressesAmongTheFirstEight) {
  store(device(7), advert({"127.0.0.1", "8.8.8.8", "192.168.1.255", "192.168.1.0", "10.0.0.5", "192.168.1.20",
                           "192.168.1.40", "192.168.1.30", "192.168.1.50"},
                          4100));
  pass();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].targets, (std::vector<DialTarget>{{{192, 168, 1, 40}, 4100}, {{192, 168, 1, 30}, 4100}}));
}

TEST_F(PlannerTest, PointToPointSubnetsHaveNoNetworkOrBroadcastAddress) {
  struct Case {
    std::vector<IfaceNet> ifaces;
    std::string text;
    bool dialled;
  };
  const std::vector<Case> cases = {
      {{net(10, 1, 1, 0, 31)}, "10.1.1.1", true},
      {{net(10, 1, 1, 0, 30)}, "10.1.1.3", false},  // the broadcast address of a /30
      {{net(10, 1, 1, 1, 32)}, "10.1.1.2", false},  // a /32 holds only this machine
      {{net(10, 1, 1, 1, 32), net(10, 1, 0, 9, 16)}, "10.1.1.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    planner = make_planner(true);
    jobs.clear();
    ifaces = c.ifaces;
    store(device(7), advert({c.text}));
    pass();
    EXPECT_EQ(jobs.size(), c.dialled ? 1u : 0u);
  }
}

// Every refusal forgets the peer's back-off and dials nothing.
TEST_F(PlannerTest, UnusableAdvertsAreNeverDialled) {
  struct Case {
    std::string name;
    std::function<void(LanPeerAd&)> change;
    bool off_roster = false;
    bool is_linked = false;
  };
  const std::vector<Case> cases = {
      {"key conflict", [](LanPeerAd& a) { a.key_conflict = true; }},
      {"31-byte key", [](LanPeerAd& a) { a.pubkey.resize(31); }},
      {"no listener", [](LanPeerAd& a) { a.listen.reset(); }},
      {"port 0", [](LanPeerAd& a) { a.listen->port = 0; }},
      {"30 days and 1 ms", [](LanPeerAd& a) { a.received_at = kWall - 2'592'000'001; }},
      {"no usable address", [](LanPeerAd& a) { a.listen->addrs = {"192.168.2.9"}; }},
      {"not on the roster", [](LanPeerAd&) {}, true},
      {"already linked", [](LanPeerAd&) {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    planner = make_planner(true);
    jobs.clear();
    *gate->lock() = std::nullopt;
    LanPeerAd ad = advert();
    store(device(7), ad);
    EXPECT_EQ(pass(), std::nullopt);  // dialled once: the peer has a back-off entry now
    ASSERT_EQ(jobs.size(), 1u);
    end_dial(timers.size() - 1);
    c.change(ad);
    store(device(7), ad);
    *gate->lock() = c.off_roster ? std::optional(std::set<std::string>{device(9)}) : std::nullopt;
    if (c.is_linked) linked.insert(device(7));
    planner->reset_dial_backoffs();
    planner->note_peer_online(device(8));  // leaves the entry of device(7) alone
    now += 20s;
    pass();
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(planner->backoff().contains(device(7)));
    linked.clear();
  }
}

TEST_F(PlannerTest, AnAdvertOfExactlyThirtyDaysIsStillDialled) {
  LanPeerAd ad = advert();
  ad.received_at = kWall - 2'592'000'000;
  store(device(7), ad);
  ad.received_at = kWall + 5000;  // from the future: counts as fresh
  store(device(8), ad);
  pass();
  EXPECT_EQ(dialled(), (std::vector<std::string>{device(7), device(8)}));
}

// Waits double from 15 s to 300 s; the jitter is the draw when below a quarter of the wait, else
// the draw modulo that quarter (so at 300 s the whole 16-bit draw).
TEST_F(PlannerTest, BackOffDoublesToFiveMinutesWithinItsJitter) {
  struct Draw {
    uint16_t r;
    std::vector<int64_t> jitter_ms;  // per wait 15, 30, 60, 120, 240, 300, 300
  };
  const std::vector<Draw> draws = {{0, {0, 0, 0, 0, 0, 0, 0}},
                                   {65535, {1785, 5535, 5535, 5535, 5535, 65535, 65535}}};
  const std::vector<int64_t> waits = {15, 30, 60, 120, 240, 300, 300};
  for (const Draw& d : draws) {
    SCOPED_TRACE(d.r);
    planner = make_planner(true);
    jobs.clear();
    r = d.r;
    store(device(7), advert());
    for (size_t i = 0; i < waits.size(); ++i) {
      pass();
      ASSERT_EQ(jobs.size(), i + 1);
      const DialBackoff& b = planner->backoff().at(device(7));
      EXPECT_EQ(b.not_before - now, std::chrono::seconds(waits[i]) + std::chrono::milliseconds(d.jitter_ms[i]));
      EXPECT_EQ(*planner->patrol_instant(), now + 15s);  // never later than the next patrol
      end_dial(timers.size() - 1);
      const Instant due = b.not_before;
      now = due - 1ms;
      pass();
      EXPECT_EQ(jobs.size(), i + 1) << "dialled before its wait ended";
      EXPECT_EQ(*planner->patrol_instant(), std::min(due, now + 15s));
      now = due;
    }
  }
}

TEST_F(PlannerTest, FourDialsAtATimeAndNoBusyPatrolAtTheLimit) {
  for (uint64_t i = 6; i <= 10; ++i) store(device(i), advert());
  pass();
  EXPECT_EQ(dialled(), (std::vector<std::string>{device(6), device(7), device(8), device(9)}));
  EXPECT_EQ(*planner->patrol_instant(), now + 1s);  // device(10) is due, but not at once
  EXPECT_FALSE(planner->backoff().contains(device(10)));

  // Dials in flight are skipped, their back-off kept.
  now += 1s;
  pass();
  EXPECT_EQ(jobs.size(), 4u);
  EXPECT_EQ(*planner->patrol_instant(), now + 1s);
  EXPECT_EQ(planner->backoff().size(), 4u);

  end_dial(1);
  now += 1s;
  pass();
  EXPECT_EQ(dialled().back(), device(10));
  EXPECT_EQ(planner->dials_in_flight(), 4u);
  EXPECT_EQ(*planner->patrol_instant(), now + 13s);  // device(7) waits 15 s from its dial
}

TEST_F(PlannerTest, AChangeOfThisMachinesAddressesMakesEveryPeerDue) {
  store(device(7), advert());
  pass();
  end_dial(0);
  now += 5s;
  pass();
  EXPECT_EQ(jobs.size(), 1u);  // still waiting
  ifaces.push_back(net(10, 0, 0, 5, 8));
  pass();
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(planner->backoff().at(device(7)).backoff_secs, 30u);  // the sequence started again
}

// The peer shows it knows this device while a dial to it still runs (it may be refusing that very
// dial): the patrol looks again every second, and the dial after the failed one starts at once.
TEST_F(PlannerTest, ABackOffForgottenDuringADialRedialsAsSoonAsItEnds) {
  store(device(7), advert());
  pass();
  planner->forget_backoff(device(7));
  now += 100ms;
  pass();
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(*planner->patrol_instant(), now + 1s);
  end_dial(0);
  now += 1s;
  pass();
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(planner->backoff().at(device(7)).backoff_secs, 30u);
  EXPECT_EQ(*planner->patrol_instant(), now + 15s);  // a dial with its back-off: the plain patrol
}

// A damaged record is reported and skipped; the others are dialled, and once a valid advert
// replaces it, that peer is dialled too.
TEST_F(PlannerTest, ADamagedRecordDoesNotStopTheOthers) {
  store(device(6), advert());
  store(device(8), advert());
  {
    auto conn = db->lock();
    transport::meta_set(*conn, "lan_peer:" + device(7), "abc");
  }
  EXPECT_EQ(pass(), device(7) + " 的局域网通告缓存不是 hex:不是偶数长度的 hex:3 字符");
  EXPECT_EQ(dialled(), (std::vector<std::string>{device(6), device(8)}));
  store(device(7), advert());
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(dialled().back(), device(7));
}

TEST_F(PlannerTest, PassesThatPlanNothingKeepThePatrolOnlyWithALanSeat) {
  EXPECT_EQ(pass(true, true), std::nullopt);
  EXPECT_EQ(*planner->patrol_instant(), now + 15s);
  EXPECT_EQ(pass(true, false), std::nullopt);
  EXPECT_FALSE(planner->patrol_instant());

  store(device(7), advert());
  planner = make_planner(false);  // no link-up channel: nothing is planned
  EXPECT_EQ(pass(true, true), std::nullopt);
  EXPECT_EQ(*planner->patrol_instant(), now + 15s);
  EXPECT_TRUE(jobs.empty());
  pass(true, false);
  EXPECT_FALSE(planner->patrol_instant());

  planner = make_planner(true);
  iface_error = "枚举本机网络接口失败:boom";
  EXPECT_EQ(pass(), "枚举本机网络接口失败:boom");
  EXPECT_EQ(*planner->patrol_instant(), now + 15s);
  iface_error.reset();
  wall.reset();
  EXPECT_EQ(pass(), "系统时钟早于 1970,拒绝取号");
  EXPECT_TRUE(jobs.empty());
}

TEST_F(PlannerTest, StoppingDialsAbortsTheirTasks) {
  for (uint64_t i = 6; i <= 8; ++i) store(device(i), advert());
  pass();
  ASSERT_EQ(jobs.size(), 3u);

  // Device 6 stays on the roster, 7 leaves it; 8 was not on the old roster either.
  planner->cancel_revoked_dials(std::set<std::string>{device(6), device(7)}, std::set<std::string>{device(6)});
  settle();
  EXPECT_TRUE(planner->dialling(device(6)));
  EXPECT_FALSE(planner->dialling(device(7)));
  EXPECT_TRUE(planner->dialling(device(8)));
  planner->cancel_revoked_dials(std::nullopt, std::nullopt);  // no gate armed: nobody is revoked
  EXPECT_EQ(planner->dials_in_flight(), 2u);

  planner->note_peer_online(device(6));
  EXPECT_EQ(*planner->patrol_instant(), now);
  EXPECT_FALSE(planner->backoff().contains(device(6)));

  planner->drain_dials();
  settle();
  EXPECT_EQ(planner->dials_in_flight(), 0u);
  EXPECT_TRUE(planner->backoff().empty());
  EXPECT_FALSE(planner->patrol_instant());
  // The aborted tasks really ended: nothing keeps running after the space stops dialling.
  io.restart();
  io.run_for(100ms);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace qv::sync::lan_net
