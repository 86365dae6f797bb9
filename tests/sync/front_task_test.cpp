#include "sync/front_task.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <deque>
#include <thread>

#include "engine/serve_fixture.h"
#include "base/db.h"
#include "base/error.h"
#include "base/platform/protect.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "base/util/wallclock.h"
#include "fixtures/sync_keys.h"
#include "spaces/db_hook.h"
#include "sync/engine/engine.h"
#include "sync/transport/relay_conn.h"
#include "sync/transport/status_publish.h"
#include "syncconf/config.h"
#include "syncconf/epoch_gate.h"
#include "util/relay_fixture.h"
#include "util/task_outcome.h"
#include "util/test_time.h"

namespace qv::sync::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::device;
using Clock = std::chrono::steady_clock;


// One scripted session: what it does before it returns.
struct Step {
  SessionResult result;
  bool logs_in = false;                        // sets the back-off to 1 first
  std::chrono::milliseconds hold{0};           // runs this long
  bool forever = false;                        // never returns
  std::function<void(SessionArgs&)> act;       // done first
};

// The scripted session: records each call's start and the back-off counter it found; once the
// script is used up it runs until stopped.
struct ScriptedSession {
  std::mutex mutex;
  std::deque<Step> script;
  std::vector<uint64_t> backoff_at_start;
  std::vector<Clock::time_point> started;

  size_t calls() {
    std::lock_guard lock(mutex);
    return started.size();
  }
  std::vector<Clock::time_point> starts() {
    std::lock_guard lock(mutex);
    return started;
  }
  std::vector<uint64_t> backoffs() {
    std::lock_guard lock(mutex);
    return backoff_at_start;
  }
  SessionRunner runner() {
    return [this](SessionArgs args) -> rt::Awaitable<SessionResult> {
      std::optional<Step> step;
      {
        std::lock_guard lock(mutex);
        backoff_at_start.push_back(args.backoff);
        started.push_back(Clock::now());
        if (!script.empty()) {
          step = std::move(script.front());
          script.pop_front();
        }
      }
      if (step && step->act) step->act(args);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      if (!step || step->forever) {
        timer.expires_after(24h);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (step->logs_in) args.backoff = 1;
      timer.expires_after(step->hold);
      co_await timer.async_wait(asio::use_awaitable);
      co_return step->result;
    };
  }
};

// The session-less deck as a recorder of event kinds.
struct RecordingDeck final : SessionlessDeck {
  std::mutex mutex;
  std::vector<size_t> kinds;                // LinkEvent variant indexes
  std::vector<size_t> kinds_with_identity;  // those handed with an identity, which the deck acts on
  size_t delivered = 0;                     // engine outputs handed to deliver_outputs
  DeckVerdict handle_event(LinkEvent event, supervisor::SyncTaskInputs&, FrontShared&,
                           const SyncIdentity* identity) override {
    std::lock_guard lock(mutex);
    kinds.push_back(event.kind.index());
    if (identity) kinds_with_identity.push_back(event.kind.index());
    return DeckVerdict::GoOn;
  }
  std::optional<std::string> deliver_outputs(engine::EngineOutputs outputs, supervisor::SyncTaskInputs&, FrontShared&,
                                             const SyncIdentity&) override {
    std::lock_guard lock(mutex);
    delivered += outputs.size();
    return std::nullopt;
  }
  size_t delivered_outputs() {
    std::lock_guard lock(mutex);
    return delivered;
  }
  size_t count(size_t kind) { return count_in(kinds, kind); }
  size_t count_with_identity(size_t kind) { return count_in(kinds_with_identity, kind); }
  size_t count_in(const std::vector<size_t>& recorded, size_t kind) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count(recorded.begin(), recorded.end(), kind));
  }
};

constexpr size_t kOplogEvent = 2;

