/*
 * Checks the bookkeeping of works, without reading any log rows. Wants arrive through
 * register_catchup and are merged into a plan, queued, or held back until a later tick; Hellos
 * arrive through register_hello and become the active plan or wait in next until
 * replan_under_bound promotes them. Each limit has its own fallback: too many works gives
 * Overload, while too many queued origins or too large a map collapses to a Full plan. Ticks and
 * row bounds are passed in as plain numbers, so the tests step time by hand and often set a work's
 * fields directly.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sync/engine/ops_serve.h"
#include "serve_fixture.h"
#include "util/errors.h"

namespace qv::sync::ops_serve {
namespace {

using test::device;
using test::error_text;
constexpr auto Ok = RegisterOutcome::Ok;

// The estimate is computed from the same map, as register_hello is given both and the budgets are
// checked in estimated bytes.
Fine fine_of(std::map<std::string, int64_t> m) { return Fine{m, watermark_estimate(m)}; }

TEST(OpsWorks, SixtyFifthTarget) {
  OpsWorks works;
  // Every work gets a queued entry, so none is idle and the 65th target finds nothing to evict.
  for (uint64_t i = 1; i <= 64; ++i) ASSERT_EQ(register_catchup(works, device(i), device(500), 1, 0).outcome, Ok);
  EXPECT_EQ(register_catchup(works, device(65), device(500), 1, 0), (Registered{false, RegisterOutcome::Overload}));
  // Pins the position of Notice in the output variant; NoticeTexts reads the same alternative by
  // type.
  EXPECT_EQ(serving_notice(device(65), true).kind.index(), 3u);

  // Idle works (not expired: a Hello page is pending for each) are evicted oldest first, the smaller
  // target on a tie.
  for (uint64_t i = 1; i <= 64; ++i) {
    ServeWork& w = *works.find(device(i));
    w.catchup.clear();
    w.hello_resume = "x";
    // Works 1 and 2 tie as the oldest, so the smaller target, 1, has to go and 2 has to stay.
    w.touched_tick = i <= 2 ? 3 : 5;
  }
  EXPECT_EQ(ensure_work(works, device(65), 9), Ok);
  EXPECT_FALSE(works.find(device(1)));
  EXPECT_TRUE(works.find(device(2)));
  // The new work is idle with nothing pending, so it is expired and swept before any eviction.
  EXPECT_EQ(ensure_work(works, device(66), 9), Ok);
  EXPECT_FALSE(works.find(device(65)));
  EXPECT_TRUE(works.find(device(2)));
}

TEST(OpsWorks, SeventeenthQueuedOriginCollapses) {
  OpsWorks works;
  for (uint64_t i = 1; i <= 16; ++i) ASSERT_EQ(register_catchup(works, "*", device(i), 1, 0).outcome, Ok);
  // The 17th origin replaces the sixteen queued entries with one Full plan in next, which covers
  // them all.
  EXPECT_EQ(register_catchup(works, "*", device(17), 1, 0).outcome, RegisterOutcome::Collapsed);
  ServeWork& w = *works.find("*");
  EXPECT_TRUE(w.catchup.empty() && w.waiting.empty());
  EXPECT_TRUE(std::holds_alternative<Full>(*w.next));
  // The pending Full plan already covers this origin, so the want succeeds without being queued.
  EXPECT_EQ(register_catchup(works, "*", device(18), 1, 0).outcome, Ok);
  EXPECT_TRUE(w.catchup.empty());
  // A repeated origin only lowers its entry.
  OpsWorks other;
  register_catchup(other, "*", device(1), 9, 0);
  register_catchup(other, "*", device(1), 4, 0);
  EXPECT_EQ(other.find("*")->catchup, (std::vector<CatchupEntry>{{device(1), 4}}));
}

TEST(OpsWorks, RefusesMalformed) {
  OpsWorks works;
  for (auto [target, origin, seq] : {std::tuple{std::string("01hq0000000000000000000001"), device(1), int64_t{1}},
                                     {device(1), std::string("*"), 1}, {device(1), device(2), 0}})
    EXPECT_EQ(register_catchup(works, target, origin, seq, 0), (Registered{false, RegisterOutcome::Malformed}));
  // A refused want must not leave an empty work behind, since works are limited in number.
  EXPECT_TRUE(works.works.empty());
}

TEST(OpsWorks, WantMergesIntoPlanNotYetAtItsOriginElseQueues) {
  OpsWorks works;
  std::string peer = device(1);
  ASSERT_EQ(register_hello(works, peer, fine_of({{device(5), 9}}), 100, 0), (Registered{true, Ok}));
  ServeWork& w = *works.find(peer);
  // Puts the plan in the middle of device(3): origins after it can still be changed, earlier ones
  // have been passed.
  w.active->position = pos::InOrigin{device(3), 4};
  EXPECT_EQ(register_catchup(works, peer, device(5), 3, 0), (Registered{false, Ok}));
  EXPECT_EQ(register_catchup(works, peer, device(7), 6, 0), (Registered{false, Ok}));
  const Fine& fine = std::get<Fine>(w.active->scope);
  // A want from sequence n is stored as watermark n - 1. From 3 lowers device(5) from 9 to 2, and
  // from 6 enters device(7) at 5.
  EXPECT_EQ(fine.watermarks, (std::map<std::string, int64_t>{{device(5), 2}, {device(7), 5}}));
  // The merge has to update the estimate together with the map, or the byte budgets would count a
  // stale size.
  EXPECT_EQ(fine.estimate, watermark_estimate(fine.watermarks));
  EXPECT_TRUE(w.catchup.empty());
  // Passed by the plan (and by a batch in flight): queued.
  EXPECT_EQ(register_catchup(works, peer, device(2), 1, 0).outcome, Ok);
  // The committed position is still in device(3), but the batch in flight ends after device(8).
  // Lowering device(7) in the plan now would have no effect once that batch is committed, so the
  // want is queued.
  w.inflight = InflightBatch{BatchSource::PlanOrigin, pos::InOrigin{device(3), 4}, pos::After{device(8)}, 0};
  // Uses tick 1, as a second queued want in tick 0 would go to waiting.
  EXPECT_EQ(register_catchup(works, peer, device(7), 1, 1).outcome, Ok);
  EXPECT_EQ(w.catchup, (std::vector<CatchupEntry>{{device(2), 1}, {device(7), 1}}));
}

TEST(OpsWorks, TwoWantsInOneTick) {
  OpsWorks works;
  std::string peer = device(1);
  EXPECT_EQ(register_catchup(works, peer, device(2), 1, 5), (Registered{true, Ok}));
  EXPECT_EQ(register_catchup(works, peer, device(3), 1, 5), (Registered{false, Ok}));
  ServeWork& w = *works.find(peer);
  EXPECT_EQ(w.catchup.size(), 1u);
  EXPECT_EQ(w.waiting, (std::vector<CatchupEntry>{{device(3), 1}}));
  // Still tick 5, so the waiting entry stays; the replan at tick 6 moves it to catchup.
  replan_under_bound(works, 5, 0);
  EXPECT_EQ(w.waiting.size(), 1u);
  replan_under_bound(works, 6, 0);
  EXPECT_TRUE(w.waiting.empty());
  EXPECT_EQ(w.catchup, (std::vector<CatchupEntry>{{device(2), 1}, {device(3), 1}}));
  // "*" never waits.
  register_catchup(works, "*", device(2), 1, 7);
  register_catchup(works, "*", device(3), 1, 7);
  EXPECT_EQ(works.find("*")->catchup.size(), 2u);
}

TEST(OpsWorks, HelloHoldWindowAndBoost) {
  OpsWorks works;
  std::string peer = device(1);
  register_hello(works, peer, fine_of({{device(2), 1}, {device(3), 4}}), 10, 0);
  ServeWork& w = *works.find(peer);
  // A promotion at tick t holds further Hellos back until t + 2.
  EXPECT_EQ(w.hold_until, 2u);
  w.active.reset();  // its PlanEnd was committed
  register_hello(works, peer, fine_of({{device(3), 2}, {device(4), 1}}), 20, 1);
  // Tick 1 is inside the hold, so the Hello waits in next although no plan is active.
  EXPECT_FALSE(w.active);
  EXPECT_EQ(std::get<Fine>(*w.next).watermarks, (std::map<std::string, int64_t>{{device(3), 2}, {device(4), 1}}));
  // A second Hello keeps the common origins at the smaller watermark.
  register_hello(works, peer, fine_of({{device(3), 1}, {device(5), 1}}), 20, 1);
  // An origin missing from the map is read from 1, so dropping device(4) and device(5) can send
  // too much but skips nothing. For device(3) the smaller of 2 and 1 is kept for the same reason.
  EXPECT_EQ(std::get<Fine>(*w.next).watermarks, (std::map<std::string, int64_t>{{device(3), 1}}));
  replan_under_bound(works, 1, 30);
  EXPECT_FALSE(w.active);
  replan_under_bound(works, 2, 30);
  ASSERT_TRUE(w.active);
  // The plan takes the bound given at promotion, 30, not the 20 that came with the Hello, so rows
  // written while it waited are included.
  EXPECT_EQ(w.active->row_bound, 30);
  EXPECT_EQ(w.hold_until, 4u);

  // Inside the window a boost lets the next Hello promote at once.
  w.active.reset();
  EXPECT_EQ(boost_work(works, peer, 3), Ok);
  // Tick 3 is still before hold_until 4, so without the boost this Hello would wait. The boost is
  // used up by the promotion.
  register_hello(works, peer, fine_of({}), 40, 3);
  ASSERT_TRUE(w.active);
  EXPECT_EQ(w.active->row_bound, 40);
  EXPECT_FALSE(w.boost);
}

TEST(OpsWorks, LedgerBudgets) {
  auto map_of = [](uint64_t base, int n) {
    std::map<std::string, int64_t> m;
    for (int i = 0; i < n; ++i) m[device(base + i)] = 1;
    return m;
  };
  OpsWorks works;
  // 2260 entries of 29 bytes: 65543 estimated bytes, over one work's 65536.
  EXPECT_EQ(register_hello(works, device(1), fine_of(map_of(1000, 2260)), 1, 0).outcome, RegisterOutcome::Collapsed);
  // A collapsed Hello is still served: its plan becomes active with Full scope and no map to
  // store.
  EXPECT_TRUE(std::holds_alternative<Full>(works.find(device(1))->active->scope));
  // 2200 entries (63803 bytes) each: sixteen fit in 1048576, the seventeenth does not.
  OpsWorks all;
  // Sixteen maps come to 1020848 bytes; a seventeenth would make 1084651. The total is shared by
  // all works, so a map that is fine by itself can still collapse.
  for (uint64_t p = 1; p <= 16; ++p)
    ASSERT_EQ(register_hello(all, device(p), fine_of(map_of(1000, 2200)), 1, 0).outcome, Ok);
  EXPECT_EQ(register_hello(all, device(17), fine_of(map_of(1000, 2200)), 1, 0).outcome, RegisterOutcome::Collapsed);
}

TEST(OpsWorks, RaiseWorkFloorAndStaleCredential) {
  OpsWorks works;
  std::string peer = device(1);
  EXPECT_EQ(raise_work_floor(works, peer, 1), FloorResult::NoWork);
  register_catchup(works, peer, device(2), 1, 0);
  ServeWork& w = *works.find(peer);
  // The first floor a work sees is recorded without a reset, and repeating it changes nothing. A
  // higher one, 4 below, resets the work.
  EXPECT_EQ(raise_work_floor(works, peer, 3), FloorResult::Unchanged);
  EXPECT_EQ(raise_work_floor(works, peer, 3), FloorResult::Unchanged);
  w.inflight = InflightBatch{BatchSource::Queue, pos::InOrigin{device(2), 1}, pos::QueueDone{}, 0};
  w.credential_seq = 1;
  uint64_t old_id = w.work_id;
  EXPECT_EQ(raise_work_floor(works, peer, 4), FloorResult::Reset);
  // The credential counter restarts at 0 on a reset, so a new work_id is what keeps old
  // credentials from matching new batches.
  EXPECT_NE(w.work_id, old_id);
  EXPECT_TRUE(w.catchup.empty() && !w.inflight && w.credential_seq == 0);
  EXPECT_EQ(error_text([&] { commit_inflight(w, old_id, 0); }), "内部错:没有在飞的那一笔");
  // The new batch has seq 0 like the old one, so the work ids alone tell them apart.
  w.inflight = InflightBatch{BatchSource::Queue, pos::InOrigin{device(2), 1}, pos::QueueDone{}, 0};
  EXPECT_EQ(error_text([&] { release_inflight(w, old_id, 0); }),
            fmt::format("内部错:凭据对不上(凭据 work {}/seq 0,在飞 work {}/seq 0)", old_id, w.work_id));
  // A refused release must leave the current batch in flight for its rightful credential.
  EXPECT_TRUE(w.inflight);
}

TEST(OpsWorks, WorkIdCounterExhausted) {
  set_work_id_counter_for_tests(UINT64_MAX - 1);
  EXPECT_EQ(take_work_id(), UINT64_MAX - 1);
  EXPECT_THROW(take_work_id(), Panic);
  // Clears the panic state so that it does not carry over into later tests.
  clear_panicking();
  // The counter outlives this test, so it is moved off its exhausted end for works created
  // afterwards.
  set_work_id_counter_for_tests(1000);
}

TEST(OpsWorks, ReadyTargetsRoundRobin) {
  OpsWorks works;
  for (uint64_t i : {1, 2, 3}) register_catchup(works, device(i), device(9), 1, 0);
  // A parked work is passed over in the rotation but still listed as pending.
  works.find(device(2))->parked = true;
  EXPECT_EQ(next_ready_target(works, std::nullopt), device(1));
  EXPECT_EQ(next_ready_target(works, device(1)), device(3));
  // After the last target the search wraps round to the first.
  EXPECT_EQ(next_ready_target(works, device(3)), device(1));
  EXPECT_EQ(pending_works(works), (std::vector<std::string>{device(1), device(2), device(3)}));
  unpark_all(works);
  EXPECT_EQ(next_ready_target(works, device(1)), device(2));
}

TEST(OpsWorks, OnlineBoost) {
  SyncEngine engine;
  engine.works = make_works();
  EngineOutputs out;
  EXPECT_EQ(error_text([&] { grant_online_boost(engine, "bad", out); }), "服务端报的上线设备 id 形态不合规范:bad");
  // Creates the work for the device that came online, but produces no output by itself.
  grant_online_boost(engine, device(1), out);
  EXPECT_TRUE(out.empty());
  auto g = lock_works(*engine.works);
  EXPECT_TRUE(g->find(device(1)));
}

TEST(OpsWorks, NoticeTexts) {
  auto text = [](const EngineOutput& o) {
    return std::get<engine::EngineNotice::OpsNotice>(std::get<EngineOutput::Notice>(o.kind).notice.kind).text;
  };
  // The flag selects the wording: true for a refused request, false for a fall back to a full
  // rescan. For "*" the text speaks of this machine's new content instead of naming a peer.
  EXPECT_EQ(text(serving_notice("*", true)), "本机新增内容的补齐请求被拒(同时对账的对端已达上限)");
  EXPECT_EQ(text(serving_notice(device(1), false)),
            "与 " + device(1) + " 的对账的补齐已降级为全量重扫(细粒度账超限)");
}

}  // namespace
}  // namespace qv::sync::ops_serve
