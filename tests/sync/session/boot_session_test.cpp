// The snapshot a joining device takes inside its relay session: harness devices with the space
// serve it, the last device is bound to the account without it (no engine) and asks them in the
// order the relay reports them online (ascending device id).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <any>
#include <future>
#include <mutex>
#include <thread>

#include "audit/boot_space.h"
#include "base/error.h"
#include "base/rt/runtime.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "base/util/ulid.h"
#include "notebook/images.h"
#include "notebook/notes.h"
#include "session_devices.h"
#include "spaces/spaces.h"
#include "sync/codec/crypto.h"
#include "sync/session/ctx_boot.h"
#include "util/contains.h"
#include "util/test_time.h"

namespace qv::sync::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test::SessionHarness;
using Strings = std::vector<std::string>;

// A note with a picture of `bytes` patterned bytes: a snapshot of many chunks.
void add_big_picture(const Conn& c, clock::Clock& k, size_t bytes) {
  Bytes picture(bytes);
  for (size_t b = 0; b < picture.size(); ++b) picture[b] = static_cast<uint8_t>(b * 131 + (b >> 11));
  images::add(c, k, notes::capture_note(c, k, "带大图的想法"), picture, "image/png");
}

using test::contains;

class BootSessionTest : public ::testing::Test {
 protected:
  void TearDown() override { ctx_impl::set_import_step_hook({}); }

  // n devices; the last one joins without the space. boot_wait as given.
  void make(size_t n, std::chrono::milliseconds boot_wait = 1000ms) {
    SessionHarness::Options o;
    o.devices = n;
    o.timings.boot_wait = boot_wait;
    o.before_start = before_start;
    h = std::make_unique<SessionHarness>(o);
    events = std::make_unique<test::EventLog>(*h);
    joiner = n - 1;
    test::give_fresh_space(*h, joiner, h->id(joiner), true);
  }

  void write(size_t i, const std::function<void(const Conn&, clock::Clock&)>& body) {
    auto conn = h->device(i).db->lock();
    auto clock = h->device(i).clock->lock();
    body(*conn, *clock);
  }
  void name_and_note(size_t i) {
    write(i, [](const Conn& c, clock::Clock& k) {
      spaces::set_space_name(c, k, "工作区");
      notes::capture_note(c, k, "一条想法");
    });
  }
  // A picture whose counter row is gone: the device's audit refuses to make a snapshot of its
  // space, while the picture's ops reach the other devices intact.
  void cannot_offer(size_t i) {
    write(i, [](const Conn& c, clock::Clock& k) {
      images::add(c, k, notes::capture_note(c, k, "带图的想法"), Bytes(64, 7), "image/png");
      test::without_triggers(c, [&] { exec(c, "DELETE FROM item_image_counter"); });
    });
  }

  int64_t pictures_held(size_t i) { return query_int(*h->device(i).db->lock(), "SELECT count(*) FROM item_image"); }

  void start_sources() {
    for (size_t i = 0; i < joiner; ++i) h->start(i);
    for (size_t i = 0; i < joiner; ++i) ASSERT_TRUE(h->online(i));
  }

  // Records which peer's snapshot each import of the joiner takes (step 1) and fails the import
  // of `failing` at `step`.
  void hook(std::optional<std::string> failing = std::nullopt, int fail_step = 8) {
    ctx_impl::set_import_step_hook([this, failing, fail_step](const std::string&, const std::string& from, int step) {
      if (step == 1) {
        std::lock_guard lock(mutex);
        imports.push_back(from);
      }
      if (failing && (*failing == from || failing->empty()) && step == fail_step) throw Error("测试让这一步失败");
    });
  }
  Strings imported() {
    std::lock_guard lock(mutex);
    return imports;
  }
  bool no_boot_files() {
    return h->eventually([&] {
      for (size_t i = 0; i <= joiner; ++i)
        if (!test::boot_files(*h, i).empty()) return false;
      return true;
    });
  }
  void inject(size_t i, const json& frames) {
    h->relay().control({{"cmd", "inject"}, {"account", h->account()}, {"device", h->id(i)}, {"frames", frames}});
  }
  // A sealed snapshot message from `from` to the joiner, as the relay would deliver it.
  json deliver(const std::string& from, const boot::BootMsg& msg) {
    const std::string to = h->id(joiner);
    const Bytes blob = crypto::seal(test::harness_k_acc(), crypto::SealHeader{h->account(), from, to, KeyKind::Boot}, msg);
    return json::array({{{"server", {{"Deliver", {{"from", from}, {"to", to}, {"blob", util::hex_lower(blob)}}}}}}});
  }