// A session that only logs in (the back-off back to 1, `logged_in` called, state "online") and then
// reads server messages until the connection fails; the failure's text.
rt::Awaitable<SessionResult> login_only_session(SessionArgs args, const std::function<void()>& logged_in) {
  try {
    AuthenticatedConn auth = co_await session_loop::open_authenticated(args.identity.server_url, args.identity);
    args.backoff = 1;
    logged_in();
    update_status(args.inputs.status, args.inputs.events, [](SyncStatus& s) { s.state = "online"; });
    for (;;) co_await recv_server_msg(auth.conn, std::chrono::hours(24));
  } catch (const Error& e) {
    co_return SessionResult{std::string(e.what())};
  }
}

// How each login-only session started, and whether it logged in.
struct StartedSession {
  uint64_t backoff;
  std::string url;
  bool logged_in = false;
};
struct RecordedSessions {
  Mutex<std::vector<StartedSession>> started{"started sessions"};
  std::atomic<bool> hold = false;  // while set, a session that starts waits before it dials
  std::atomic<size_t> held = 0;    // the index + 1 of the last session that waited
};

// A login-only session recorded in `sessions`. A coroutine of its own, not the runner's lambda:
// its frame keeps `sessions` alive across its waits.
rt::Awaitable<SessionResult> recorded_session(SessionArgs args, std::shared_ptr<RecordedSessions> sessions) {
  size_t index = 0;
  {
    auto list = sessions->started.lock();
    index = list->size();
    list->push_back({args.backoff, args.identity.server_url});
  }
  if (sessions->hold.load()) {
    sessions->held.store(index + 1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (sessions->hold.load()) {
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // Named, not a temporary of the co_await's full expression, which this compiler destroys twice.
  const std::function<void()> logged_in = [&sessions, index] { sessions->started.lock()->at(index).logged_in = true; };
  co_return co_await login_only_session(args, logged_in);
}

rt::Awaitable<void> drive(std::optional<std::string>* result, supervisor::SyncTaskInputs in, FrontHooks hooks) {
  *result = co_await run_space_sync(std::move(in), std::move(hooks));
}

class FrontTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_protector(platform::fake_protector());
    random::set_source_for_tests([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0); });
    install_db_hook(space.conn, oplog);
    hooks.session = session.runner();
    hooks.deck = deck;
    hooks.timings.backoff_unit = 5ms;
    hooks.timings.disk_pause = 60s;
  }
  void TearDown() override {
    stop_task();
    random::set_source_for_tests(std::function<void(std::span<uint8_t>)>{});
    platform::set_protector(nullptr);
  }

  // bootstrapped: the space has its snapshot, so every pass assembles an engine.
  void bind(bool bootstrapped = false) {
    meta_set(space.conn, "device_id", device(0));
    store_account(space.conn, test::kAccountId, test::kAccKey, test::kDevKey, "ws://127.0.0.1:9/ws", bootstrapped);
  }

  void start(bool stop_first = false) {
    auto db = supervisor::make_shared_db(db::open(space.dir.file("space.sqlite3")));
    auto [req_tx, req_rx] = session_request_channel(runtime.executor());
    requests.emplace(std::move(req_tx));
    if (stop_first) stop.first.send(true);
    supervisor::SyncTaskInputs in{space.dir.path(), lan, 1, db, {}, status, events.first, std::move(req_rx),
                                  stop.second, oplog, nullptr, restart_cell, engine_flag, peer_caps};
    task = rt::spawn(runtime.executor(), drive(&result, std::move(in), hooks));
  }
  bool ended(std::chrono::milliseconds within = 3s) { return qv::test::ended_within(runtime, task, within); }
  void stop_task() {
    if (!task) return;
    stop.first.send(true);
    EXPECT_TRUE(ended());
    task = {};
  }
  SyncStatus status_now() { return *status->lock(); }
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = 3s) {
    return test::eventually(pred, within, 2ms);
  }
  bool state_is(const std::string& state) {
    return eventually([&] { return status_now().state == state; });
  }
  // A request (Kind holds the answer's sender) answered while no session runs: the refusal text.
  template <class Kind, class Answer>
  std::string refusal() {
    auto [tx, rx] = rt::oneshot<Answer>();
    EXPECT_EQ(requests->try_send(SessionRequest{Kind{std::move(tx)}}), TrySend::Sent);
    auto answer = asio::co_spawn(runtime.executor(), rx.recv(), asio::use_future);
    if (answer.wait_for(test::scaled(2s)) != std::future_status::ready) return "(no answer)";
    auto got = answer.get();
    if (!got || !std::holds_alternative<RequestFailed>(*got)) return "(not refused)";
    return std::get<RequestFailed>(*got).text;
  }
  std::string pair_refusal() { return refusal<SessionRequest::PairStart, PairCodeAnswer>(); }
  std::string roster_refusal() { return refusal<SessionRequest::RosterRefresh, DoneAnswer>(); }
  void server_changed() {
    EXPECT_EQ(requests->try_send(SessionRequest{SessionRequest::ServerChanged{}}), TrySend::Sent);
  }

  rt::Runtime runtime{2};
  test::ServeSpace space{false};
  std::shared_ptr<OplogSignal> oplog = std::make_shared<OplogSignal>();
  supervisor::StatusCell status = std::make_shared<Mutex<SyncStatus>>("sync status");
  std::pair<EventSender, rt::UnboundedReceiver<SyncEvent>> events = rt::unbounded_channel<SyncEvent>();
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> stop = rt::watch(false);
  std::optional<SessionRequestSender> requests;
  supervisor::RestartCell restart_cell = std::make_shared<Mutex<std::optional<std::string>>>("restart");
  supervisor::EngineFlag engine_flag = std::make_shared<std::atomic<bool>>(false);
  supervisor::PeerCapsCell peer_caps = std::make_shared<supervisor::PeerCaps>();
  ScriptedSession session;
  std::shared_ptr<RecordingDeck> deck = std::make_shared<RecordingDeck>();
  FrontHooks hooks;
  std::optional<supervisor::LanSeatParams> lan;  // set with hooks.lan: the task makes a LAN seat
  rt::TaskHandle task;
  std::optional<std::string> result = std::string("(not ended)");
};

