// The sync commands through the program's table, over a real supervisor whose spaces run a scripted
// session in place of the relay session: it takes the requests off each space's channel and
// answers, drops or keeps them, so every end of a request's wait can be produced on purpose.
// Account creation runs against qv_relay on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "app/setup.h"
#include "base/db.h"
#include "base/platform/protect.h"
#include "base/rt/async_mutex.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "base/util/ulid.h"
#include "base/util/wallclock.h"
#include "commands/guard.h"
#include "commands/sync_commands.h"
#include "commands/table.h"
#include "harness.h"
#include "oplog/clock.h"
#include "sync/transport/relay_conn.h"
#include "syncconf/config.h"
#include "syncconf/recovery_code.h"
#include "util/relay_fixture.h"
#include "util/test_time.h"

namespace qv::commands {
namespace {

namespace asio = boost::asio;
namespace transport = sync::transport;
using namespace std::chrono_literals;
using nlohmann::json;
using sync::DoneAnswer;
using sync::PairCodeAnswer;
using sync::RequestFailed;
using sync::SessionRequest;
using test::Outcome;
using test::RecordingReply;
using Clock = std::chrono::steady_clock;

// The account id that bind() writes; a refused creation on a bound space must leave this id in
// place.
constexpr const char* kAccount = "01J0ACCT00000000000000000A";

// The session side of every space: records each request it takes ("PairStart", "AdminDevice {target}
// {action}", "RosterRefresh", "ServerChanged") and then answers, drops or keeps it as `mode` says.
class SessionDouble {
 public:
  // Keep holds the request with its reply sender, so the command runs into its deadline. Drop
  // destroys the sender, which ends the wait early. Answer replies at once.
  enum class Mode { Keep, Drop, Answer };

  // Atomic because the test thread sets it while a space's task reads it without mutex_. It is
  // looked at before a receive starts, so a task already waiting on its channel still takes one
  // request after the flag goes false.
  std::atomic<bool> receiving{true};  // false: requests stay queued in the channel

  // Applies to requests taken from now on; those already held are untouched. Leaving out the
  // refusal clears an earlier one, so the next answers are successes again.
  void script(Mode mode, std::optional<std::string> refusal = std::nullopt) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    refusal_ = std::move(refusal);
  }