  std::function<void(size_t, supervisor::SyncTaskInputs&, FrontHooks&)> before_start;
  std::unique_ptr<SessionHarness> h;
  std::unique_ptr<test::EventLog> events;
  size_t joiner = 0;
  std::mutex mutex;
  Strings imports;  // guarded by mutex
};

// Candidates [C, A]: C's snapshot fails to import, A's is taken; each is asked once.
TEST_F(BootSessionTest, FailedImportAsksTheNextCandidateAfterTheDeadlineEachOnce) {
  make(3, test::scaled(3000ms));  // C is given up at the failed import, not before its snapshot arrives
  const std::string c = h->id(0), a = h->id(1);
  name_and_note(0);
  name_and_note(1);
  hook(c);
  start_sources();
  h->start(joiner);
  EXPECT_TRUE(h->online(joiner, 20s)) << h->status(joiner).error.value_or("-");
  EXPECT_EQ(imported(), (Strings{c, a}));
  const Strings toasts = events->toasts(joiner);
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0], "初始同步失败:测试让这一步失败");
  EXPECT_EQ(toasts[1].rfind("初始同步完成:", 0), 0u) << toasts[1];
  const Strings kinds = events->kinds(joiner);
  const auto last_toast = std::find(kinds.rbegin(), kinds.rend(), "toast").base() - 1;
  EXPECT_EQ(Strings(last_toast, std::min(last_toast + 3, kinds.end())), (Strings{"toast", "changed", "name"}));
  EXPECT_EQ(h->status(joiner).error, std::nullopt);
  EXPECT_TRUE(no_boot_files());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(imported().size(), 2u) << "asked again after going online";
}

// Candidates [C, A], C's import fails: a waiter in the joiner's boot-commit slot hears C's
// refusal, then the report of A's import, once.
TEST_F(BootSessionTest, TheBootWaiterHearsTheRefusalThenTheReport) {
  auto slot = std::make_shared<Mutex<std::any>>("boot_commit");
  auto [report_tx, report_rx] = rt::oneshot<ctx_impl::BootCommitReport>();
  auto [refusal_tx, refusal_rx] = rt::unbounded_channel<ctx_impl::BootRefusal>();
  ctx_impl::place_boot_waiter(slot, {std::move(report_tx), std::move(refusal_tx)});
  before_start = [&](size_t i, supervisor::SyncTaskInputs& in, FrontHooks&) {
    if (i == joiner) in.cell = slot;
  };
  make(3, test::scaled(3000ms));  // C is given up at the failed import, not before its snapshot arrives
  const std::string c = h->id(0), a = h->id(1);
  name_and_note(0);
  name_and_note(1);
  hook(c);
  start_sources();
  h->start(joiner);
  EXPECT_TRUE(h->online(joiner, 20s)) << h->status(joiner).error.value_or("-");
  auto refusal = refusal_rx.try_recv();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->peer, c);
  EXPECT_EQ(refusal->reason, "测试让这一步失败");
  EXPECT_EQ(refusal->candidates, 2u);
  EXPECT_FALSE(refusal_rx.try_recv());
  rt::Runtime runtime{1};
  auto report = asio::co_spawn(runtime.executor(), report_rx.recv(), asio::use_future);
  ASSERT_EQ(report.wait_for(test::scaled(5s)), std::future_status::ready);
  auto got = report.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->restart_needed);
  EXPECT_FALSE(ctx_impl::take_boot_report(slot));
}

// Candidates [X, Y, Z]: X (which cannot offer) goes offline while asked; the next asked is Y.
TEST_F(BootSessionTest, OfflineTargetAmongThreeAsksTheNextInReportOrder) {
  make(4, test::scaled(5000ms));  // longer than the wait for the joiner to move on below
  cannot_offer(0);
  for (size_t i = 1; i < 3; ++i) name_and_note(i);
  hook();
  start_sources();
  // Y and Z can offer only once they hold X's picture: a snapshot never lacks picture bytes.
  ASSERT_TRUE(h->eventually([&] { return pictures_held(1) == 1 && pictures_held(2) == 1; }, 10s));
  h->start(joiner);
  ASSERT_TRUE(h->eventually([&] { return h->status(joiner).peers_online == 3; }));
  std::this_thread::sleep_for(300ms);  // the request to X is out
  EXPECT_TRUE(imported().empty());
  h->stop(0);
  EXPECT_TRUE(h->online(joiner, 4s)) << h->status(joiner).error.value_or("-");
  EXPECT_EQ(imported(), (Strings{h->id(1)}));
  EXPECT_TRUE(no_boot_files());
}