TEST_F(FrontTaskTest, NotJoinedShowsOffAndRefusesPairing) {
  status->lock()->error = "old";
  start();
  ASSERT_TRUE(eventually([&] { return status_now() == SyncStatus{.configured = false, .state = "off"}; }));
  EXPECT_EQ(pair_refusal(), kReasonNotJoined);
  server_changed();
  EXPECT_EQ(roster_refusal(), kReasonNotJoined);
  EXPECT_EQ(session.calls(), 0u);
  EXPECT_TRUE(eventually([&] { return deck->count(0) >= 2; }));  // an Empty after each answered command
}

TEST_F(FrontTaskTest, PartialConfigIsDamagedUntilMended) {
  meta_set(space.conn, "account_id", test::kAccountId);
  start();
  ASSERT_TRUE(state_is("off"));
  EXPECT_EQ(status_now().error, std::string(kPartialConfigText));
  EXPECT_EQ(pair_refusal(), kReasonDamaged);
  server_changed();
  EXPECT_EQ(pair_refusal(), kReasonDamaged);
  EXPECT_EQ(session.calls(), 0u);
  // Mended: the next ServerChanged starts a session.
  exec(space.conn, "DELETE FROM sync_meta WHERE key = 'account_id'");
  bind();
  server_changed();
  EXPECT_TRUE(eventually([&] { return session.calls() == 1; }));
}

TEST_F(FrontTaskTest, PendingEpochHoldsBackWithItsText) {
  bind();
  meta_set(space.conn, "pending_state", "prepared");
  std::string text = *load_pending_epoch(space.conn);
  start();
  ASSERT_TRUE(eventually([&] { return status_now().error == text; }));
  EXPECT_TRUE(status_now().configured);
  EXPECT_EQ(status_now().state, "off");
  EXPECT_EQ(pair_refusal(), kReasonEpoch);
  EXPECT_EQ(session.calls(), 0u);
}