  // The request is recorded before the mode is applied, so seen() also counts dropped and kept
  // requests.
  void take(SessionRequest request) {
    std::lock_guard lock(mutex_);
    seen_.push_back(describe(request));
    // ServerChanged carries no reply, so it is recorded and let go in each mode. Under Drop the
    // request dies on return, and its reply sender with it.
    if (std::holds_alternative<SessionRequest::ServerChanged>(request.kind) || mode_ == Mode::Drop) return;
    // Moving the request into held_ keeps its sender alive, so the command sees neither an answer
    // nor a closed reply.
    if (mode_ == Mode::Keep) return held_.push_back(std::move(request));
    answer(request, refusal_);
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The kept requests, taken out (their reply senders with them).
  std::vector<SessionRequest> take_held() {
    // Swaps in an empty list under the lock, so a kept request is handed out once and a later call
    // returns just what was taken since.
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
  }

  // Answers a request: the code or success, or the refusal. False when nobody waits any more.
  static bool answer(SessionRequest& request, const std::optional<std::string>& refusal) {
    // Without a refusal this is the default DoneAnswer, which stands for success.
    auto done = [&] { return refusal ? DoneAnswer{RequestFailed{*refusal}} : DoneAnswer{}; };
    // The sender is used up by sending, hence the moves. The result of send() tells whether the
    // command was still waiting, and the tests use that to prove a deadline has passed.
    if (auto* pair = std::get_if<SessionRequest::PairStart>(&request.kind))
      return std::move(pair->reply).send(refusal ? PairCodeAnswer{RequestFailed{*refusal}}
                                                 : PairCodeAnswer{std::string("000000042-ABCD-EFGH")});
    if (auto* admin = std::get_if<SessionRequest::AdminDevice>(&request.kind)) return std::move(admin->reply).send(done());
    if (auto* roster = std::get_if<SessionRequest::RosterRefresh>(&request.kind))
      return std::move(roster->reply).send(done());
    // ServerChanged lands here: it has no sender, so nobody could be waiting.
    return false;
  }

 private:
  // Runs before the request is moved or dropped. The action is written as its enum number: the
  // tests expect 0 for Remove and 1 for GrantAdmin.
  static std::string describe(const SessionRequest& request) {
    if (std::holds_alternative<SessionRequest::ServerChanged>(request.kind)) return "ServerChanged";
    if (std::holds_alternative<SessionRequest::PairStart>(request.kind)) return "PairStart";
    if (std::holds_alternative<SessionRequest::RosterRefresh>(request.kind)) return "RosterRefresh";
    const auto& admin = std::get<SessionRequest::AdminDevice>(request.kind);
    return fmt::format("AdminDevice {} {}", admin.target, static_cast<int>(admin.action));
  }

  // One double serves the tasks of all spaces in a test, while the test thread scripts and reads
  // it, so the fields below are touched under this lock.
  std::mutex mutex_;
  Mode mode_ = Mode::Keep;               // guarded by mutex_
  std::optional<std::string> refusal_;   // guarded by mutex_
  std::vector<std::string> seen_;        // guarded by mutex_
  std::vector<SessionRequest> held_;     // guarded by mutex_
};

// Takes nothing while `receiving` is false, which lets the channel fill up. The flag wakes nobody,
// so it is polled at 5 ms.
rt::Awaitable<std::optional<SessionRequest>> next_request(SessionDouble& session, sync::SessionRequestReceiver& rx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!session.receiving) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // An empty result means the channel has ended; run_double then finishes.
  co_return co_await rx.recv();
}

// The sync task of every space: the double's loop until the stop signal.
rt::Awaitable<std::optional<std::string>> run_double(std::shared_ptr<SessionDouble> session,
                                                     sync::supervisor::SyncTaskInputs in) {
  using namespace asio::experimental::awaitable_operators;
  // Requests are handled one after another in channel order, so for a single space seen() shows
  // the order in which they were accepted.
  for (;;) {
    // Whichever side finishes first cancels the other. Index 0 holds the request and index 1 the
    // stop signal, so a stop also ends a task that is still polling `receiving`.
    auto next = co_await (next_request(*session, in.requests) || in.stop.wait_for([](bool stop) { return stop; }));
    if (next.index() == 1) co_return std::nullopt;
    std::optional<SessionRequest> request = std::move(std::get<0>(next));
    if (!request) co_return std::nullopt;
    session->take(std::move(*request));
  }
}

using qv::test::eventually;

// Runs the commands over spaces whose sync task is run_double. Tests script `session`, send
// commands through the dispatcher, and read the effect from the answer, the space's database and
// the requests seen.
class SyncCommandTest : public ::testing::Test {
 protected:
  // The protector, the timings and the supervisor must be in place before "main" starts, since
  // starting a space hands it to the supervisor with its sync task.
  SyncCommandTest() : h(command_table()) {
    platform::set_protector(platform::fake_protector());
    // A short reply limit, so that the Keep cases end in 300 ms each.
    timings({.session_reply = 300ms});
    // The lambda copies the shared pointer, so a task keeps the double alive by itself.
    auto sup = sync::supervisor::Supervisor::create(
        h.runtime, 16, nullptr, [s = session](sync::supervisor::SyncTaskInputs in) { return run_double(s, std::move(in)); });
    h.app.spaces = std::make_shared<app::AppSpaces>(sup, h.dir.file(".boot"), std::nullopt);
    main = start("main");
  }
  // The tasks are stopped while the runtime and the supervisor still exist, as members are
  // destroyed after this body. The timings are process-wide, so the defaults go back for the next
  // test.
  ~SyncCommandTest() override {
    app::stop_sync_tasks(h.runtime, sup().running_spaces());
    set_sync_command_timings_for_tests({});
  }

  // Replaces the whole set: a field left out returns to its default and does not keep its former
  // value.
  static void timings(SyncCommandTimings t) { set_sync_command_timings_for_tests(t); }
  sync::supervisor::Supervisor& sup() { return *h.app.spaces->sup; }

  // Starting the same id again opens the same file, so the metadata outlives the runtime; the
  // reset test depends on that. With a veto text the commands refuse the space with that text.
  RuntimeRef start(const std::string& id, std::optional<std::string> veto = std::nullopt) {
    Conn conn = db::open(h.dir.file(id + ".sqlite3"));
    clock::Clock clock = clock::Clock::load(conn);
    // The receiving end dies with this function, so nothing reads the space's events.
    auto [events, receiver] = rt::unbounded_channel<sync::SyncEvent>();
    return sup().activate(sync::supervisor::RuntimeSpec{.id = id,
                                                        .db_path = h.dir.file(id + ".sqlite3"),
                                                        .boot_dir = h.dir.file(".boot"),
                                                        .veto = std::move(veto),
                                                        .events = events},
                          std::move(conn), std::move(clock));
  }