// With the request out to A: an offer from another peer starts nothing, and a chunk of another
// transfer neither writes nor keeps the request alive past its deadline.
TEST_F(BootSessionTest, OtherPeersOfferAndOtherTransfersChunkAreDropped) {
  const std::chrono::milliseconds wait = test::scaled(2000ms);
  make(3, wait);
  cannot_offer(0);  // A is asked and never offers
  h->start(0);
  ASSERT_TRUE(h->online(0));
  h->start(joiner);
  ASSERT_TRUE(h->eventually([&] { return h->status(joiner).peers_online == 1; }));
  std::this_thread::sleep_for(200ms);
  const Bytes digest(32, 1);
  inject(joiner, deliver(h->id(1), boot::BootMsg{boot::BootMsg::Offer{ulid::mint(), 10, digest}}));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(contains(events->kinds(joiner), "boot"));
  EXPECT_TRUE(test::boot_files(*h, joiner).empty());

  inject(joiner, deliver(h->id(0), boot::BootMsg{boot::BootMsg::Offer{ulid::mint(), 10, digest}}));
  ASSERT_TRUE(h->eventually([&] { return contains(events->kinds(joiner), "boot"); }));
  EXPECT_EQ(test::boot_files(*h, joiner).size(), 1u);
  std::this_thread::sleep_for(wait * 3 / 5);
  const auto chunk_sent = std::chrono::steady_clock::now();
  inject(joiner, deliver(h->id(0), boot::BootMsg{boot::BootMsg::Chunk{ulid::mint(), 0, true, Bytes(10, 2)}}));
  // Given up at the offer's deadline (the partial file goes), before the one the chunk would have
  // re-armed: the three fifths of the wait slept before the chunk are the machine's room.
  EXPECT_TRUE(h->eventually([&] { return test::boot_files(*h, joiner).empty(); }, wait + 3s));
  EXPECT_LT(std::chrono::steady_clock::now(), chunk_sent + wait);
  const Strings kinds = events->kinds(joiner);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "boot"), 1);
  EXPECT_EQ(h->status(joiner).error, std::nullopt);
}

TEST_F(BootSessionTest, DetachFailureTurnsTheSyncOffForARestart) {
  make(2);
  name_and_note(0);
  hook(std::string(), 20);
  start_sources();
  h->start(joiner);
  ASSERT_TRUE(h->eventually([&] { return h->status(joiner).state == "off"; }, 10s));
  const auto error = h->status(joiner).error.value_or("");
  EXPECT_EQ(error.rfind("初始同步已完成,但需要重启同步会话:卸载快照失败", 0), 0u) << error;
  EXPECT_TRUE(contains(events->kinds(joiner), "name"));
  EXPECT_TRUE(events->toasts(joiner).empty());
  EXPECT_TRUE(no_boot_files());
  // The session ended for good: the joiner does not come back to the relay.
  std::this_thread::sleep_for(300ms);
  const json online = h->relay().state()["online"];
  EXPECT_EQ(std::find(online.begin(), online.end(), h->id(joiner)), online.end());
  EXPECT_EQ(imported().size(), 1u);
}

// A source whose connection is cut in the middle of a transfer of 24 chunks: both sides drop
// their files, and the joiner takes the snapshot once the source is back.
TEST_F(BootSessionTest, DropMidTransferLeavesNoSnapshotFile) {
  make(2, 3000ms);  // room for a slow build to make and send the snapshot
  write(0, [](const Conn& c, clock::Clock& k) { add_big_picture(c, k, 6 * 1024 * 1024); });
  hook();
  start_sources();
  h->relay().control({{"cmd", "session_fault"}, {"cut_kind", "Send"}, {"cut_after", 8}});
  h->start(joiner);
  EXPECT_TRUE(h->online(joiner, 30s)) << h->status(joiner).error.value_or("-");
  EXPECT_EQ(imported().size(), 1u);  // the cut transfer never completed
  EXPECT_TRUE(no_boot_files());
  const Strings kinds = events->kinds(joiner);
  EXPECT_GT(std::count(kinds.begin(), kinds.end(), "boot"), 2);
}

// The joiner stopped while it receives: its partial file goes with the session, and the source
// drops the transfer when its envelopes find the joiner offline.
TEST_F(BootSessionTest, JoinerStoppedMidTransferLeavesNoSnapshotFile) {
  make(2, 10000ms);  // no deadline takes part: room for a slow build to make and send the snapshot
  write(0, [](const Conn& c, clock::Clock& k) { add_big_picture(c, k, 12 * 1024 * 1024); });
  hook();
  start_sources();
  h->start(joiner);
  ASSERT_TRUE(h->eventually([&] {
    for (const auto& e : events->of(joiner))
      if (auto* b = std::get_if<SyncEvent::Boot>(&e.kind); b && b->received > 0) return true;
    return false;
  }, 20s));
  h->stop(joiner);
  EXPECT_TRUE(no_boot_files());
  EXPECT_EQ(h->status(0).state, "online");
}

}  // namespace
}  // namespace qv::sync::transport