TEST_F(FrontTaskTest, StopAlreadySetTouchesNothing) {
  bind();
  start(/*stop_first=*/true);
  ASSERT_TRUE(ended());
  task = {};
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(status_now(), SyncStatus{});
  EXPECT_FALSE(events.second.try_recv());
  EXPECT_EQ(session.calls(), 0u);
}

TEST_F(FrontTaskTest, ClosedRequestChannelEndsTheWait) {
  start();
  ASSERT_TRUE(state_is("off"));
  requests.reset();
  ASSERT_TRUE(ended());
  task = {};
  EXPECT_EQ(result, std::nullopt);
}

TEST_F(FrontTaskTest, FailedSessionsBackOffAndLoginResets) {
  bind();
  for (int i = 0; i < 8; ++i) session.script.push_back({SessionResult{"断了" + std::to_string(i)}});
  session.script.push_back({SessionResult{"登录后断"}, /*logs_in=*/true});
  session.script.push_back({SessionResult{"再断"}});
  start();
  ASSERT_TRUE(eventually([&] { return session.calls() == 11; }, 5s));
  std::vector<uint64_t> expect = {1, 2, 4, 8, 16, 32, 60, 60, 60, 2, 4};
  EXPECT_EQ(session.backoffs(), expect);
  // Each wait lasted at least its units (the random source gives no jitter here).
  std::vector<Clock::time_point> starts = session.starts();
  for (size_t i = 1; i < 4; ++i)
    EXPECT_GE(starts[i] - starts[i - 1], hooks.timings.backoff_unit * expect[i - 1]);
  EXPECT_EQ(status_now().state, "connecting");
  EXPECT_EQ(status_now().error, "再断");
  EXPECT_EQ(status_now().account_id, std::string(test::kAccountId));
}

TEST_F(FrontTaskTest, FailureShowsOfflineAndRosterRefreshIsAnsweredInTheWait) {
  bind();
  // A wait long beside a refusal's round trip: an answer at once takes a small part of it, one
  // that waited for the deadline all of it.
  const auto wait = 2s;
  hooks.timings.backoff_unit = wait;
  session.script.push_back({SessionResult{"连不上服务器:拒绝"}});
  start();
  ASSERT_TRUE(state_is("offline"));
  EXPECT_EQ(status_now().error, "连不上服务器:拒绝");
  auto asked = Clock::now();
  EXPECT_EQ(roster_refusal(), kReasonReconnect);
  EXPECT_LT(Clock::now() - asked, wait / 2);  // at once, not at the deadline
  ASSERT_TRUE(eventually([&] { return session.calls() == 2; }, wait + 3s));
  std::vector<Clock::time_point> starts = session.starts();
  EXPECT_GE(starts[1] - starts[0], wait);  // the deadline stayed
}

TEST_F(FrontTaskTest, ServerChangedAfterTimedWaitResetsBackoff) {
  bind();
  hooks.timings.backoff_unit = 10s;
  session.script.push_back({SessionResult{"a"}});
  start();
  ASSERT_TRUE(state_is("offline"));
  server_changed();
  ASSERT_TRUE(eventually([&] { return session.calls() == 2; }));
  EXPECT_EQ(session.backoffs(), (std::vector<uint64_t>{1, 1}));
}