  // Writes an account straight into the space's database, without a relay. The default address
  // serves as a marker: a test that still reads it afterwards knows that no command stored
  // another.
  static void bind(const RuntimeRef& space, const std::string& url = "ws://old.example") {
    auto db = space->db;
    auto conn = db->lock();
    transport::store_account(*conn, kAccount, transport::Key32{1}, transport::Key32{2}, url, true);
  }
  // The database lock is released on return, so a command running beside the test is held up just
  // for the read.
  static std::optional<std::string> meta(const RuntimeRef& space, const std::string& key) {
    auto db = space->db;
    auto conn = db->lock();
    return transport::meta_get(*conn, key);
  }
  static std::optional<transport::SyncIdentity> identity(const RuntimeRef& space) {
    auto db = space->db;
    auto conn = db->lock();
    return transport::load_identity(*conn);
  }
  // The lock lasts for this one statement. Commands read the reason at their checks, so the moment
  // it is set decides which check refuses.
  static void set_restart(const RuntimeRef& space, const std::string& reason) { *space->restart->lock() = reason; }

  // A call handed to the dispatcher; its answer is read later with answer().
  std::shared_ptr<RecordingReply> send(const std::string& name, const json& args) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_TRUE(h.dispatcher.invoke(platform::PageCall{"notebook", name, args.dump()}, reply)) << name;
    return reply;
  }
  static Outcome answer(const std::shared_ptr<RecordingReply>& reply) { return test::CommandHarness::finish(true, reply); }
  // Blocks the test thread until the answer is in; use send() where something must happen while
  // the command waits.
  Outcome call(const std::string& name, const json& args) { return answer(send(name, args)); }

  // The lock is granted by a coroutine on the runtime, and get() blocks the test thread until
  // then. The returned guard holds the lock until it is unlocked or destroyed.
  rt::AsyncMutex::Guard hold_lifecycle() {
    return asio::co_spawn(h.runtime.executor(), h.app.spaces->lifecycle.lock(), asio::use_future).get();
  }
  // Once n commands are counted as waiting, they have passed the checks made before the lock, and
  // a test can change the state between the two checks. The assertion leaves this helper alone;
  // the calling test carries on after a failure.
  void wait_lifecycle_waiters(size_t n) {
    ASSERT_TRUE(eventually([&] { return h.app.spaces->lifecycle.waiting() == n; })) << "waiters: " << n;
  }

  // Members are destroyed in reverse order, so the `main` handle is given up before the harness
  // that owns the runtime and the supervisor.
  test::CommandHarness h;
  std::shared_ptr<SessionDouble> session = std::make_shared<SessionDouble>();
  RuntimeRef main;
};

// Well-formed arguments for each of the five commands, so that a refusal in a test comes from the
// state of the space and not from parsing.
json space_args(const std::string& name, const std::string& space) {
  if (name == "sync_device_admin") return {{"spaceId", space}, {"deviceId", "01J0DEV0000000000000000000"}, {"action", "Remove"}};
  if (name == "sync_set_server" || name == "sync_create_account")
    return {{"spaceId", space}, {"serverUrl", "ws://127.0.0.1:1"}};
  return {{"spaceId", space}};
}

const std::vector<std::string> kAllFive = {"sync_pair_start", "sync_device_admin", "sync_roster_refresh",
                                           "sync_set_server", "sync_create_account"};

// Each of the three commands that wait for a reply is run through success, refusal, dropped sender
// and deadline, since the text shown for each end differs by command.
TEST_F(SyncCommandTest, EachEndOfARequestReachesThePageWithItsCommandsText) {
  using Mode = SessionDouble::Mode;
  struct Case {
    std::string command;
    Mode mode;
    std::optional<std::string> refusal;
    bool ok;
    // On success this is JSON text: a pairing code keeps its quotes, and a command without a value
    // gives null. A refusal is plain text.
    std::string text;
  };
  const std::vector<Case> cases = {
      {"sync_pair_start", Mode::Answer, {}, true, "\"000000042-ABCD-EFGH\""},
      {"sync_pair_start", Mode::Answer, "已有配对在进行中", false, "已有配对在进行中"},
      {"sync_pair_start", Mode::Drop, {}, false, "配对请求被放弃(连接中断?)"},
      {"sync_pair_start", Mode::Keep, {}, false, "发起配对超时(网络不通?)"},
      {"sync_device_admin", Mode::Answer, {}, true, "null"},
      {"sync_device_admin", Mode::Answer, "设备编号形态不合法", false, "设备编号形态不合法"},
      {"sync_device_admin", Mode::Drop, {}, false, "连接断开,未能确认是否已生效"},
      {"sync_device_admin", Mode::Keep, {}, false, "服务器未在预期时间内回执,请稍后重试"},
      {"sync_roster_refresh", Mode::Answer, {}, true, "null"},
      {"sync_roster_refresh", Mode::Answer, "尚未确认服务器支持,暂不可用", false, "尚未确认服务器支持,暂不可用"},
      {"sync_roster_refresh", Mode::Drop, {}, false, "连接断开,未能取得设备名单"},
      {"sync_roster_refresh", Mode::Keep, {}, false, "获取设备名单超时,请重试"},
  };
  for (const Case& c : cases) {
    session->script(c.mode, c.refusal);
    Outcome out = call(c.command, space_args(c.command, "main"));
    EXPECT_EQ(out.ok, c.ok) << c.command << " " << c.text;
    EXPECT_EQ(out.text, c.text) << c.command;
    // After the deadline the command's end is gone: a late answer reaches nobody.
    for (SessionRequest& late : session->take_held()) EXPECT_FALSE(SessionDouble::answer(late, std::nullopt)) << c.command;
  }
  // The four pairing cases fill indexes 0 to 3, so index 4 is the first device administration
  // request.
  EXPECT_EQ(session->seen()[4], "AdminDevice 01J0DEV0000000000000000000 0");
  // The device id and action travel exactly as the page gave them; the session judges their form.
  session->script(Mode::Answer);
  EXPECT_EQ(call("sync_device_admin", {{"spaceId", "main"}, {"deviceId", " not-an-id "}, {"action", "GrantAdmin"}}).text,
            "null");
  // The id keeps its own blanks, which gives two spaces on either side: one from the id and one
  // from the record's format.
  EXPECT_EQ(session->seen().back(), "AdminDevice  not-an-id  1");
  // An unknown action fails while the arguments are read, so the text names the argument and lists
  // the accepted variants.
  EXPECT_EQ(call("sync_device_admin", {{"spaceId", "main"}, {"deviceId", "x"}, {"action", "Promote"}}).text,
            "invalid args `action` for command `sync_device_admin`: unknown variant `Promote`, expected one of "
            "`Remove`, `GrantAdmin`, `RevokeAdmin`");
}

TEST_F(SyncCommandTest, UnknownVetoedAndRestartingSpacesAreRefusedBeforeAnyLockOrRequest) {
  for (const std::string& name : kAllFive) EXPECT_EQ(call(name, space_args(name, "nope")).text, "未知空间:nope") << name;

  // The lifecycle lock is held throughout: an answer proves the refusal came before the lock.
  RuntimeRef vetoed = start("vetoed", "本空间同步已关闭(测试)");
  // A command that asked for the lock before checking the space would be left waiting here,
  // because the test unlocks it after the last call.
  rt::AsyncMutex::Guard lifecycle = hold_lifecycle();
  for (const std::string& name : kAllFive)
    EXPECT_EQ(call(name, space_args(name, "vetoed")).text, "本空间同步已关闭(测试)") << name;
  // The space is still running, so this refusal comes from the restart reason alone.
  set_restart(main, "快照已导入");
  for (const std::string& name : kAllFive)
    EXPECT_EQ(call(name, space_args(name, "main")).text, "此空间的初始同步已完成,但需要重启澄屿完成装配:快照已导入") << name;
  lifecycle.unlock();
  // Covers all the calls above: no request reached a session, and the transition flag is not left
  // raised.
  EXPECT_EQ(session->seen(), std::vector<std::string>{});
  EXPECT_FALSE(sup().config_transition());
}

// The reason is checked twice, before and after the lock is taken, with different wording. This
// test reaches the second check by setting the reason while the commands are queued.
TEST_F(SyncCommandTest, ARestartReasonSetWhileWaitingForTheLifecycleLockHasItsOwnText) {
  bind(main);
  rt::AsyncMutex::Guard lifecycle = hold_lifecycle();
  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (const char* name : {"sync_pair_start", "sync_set_server", "sync_create_account"})
    replies.push_back(send(name, space_args(name, "main")));
  // Must come before set_restart: a command not yet queued would meet the reason at its first
  // check and answer with the other text.
  wait_lifecycle_waiters(3);
  set_restart(main, "快照已导入");
  lifecycle.unlock();
  for (const auto& reply : replies) EXPECT_EQ(answer(reply).text, "此空间需要重启澄屿完成初始同步装配:快照已导入");
  // The address is unchanged, so the server change repeats its check before it stores anything.
  EXPECT_EQ(meta(main, "server_url"), "ws://old.example");
  EXPECT_EQ(session->seen(), std::vector<std::string>{});
  EXPECT_FALSE(sup().config_transition());
}