TEST_F(FrontTaskTest, SessionEndings) {
  bind();
  hooks.timings.backoff_unit = 10s;
  session.script.push_back({SessionResult{"先断"}});
  start();
  ASSERT_TRUE(state_is("offline"));
  // Reconnect: the next pass at once, not after the 10 s back-off.
  {
    std::lock_guard lock(session.mutex);
    session.script.push_back({SessionResult{SessionEnd{SessionEnd::Reconnect{}}}});
    session.script.push_back({SessionResult{SessionEnd{SessionEnd::DiskPaused{}}}});
  }
  server_changed();
  ASSERT_TRUE(eventually([&] { return session.calls() == 3; }));
  // Disk paused: offline, the earlier error kept, requests told why; ServerChanged ends the pause.
  ASSERT_TRUE(state_is("offline"));
  EXPECT_EQ(status_now().error, "先断");
  EXPECT_EQ(pair_refusal(), kReasonDiskPaused);
  {
    std::lock_guard lock(session.mutex);
    session.script.push_back({SessionResult{SessionEnd{SessionEnd::RestartNeeded{"库已换"}}}});
  }
  server_changed();
  ASSERT_TRUE(ended());
  task = {};
  EXPECT_EQ(result, "库已换");
  EXPECT_EQ(status_now().state, "off");
  EXPECT_EQ(status_now().error, "初始同步已完成,但需要重启同步会话:库已换");
  EXPECT_EQ(session.calls(), 4u);
}

// A LAN seat that meets a case that cannot happen (a bug in its layer).
struct PanickingSeat final : LanSeat {
  std::vector<lan::IfaceNet> listen_addrs() override { panic("座位的不可能情况"); }
  uint16_t open_runtime_seat(const SyncIdentity&, const supervisor::SharedDb&, SyncShared&) override { return 0; }
  void release_seats() override {}
  void plan_dials(const SyncIdentity&, const supervisor::SharedDb&, SyncShared&, bool) override {}
};

// A panic inside a step the front task guards against ordinary failures (starting the LAN seat)
// is not taken for a LAN warning: it ends the task as a panic, and the runtime's threads go on
// unmarked, so an ordinary error under a lock there leaves the lock usable.
TEST_F(FrontTaskTest, APanicInsideAGuardedStepEndsTheTaskAsAPanic) {
  set_panic_hook(nullptr);
  bind(true);
  lan.emplace();
  hooks.lan = [](const supervisor::LanSeatParams&, uint64_t, LinkUpSender) { return std::make_shared<PanickingSeat>(); };
  start();
  rt::TaskOutcome outcome = test::outcome_of(runtime, task);  // a swallowed panic would leave it running
  task = {};
  EXPECT_EQ(outcome.end, rt::TaskEnd::Panicked);
  EXPECT_EQ(outcome.text, "座位的不可能情况");
  EXPECT_EQ(status_now().lan_warning, std::nullopt);
  EXPECT_EQ(session.calls(), 0u);
  // Each of the runtime's threads takes some of these.
  std::vector<std::unique_ptr<Mutex<int>>> locks;
  std::atomic<int> marked{0};
  auto error_under_a_lock = [&](Mutex<int>& lock) -> rt::Awaitable<void> {
    if (thread_panicking()) ++marked;
    try {
      auto guard = lock.lock();
      throw Error("之后的普通错");
    } catch (const Error&) {
    }
    co_return;
  };
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < 16; ++i) {
    locks.push_back(std::make_unique<Mutex<int>>("unrelated", 0));
    tasks.push_back(rt::spawn(runtime.executor(), error_under_a_lock(*locks.back())));
  }
  for (const rt::TaskHandle& t : tasks) EXPECT_EQ(test::outcome_of(runtime, t).end, rt::TaskEnd::Finished);
  EXPECT_EQ(marked, 0);
  for (const auto& lock : locks) EXPECT_FALSE(lock->is_poisoned());
}

TEST_F(FrontTaskTest, RuntimeGoneEndsSilently) {
  bind();
  session.script.push_back({SessionResult{SessionEnd{SessionEnd::RuntimeGone{}}}});
  start();
  ASSERT_TRUE(ended());
  task = {};
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(status_now().state, "connecting");
  EXPECT_EQ(session.calls(), 1u);
}