// The lock is held as a reset would hold it, and the runtime is replaced under the same id while
// three commands wait. They must answer for the runtime they were called on.
TEST_F(SyncCommandTest, CommandsQueuedBehindAResetHoldNoLeaseAndFindTheirRuntimeGone) {
  bind(main);
  // The count before the commands are sent. An equal count while they are queued shows that they
  // hold no counted handle to the runtime.
  const size_t holders = main.holders();
  rt::AsyncMutex::Guard lifecycle = hold_lifecycle();  // the reset's hold
  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (const char* name : {"sync_pair_start", "sync_set_server", "sync_create_account"})
    replies.push_back(send(name, space_args(name, "main")));
  wait_lifecycle_waiters(3);
  EXPECT_EQ(main.holders(), holders);  // a reset waiting to be the only holder is not held up

  // The reset: the runtime taken over and ended, the space started anew.
  sync::supervisor::ResetTakeover takeover = sup().begin_reset("main");
  ASSERT_TRUE(takeover.runtime);
  // The old task ends before the handles are given up and the space is started again.
  app::stop_sync_tasks(h.runtime, {*takeover.runtime});
  // The takeover's handle and the fixture's own are both dropped here, so that the old runtime can
  // go away before end_reset.
  takeover.runtime.reset();
  main = RuntimeRef();
  // The generation that begin_reset gave out is handed back to close that same reset.
  sup().end_reset("main", takeover.generation);
  main = start("main");
  // Unlocked after the new runtime is up, so the queued commands could find one under their id;
  // the answers below show that they do not take it.
  lifecycle.unlock();

  for (const auto& reply : replies) EXPECT_EQ(answer(reply).text, "同步任务未运行");
  EXPECT_EQ(meta(main, "server_url"), "ws://old.example");  // the new runtime was not used in its place
  EXPECT_EQ(session->seen(), std::vector<std::string>{});
  EXPECT_FALSE(sup().config_transition());
}

TEST_F(SyncCommandTest, WithTheSyncTaskGoneEveryRequestAnswersSyncTaskNotRunning) {
  bind(main);
  // The stop signal ends run_double, and the request receiver goes with the task. Later sends then
  // fail at once and do not wait for the reply limit.
  main->stop.send(true);
  app::stop_sync_tasks(h.runtime, {main});
  for (const char* name : {"sync_pair_start", "sync_device_admin", "sync_roster_refresh", "sync_set_server"})
    EXPECT_EQ(call(name, space_args(name, "main")).text, "同步任务未运行") << name;
  EXPECT_EQ(meta(main, "server_url"), "ws://127.0.0.1:1");  // stored before the send failed
  // The lifecycle lock came back on that path too.
  EXPECT_EQ(call("sync_set_server", {{"spaceId", "main"}, {"serverUrl", "ws://127.0.0.1:2"}}).text, "同步任务未运行");
}

TEST_F(SyncCommandTest, APairingStartHoldsTheLifecycleLockWhileAdministrationRunsBeside) {
  // Long enough for the pairing to stay open through the steps below, including the 100 ms wait.
  timings({.session_reply = 5s});
  bind(main);
  auto pairing = send("sync_pair_start", {{"spaceId", "main"}});
  // Once the session has the request, the pairing holds the lifecycle lock. Sending the server
  // change earlier could let it take the lock first.
  ASSERT_TRUE(eventually([&] { return session->seen() == std::vector<std::string>{"PairStart"}; }));
  auto server = send("sync_set_server", {{"spaceId", "main"}, {"serverUrl", "ws://new.example"}});
  // Changes what happens to later requests; the pairing taken under Keep stays held.
  session->script(SessionDouble::Mode::Answer);
  EXPECT_EQ(call("sync_roster_refresh", {{"spaceId", "main"}}).text, "null");  // no lifecycle lock
  // No answer within 100 ms, together with the old address below, shows that the change is still
  // waiting and has stored nothing.
  EXPECT_FALSE(server->wait(100ms)) << "the server change overtook the pairing start";
  EXPECT_EQ(meta(main, "server_url"), "ws://old.example");

  std::vector<SessionRequest> held = session->take_held();
  ASSERT_EQ(held.size(), 1u);
  // The reply ends the pairing command, which releases the lock and lets the server change
  // through.
  ASSERT_TRUE(SessionDouble::answer(held[0], std::nullopt));
  EXPECT_EQ(answer(pairing).text, "\"000000042-ABCD-EFGH\"");
  EXPECT_EQ(answer(server).text, "null");
  // ServerChanged has no reply, so the command can answer before the session has taken it; hence
  // the polling.
  EXPECT_TRUE(eventually([&] {
    return session->seen() == std::vector<std::string>{"PairStart", "RosterRefresh", "ServerChanged"};
  }));
}

// Eight requests fill the channel of "queue" and a ninth waits for room. With a limit of 400 ms it
// is still unanswered at 700 ms and is answered after 800 ms, which works only if its deadline
// starts at acceptance.
TEST_F(SyncCommandTest, AFullChannelMakesTheSenderWaitAndItsDeadlineStartsWhenAccepted) {
  // The waits below are fractions of the reply limit, which the machine's own delays must stay under
  // between the ninth's acceptance and its answer.
  const std::chrono::milliseconds limit = qv::test::scaled(400ms);
  timings({.session_reply = limit});
  // Set before the space starts, so its task never reaches a receive. Otherwise it could take one
  // request and leave room for the ninth.
  session->receiving = false;
  start("queue");  // its session takes nothing yet (main's may already wait on its channel)
  std::vector<std::shared_ptr<RecordingReply>> queued;
  for (int i = 0; i < 8; ++i) queued.push_back(send("sync_device_admin", space_args("sync_device_admin", "queue")));
  // The eight must be accepted before the ninth is sent, or the ninth could take one of their
  // places.
  std::this_thread::sleep_for(100ms);  // the eight are in the channel
  const auto ninth_sent = Clock::now();
  auto ninth = send("sync_roster_refresh", {{"spaceId", "queue"}});

  // These are in the channel, so their deadlines run although no session has taken them.
  for (const auto& reply : queued) EXPECT_EQ(answer(reply).text, "服务器未在预期时间内回执,请稍后重试");
  // 7/4 of the limit is 700 ms for 400: well past the point where a deadline counted from the call
  // would have answered.
  std::this_thread::sleep_until(ninth_sent + limit * 7 / 4);
  EXPECT_TRUE(ninth->answers().empty()) << "the ninth's deadline ran while it waited for room";

  session->receiving = true;  // the first taken request makes room for the ninth
  ASSERT_TRUE(eventually([&] { return session->seen().size() == 9; }));
  // Adds 3/8 of the limit, 150 ms for 400. Together with the 7/4 that makes 17/8, just over twice
  // the limit since the call, yet well inside the ninth's own wait.
  std::this_thread::sleep_for(limit * 3 / 8);
  ASSERT_GT(Clock::now() - ninth_sent, 2 * limit);  // twice the limit since the call began
  std::vector<SessionRequest> held = session->take_held();
  // The eight requests whose commands have timed out were still in the channel and are taken too,
  // so the ninth is the last of nine.
  ASSERT_EQ(held.size(), 9u);
  EXPECT_EQ(session->seen().back(), "RosterRefresh");
  EXPECT_TRUE(SessionDouble::answer(held.back(), std::nullopt));
  EXPECT_EQ(answer(ninth).text, "null");
}

TEST_F(SyncCommandTest, SetServerChecksTheAddressStoresItTrimmedAndTellsTheSession) {
  struct Case {
    std::string address;
    std::optional<std::string> stored;  // absent: refused with the scheme text
  };
  const std::vector<Case> cases = {
      {"ws://", {}},                                  // only "ws:" is left once the "/" go
      {"WS://relay.example/ws", {}},                  // the scheme is compared case for case
      {"http://relay.example", {}},
      {"  wss://relay.example/ws/  ", "wss://relay.example/ws"},
      {"ws://127.0.0.1:9000//", "ws://127.0.0.1:9000"},  // no "/ws" of its own: the dial adds it
  };
  bind(main);
  // Counts the accepted addresses, each of which must bring exactly one ServerChanged.
  size_t told = 0;
  for (const Case& c : cases) {
    // Read anew for each case, because an accepted address becomes the value that the next refusal
    // must leave alone.
    const std::string before = *meta(main, "server_url");
    Outcome out = call("sync_set_server", {{"spaceId", "main"}, {"serverUrl", c.address}});
    if (c.stored) {
      EXPECT_EQ(out.text, "null") << c.address;
      EXPECT_EQ(meta(main, "server_url"), *c.stored);
      ++told;
    } else {
      EXPECT_EQ(out.text, transport::kBadSchemeText) << c.address;
      EXPECT_EQ(meta(main, "server_url"), before);
    }
    // After a refusal the count must not have grown. A stray notice that arrives later would spoil
    // the exact count of a following check.
    EXPECT_TRUE(eventually([&] { return session->seen().size() == told; })) << c.address;
  }

  start("loose");  // joined no account
  EXPECT_EQ(call("sync_set_server", {{"spaceId", "loose"}, {"serverUrl", "ws://relay.example"}}).text,
            "尚未加入账户(先创建账户或用配对码加入)");
  EXPECT_EQ(meta(sup().runtime("loose"), "server_url"), std::nullopt);
  // Nothing signals that a notice will not come, so one is given 50 ms to show up before the count
  // is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(session->seen().size(), told);
}

// ---- account creation against the test relay ----------------------------------------------------

class CreateAccountTest : public SyncCommandTest {
 protected:
  // Replaces the timings set by the base constructor. The second account limit bounds the wait for
  // a server frame; two tests shorten it to reach the timeout.
  CreateAccountTest() { timings({.session_reply = 300ms, .account = {2s, 2s}}); }
  // Time and randomness sources are process-wide, so they are reset here however the test ended.
  // This runs before the base destructor stops the tasks.
  ~CreateAccountTest() override {
    wallclock::set_source_for_tests({});
    random::set_source_for_tests({});
  }
  Outcome create(const std::string& space, const std::string& url) {
    return call("sync_create_account", {{"spaceId", space}, {"serverUrl", url}});
  }
  // Asks the relay each time, so a count is current at the call and must be read again after a
  // change.
  json accounts() { return relay.state()["accounts"]; }