TEST_F(FrontTaskTest, StopDuringSessionChangesNothing) {
  bind();
  session.script.push_back({SessionResult{"x"}, false, 0ms, /*forever=*/true});
  start();
  ASSERT_TRUE(eventually([&] { return session.calls() == 1; }));
  SyncStatus before = status_now();
  stop.first.send(true);
  ASSERT_TRUE(ended());
  task = {};
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(status_now(), before);
  EXPECT_EQ(deck->count(kOplogEvent), 0u);
}

// 1,000 rows written while the session runs are one Oplog event for the deck afterwards.
// A picture pull still in flight when a session ends is asked for again through the session-less
// deck, unless the identity changed during the session: the request would go out sealed under the
// old keys, so it is dropped.
TEST_F(FrontTaskTest, PullsReleasedAfterAnIdentityChangeAreDropped) {
  bind(true);
  auto pull_in_flight = [](SessionArgs& args) {
    engine::SyncEngine& engine = args.front.shared.engine->engine;
    engine.relay_session = 1;
    engine.pulls.emplace("01K20000000000000000000001", engine::InFlightPull{device(1), "01K30000000000000000000001"});
  };
  Key32 other_key = test::kAccKey;
  other_key[0] ^= 1;
  const SessionResult reconnect{SessionEnd{SessionEnd::Reconnect{}}};
  session.script.push_back({reconnect, false, 0ms, false, pull_in_flight});
  session.script.push_back({reconnect, false, 0ms, false, [&](SessionArgs& args) {
                              pull_in_flight(args);
                              auto conn = args.inputs.db->lock();
                              meta_set(*conn, "k_acc", protected_key_text(other_key));
                            }});
  start();
  ASSERT_TRUE(eventually([&] { return session.calls() == 3; }));
  EXPECT_EQ(deck->delivered_outputs(), 1u);  // the first session's one BlobWant; none after the change
}

TEST_F(FrontTaskTest, OplogBurstReachesTheDeckOnce) {
  bind();
  hooks.timings.backoff_unit = 10s;
  // Written by the session itself, so that a slow build cannot end the session before the rows.
  session.script.push_back({SessionResult{"x"}, false, 300ms, false, [&](SessionArgs&) { space.put_ops(device(5), 1, 1000); }});
  start();
  ASSERT_TRUE(eventually([&] { return session.calls() == 1; }));
  ASSERT_TRUE(state_is("offline"));
  ASSERT_TRUE(eventually([&] { return deck->count(kOplogEvent) == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(deck->count(kOplogEvent), 1u);
}

TEST_F(FrontTaskTest, IdentityChangeMidWaitRechecksWithoutTheDeck) {
  bind();
  hooks.timings.backoff_unit = 10s;
  session.script.push_back({SessionResult{"a"}});
  start();
  ASSERT_TRUE(state_is("offline"));
  meta_set(space.conn, "pending_state", "prepared");
  space.put_ops(device(5), 1, 1);  // wakes the wait
  ASSERT_TRUE(eventually([&] { return status_now().error == *load_pending_epoch(space.conn); }));
  // The wait that follows has no identity, so a later wake-up may still be handed over: none under
  // the identity that changed.
  EXPECT_EQ(deck->count_with_identity(kOplogEvent), 0u);
}

// A session that logs in against the test relay: the back-off goes back to 1, a server that goes
// away gives "offline" with its text and growing waits until it is back, and a changed server
// starts the back-off again from one unit.
TEST_F(FrontTaskTest, LoginOnlySessionAgainstTheRelay) {
  auto relay = std::make_unique<test::RelayProcess>();
  test::RelayProcess changed;  // up beside the first, so that the two ports differ
  test::TestDevice dev = test::make_device(std::string(test::kAccountId), device(0));
  test::seed_account(*relay, {dev});
  test::seed_account(changed, {dev});
  exec(space.conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {dev.device});
  store_account(space.conn, dev.account, test::kAccKey, dev.seed, relay->url(), false);
  hooks.timings.backoff_unit = 50ms;
  auto recorder = std::make_shared<RecordedSessions>();
  hooks.session = [recorder](SessionArgs args) { return recorded_session(args, recorder); };
  auto seen = [&] { return *recorder->started.lock(); };
  auto& hold = recorder->hold;
  auto& held = recorder->held;
  // The index of the latest session that logged in, if any did since `first`.
  auto logged_in_since = [&](size_t first) -> std::optional<size_t> {
    const std::vector<StartedSession> all = seen();
    for (size_t i = all.size(); i-- > first;)
      if (all[i].logged_in) return i;
    return std::nullopt;
  };
  start();
  ASSERT_TRUE(state_is("online"));

  relay->kill();
  ASSERT_TRUE(eventually([&] { return seen().size() >= 4; }, 5s));
  EXPECT_TRUE(state_is("offline"));
  EXPECT_TRUE(status_now().error && !status_now().error->empty());
  std::vector<uint64_t> failing;
  for (const StartedSession& s : seen()) failing.push_back(s.backoff);
  failing.resize(4);
  EXPECT_EQ(failing, (std::vector<uint64_t>{1, 2, 4, 8}));

  // Back on its port: a session that started after long waits logs in (none could since the first),
  // and the failure after it waits one unit again.
  relay->start();
  test::seed_account(*relay, {dev});
  ASSERT_TRUE(eventually([&] { return logged_in_since(1).has_value(); }, 10s));
  const size_t login = *logged_in_since(1);
  EXPECT_GT(seen()[login].backoff, 1u);
  relay->kill();
  ASSERT_TRUE(eventually([&] { return seen().size() > login + 1; }, 5s));
  EXPECT_EQ(seen()[login + 1].backoff, 2u);

  // The change reaches the task while a session dials the old server: the session after that one
  // dials the new server with the back-off at one unit, whatever it had grown to.
  hold.store(true);
  ASSERT_TRUE(eventually([&] { return held.load() > 0; }, 5s));
  const size_t dialling = held.load() - 1;
  set_server_url(space.conn, changed.url());
  server_changed();
  hold.store(false);
  ASSERT_TRUE(eventually([&] { return seen().size() > dialling + 1; }, 5s));
  EXPECT_GT(seen()[dialling].backoff, 1u);
  EXPECT_EQ(seen()[dialling].url, relay->url());
  EXPECT_EQ(seen()[dialling + 1].backoff, 1u);
  EXPECT_EQ(seen()[dialling + 1].url, changed.url());
  EXPECT_TRUE(state_is("online"));
}

TEST(RetryJitter, TwoLittleEndianBytesModulo500) {
  struct Case {
    uint8_t lo, hi;
    uint64_t ms;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0}, {0xF3, 0x01, 499}, {0xF4, 0x01, 0}, {0x01, 0x02, 13}, {0xFF, 0xFF, 35}}) {
    random::set_source_for_tests([&](std::span<uint8_t> out) {
      out[0] = c.lo;
      out[1] = c.hi;
    });
    EXPECT_EQ(retry_jitter_ms(), c.ms);
  }
  random::set_source_for_tests(std::function<void(std::span<uint8_t>)>{});
}

TEST(ConfigPieces, MissingDeviceIdAndKeyLength) {
  EXPECT_EQ(missing_device_id("d"), "d");
  EXPECT_THROW(missing_device_id(std::nullopt), Error);
  EXPECT_THROW(bad_k_acc_length(std::vector<uint8_t>(31)), Error);
  Key32 sevens;
  sevens.fill(7);
  EXPECT_EQ(bad_k_acc_length(std::vector<uint8_t>(32, 7)), sevens);
  test::ServeSpace space;
  store_account_insert(space.conn, "1");
  EXPECT_THROW(store_account_insert(space.conn, "2"), SqlError);
  EXPECT_EQ(meta_get(space.conn, "bootstrapped_at"), "1");
}

}  // namespace
}  // namespace qv::sync::transport