  qv::test::RelayProcess relay;
};

TEST_F(CreateAccountTest, RegistersTheSpaceAsFirstDeviceAndAnswersAKeyThatDecodesBack) {
  const std::string typed = "  " + relay.url() + "/ ";  // dialled normalized, stored as typed
  Outcome out = create("main", typed);
  ASSERT_TRUE(out.ok) << out.text;
  const std::string code = json::parse(out.text);
  // Thirteen groups of four symbols with twelve hyphens between them: 52 + 12 = 64.
  ASSERT_EQ(code.size(), 64u);
  for (size_t i = 0; i < code.size(); ++i) {
    // With groups of four, the hyphens fall on indexes 4, 9 and so on up to 59.
    if (i % 5 == 4) EXPECT_EQ(code[i], '-') << i;
    else EXPECT_NE(sync::crypto::kCrockfordAlphabet.find(code[i]), std::string_view::npos) << i;
  }

  std::optional<transport::SyncIdentity> bound = identity(main);
  ASSERT_TRUE(bound);
  EXPECT_EQ(sync::crypto::decode_recovery_code(code), bound->k_acc);
  EXPECT_EQ(bound->server_url, typed);
  EXPECT_TRUE(ulid::is_strict(bound->account_id)) << bound->account_id;
  ASSERT_EQ(accounts().size(), 1u);
  // The founding device is the account's sole device and is an admin, so it can administer those
  // that join later.
  EXPECT_EQ(accounts()[bound->account_id]["devices"],
            json::array({json{{"device", bound->device_id}, {"admin", true}}}));
  EXPECT_TRUE(meta(main, "bootstrapped_at"));
  EXPECT_EQ(meta(main, "epoch"), "2");
  // The keys are stored protected: neither key's plain hex is in the table.
  for (const char* key : {"k_acc", "device_key"}) {
    const std::string stored = *meta(main, key);
    EXPECT_EQ(stored.find(util::hex_lower(bound->k_acc)), std::string::npos) << key;
    EXPECT_EQ(stored.find(util::hex_lower(bound->device_key)), std::string::npos) << key;
  }
  EXPECT_TRUE(eventually([&] { return session->seen() == std::vector<std::string>{"ServerChanged"}; }));
  EXPECT_FALSE(sup().config_transition());

  // A second space founds an account of its own, with new ids and keys.
  RuntimeRef other = start("other");
  Outcome again = create("other", relay.url());
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_NE(again.text, out.text);
  EXPECT_NE(identity(other)->account_id, bound->account_id);
  EXPECT_EQ(accounts().size(), 2u);
}

// Registration is the relay owner's: closed, or past its account limit, the device shows the
// account-creation refusal; past an address's creations an hour, the server's "busy".
TEST_F(CreateAccountTest, AClosedRegistrationAndABusyAddressShowTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string first;  // a space that creates its account first, if any
    std::string text;   // what the main space's creation shows
  };
  const std::vector<Case> cases = {
      {{"--max-accounts", "1"}, "family", std::string(app::kRegisterAuthFailedText)},
      {{"--close-registration"}, "", std::string(app::kRegisterAuthFailedText)},
      {{"--accounts-per-address", "1"}, "neighbour", "服务器繁忙,稍后再试"},
  };
  for (const Case& c : cases) {
    // A relay of its own for each case, since the limits are start arguments; the fixture's relay
    // is not used here.
    qv::test::RelayProcess owned({.args = c.args});
    // Where the limit is one, another space uses it up first. It has to be a different space,
    // because a bound space cannot create again.
    if (!c.first.empty()) {
      start(c.first);
      ASSERT_TRUE(create(c.first, owned.url()).ok) << c.args[0];
    }
    const Outcome out = create("main", owned.url());
    EXPECT_FALSE(out.ok) << c.args[0];
    EXPECT_EQ(out.text, c.text) << c.args[0];
    // Also needed by the next case: were "main" bound here, it would be refused for that reason
    // and not by the relay.
    EXPECT_FALSE(identity(main)) << c.args[0];
    EXPECT_EQ(owned.state()["accounts"].size(), c.first.empty() ? 0u : 1u) << c.args[0];
  }
}

TEST_F(CreateAccountTest, FramesBeforeTheAnswerAreDroppedEachRestartingTheWait) {
  // The second limit is 400 ms and the answer comes after about 600 ms of pongs and pauses, so one
  // limit over the whole wait would fail this creation.
  timings({.session_reply = 400ms, .account = {2s, 400ms}});
  // 600 ms in all, but never more than 100 ms without a frame (far under the limit: a busy machine
  // delays a frame by more than a little).
  const json pong = {{"server", "Pong"}}, pause = {{"pause_ms", 100}};
  relay.fault({{"before_first_answer", json::array({pong, pause, pong, pause, pong, pause, pong, pause, pong, pause,
                                                    pong, pause})}});
  Outcome out = create("main", relay.url());
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(accounts().size(), 1u);

  // "main" is bound by now, so the silent case needs a space that has no account.
  RuntimeRef other = start("other");
  // The earlier pongs are cleared, so no frame restarts the wait and the limit runs out.
  relay.fault({{"clear", true}, {"withhold_first_answer", true}});
  EXPECT_EQ(create("other", relay.url()).text, transport::kReplyTimeoutText);
  EXPECT_FALSE(identity(other));
  EXPECT_FALSE(sup().config_transition());
}

// The cases run in order on one relay, and faults, sources and seeded accounts stay in force until
// a later arrange step changes them. Reordering them can change which refusal a case meets.
TEST_F(CreateAccountTest, EveryRefusalStoresNothingAndLowersTheFlag) {
  // The relay is later seeded with this id under another account, so that registering "main"
  // collides with it.
  const std::string device = *meta(main, "device_id");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string space;
    std::string url;  // empty: the relay's
    std::string text;
  };
  const uint64_t fixed_ms = 1'765'000'000'000;
  const std::vector<Case> cases = {
      {"bad scheme", [] {}, "main", "http://127.0.0.1:1", std::string(transport::kBadSchemeText)},
      {"audit",
       [&] {
         RuntimeRef dirty = start("dirty");
         auto db = dirty->db;
         // A profile row without an operation behind it, which the audit of the space must refuse
         // before an account is founded.
         exec(*db->lock(), "INSERT INTO space_profile (key, name) VALUES ('profile', '无源')");
       },
       "dirty", "",
       fmt::format(fmt::runtime(kCreateAuditRefusal),
                   "space 语义审计(本库):space_profile 有行但无任何 space op 背书(行在无 op),整体回滚")},
      {"device id taken", [&] { qv::test::seed_account(relay, {qv::test::make_device("01J0OTHER00000000000000000", device)}); },
       "main", "", fmt::format(fmt::runtime(app::kDeviceIdTakenText), device)},
      {"signature over another nonce",
       [&] {
         // The device answers this made-up challenge first, so its signature does not match the
         // nonce that the relay itself issued.
         const json fake = {{"server", {{"Challenge", {{"nonce", "00ff"}}}}}};
         relay.fault({{"clear", true}, {"before_challenge", json::array({fake})}});
       },
       "main", "", std::string(app::kRegisterAuthFailedText)},
      {"account id taken",
       [&] {
         relay.fault({{"clear", true}});
         // The source counts nanoseconds and the id's time part milliseconds, hence the factor of
         // 1'000'000. The product, about 1.8e18, still fits in int64_t.
         wallclock::set_source_for_tests([&] { return int64_t(fixed_ms) * 1'000'000; });
         random::set_source_for_tests([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0x11); });
         // With the clock fixed and the random bytes all 0x11, the next account id is known in
         // advance. These ten bytes are its random part, so the id seeded below is the one the
         // command will generate.
         const uint8_t bits[10] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
         qv::test::seed_account(relay, {qv::test::make_device(ulid::encode(fixed_ms, bits), "01J0FIRST00000000000000000")});
       },
       "main", "", std::string(app::kAccountIdTakenText)},
      {"server silent",
       [&] {
         // Real time and randomness return before the next creation, which must not reuse the
         // account id seeded above.
         wallclock::set_source_for_tests({});
         random::set_source_for_tests({});
         // Only the wait for a frame is shortened, because the relay is reached but sends no
         // challenge.
         timings({.session_reply = 300ms, .account = {2s, 300ms}});
         relay.fault({{"withhold_challenge", true}});
       },
       "main", "", std::string(transport::kReplyTimeoutText)},
      {"already bound",
       [&] {
         relay.fault({{"clear", true}});
         // Has to be the last case: "main" stays bound afterwards, and the earlier cases need it
         // unbound.
         bind(main);
       },
       "main", "", std::string(transport::kAlreadyBoundText)},
  };
  for (const Case& c : cases) {
    c.arrange();
    // Counted after the arrange step, because some of those steps seed accounts themselves.
    const size_t accounts_before = accounts().size();
    Outcome out = create(c.space, c.url.empty() ? relay.url() : c.url);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
    // The bound space has an identity from before; it is compared with kAccount after the loop.
    if (c.name != "already bound") {
      EXPECT_FALSE(identity(sup().runtime(c.space))) << c.name;
    }
    EXPECT_EQ(accounts().size(), accounts_before) << c.name;
    EXPECT_FALSE(sup().config_transition()) << c.name;
  }
  EXPECT_EQ(identity(main)->account_id, kAccount);  // the bound space kept its own binding
  // Sessions are told of a new account after it is stored, so refused creations must leave this
  // list empty.
  EXPECT_EQ(session->seen(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::commands
