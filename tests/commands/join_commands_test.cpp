// The two joins through the program's table, over a real data directory and qv_relay on 127.0.0.1:
// the opener is a logged-in test device whose pairing the test plays (pairing_fixture.h); the
// staging sync task of "join_space" is a scripted body that reports, refuses, hangs or ends as a
// case needs, so every end of the join can be produced on purpose.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../sync/pair/pairing_fixture.h"
#include "app/join_space.h"
#include "base/db.h"
#include "base/platform/protect.h"
#include "base/rt/async_mutex.h"
#include "base/sql.h"
#include "commands/sync_commands.h"
#include "commands/table.h"
#include "harness.h"
#include "oplog/clock.h"
#include "spaces/spaces.h"
#include "sync/session/ctx_boot.h"
#include "syncconf/config.h"
#include "util/test_time.h"

namespace qv::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sync::supervisor::SyncTaskInputs;
using qv::test::OpenerSide;
using test::RecordingReply;
using Strings = std::vector<std::string>;
using qv::test::eventually;
using StagingBody = std::function<rt::Awaitable<std::optional<std::string>>(SyncTaskInputs)>;

// A refusal text that ends the join once every candidate peer has given it.
constexpr std::string_view kMismatch = "快照版本不同(对端库 v36,本机 v37):请两端升级到同一版本后重新引导";
// The answer to a cancel during booting, when pairing is over and the account may already hold the
// device; a cancel during pairing gets only the short first sentence.
constexpr std::string_view kLongCancel =
    "已取消加入空间。若配对已完成,账户侧会留下一台闲置设备注册;重复取消后加不进时,联系运营者吊销闲置设备再试";

rt::Awaitable<void> until_stopped(SyncTaskInputs& in) {
  co_await in.stop.wait_for([](bool stop) { return stop; });
}

// The timer runs on the coroutine's own executor, so the wait suspends the coroutine and does not
// block a runtime thread.
rt::Awaitable<void> nap(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void send(SyncTaskInputs& in, sync::SyncEvent::Kind kind) { in.events.send(sync::SyncEvent{std::move(kind)}); }

// Staging bodies.
StagingBody reports(std::optional<std::string> remark, std::function<void(SyncTaskInputs&)> before = {}) {
  return [remark, before](SyncTaskInputs in) -> rt::Awaitable<std::optional<std::string>> {
    send(in, sync::SyncEvent::Boot{0, 10});
    send(in, sync::SyncEvent::Boot{10, 10});
    // The hook runs before the boot report is sent, so whatever it sets up is in place when the
    // join goes on to publish.
    if (before) before(in);
    // The sender is taken out of the cell and used up by a single send, hence the move; without
    // one the body just waits for the stop.
    auto sender = sync::transport::ctx_impl::take_boot_report(in.cell);
    if (sender) std::move(*sender).send(app::StagingBootReport{remark, {}, false});
    // The task has to stay alive after its report, because a staging task that returns early
    // counts as a failed session (see ends_with_error).
    co_await until_stopped(in);
    co_return std::nullopt;
  };
}

// Refuses each snapshot as the staging session does: the toast for the page and the refusal for
// the join's waiter, one peer after the other of `peers` candidates; then waits for the stop.
StagingBody refuses(uint64_t peers, Strings texts) {
  return [peers, texts](SyncTaskInputs in) -> rt::Awaitable<std::optional<std::string>> {
    std::optional<rt::UnboundedSender<sync::transport::ctx_impl::BootRefusal>> refusals;
    // The pointer form of any_cast gives null for another type instead of throwing; in that case
    // only the toasts are sent.
    if (auto* w = std::any_cast<std::shared_ptr<sync::transport::ctx_impl::BootWaiter>>(&*in.cell->lock()))
      refusals = (*w)->refusals;
    for (size_t i = 0; i < texts.size(); ++i) {
      co_await nap(20ms);
      send(in, sync::SyncEvent::Toast{"初始同步失败:" + texts[i]});
      // Peers take turns: with two peers and four texts the refusals come from peer-0, peer-1,
      // peer-0, peer-1. The last value tells the waiter how many candidates there are.
      if (refusals) refusals->send({fmt::format("peer-{}", i % peers), texts[i], peers});
    }
    co_await until_stopped(in);
    co_return std::nullopt;
  };
}

// Never reports, so the join stays in booting. The flag tells the test that the task is running;
// it is shared because task and test each hold it.
StagingBody hangs(std::shared_ptr<std::atomic<bool>> started, bool ignore_stop) {
  return [started, ignore_stop](SyncTaskInputs in) -> rt::Awaitable<std::optional<std::string>> {
    *started = true;
    if (ignore_stop) {
      co_await nap(1h);  // only an abort ends it
    } else {
      co_await until_stopped(in);
    }
    co_return std::nullopt;
  };
}

StagingBody ends_with_error(std::optional<std::string> error) {
  return [error](SyncTaskInputs in) -> rt::Awaitable<std::optional<std::string>> {
    // The error is stored before the return, since the join reads the reason from the status; with
    // no error it falls back to its general text about an unexpected end.
    in.status->lock()->error = error;
    co_return std::nullopt;
  };
}

// The live spaces' sync task: records the requests it takes until the stop.
struct LiveTasks {
  // Needed because the body runs on runtime threads while the test reads the list from its own.
  std::mutex mutex;
  Strings seen;  // guarded by mutex
  sync::supervisor::SyncTaskBody body() {
    return [this](SyncTaskInputs in) -> rt::Awaitable<std::optional<std::string>> {
      // recv yields an empty value when there is nothing more to take, and that ends the loop and
      // the task.
      while (auto request = co_await in.requests.recv()) {
        std::lock_guard lock(mutex);
        seen.push_back(std::holds_alternative<sync::SessionRequest::ServerChanged>(request->kind) ? "ServerChanged"
                                                                                                  : "other");
      }
      co_return std::nullopt;
    };
  }
};

class JoinTest : public ::testing::Test {
 protected:
  // Unlike the dispatcher tests this uses the program's own table, so the real command bodies run.
  JoinTest() : h(command_table()) {}

  // The order counts: the key is filled before the opener is given it, the directory exists before
  // a database is opened in it, and the supervisor exists before start_live activates "main" on
  // it.
  void SetUp() override {
    platform::set_protector(platform::fake_protector());
    randombytes_buf(k_acc.data(), k_acc.size());
    fs::create_directories(data());
    make_supervisor(16);
    main = start_live("main", data() / "notebook.sqlite3");
    opener.emplace(relay, k_acc, opener_url());
    app::set_join_timings_for_tests({200ms, {}});
  }
  // The staging body, the timings and the protector are set through free functions and outlive the
  // fixture, so they are put back here or the next test would inherit them.
  void TearDown() override {
    opener.reset();
    app::set_staging_sync_body_for_tests({});
    app::set_join_timings_for_tests({});
    platform::set_protector(nullptr);
  }

  // max_live counts "main" too. A test may call this again for another limit; it then has to start
  // "main" anew, because the new supervisor knows no spaces.
  void make_supervisor(size_t max_live) {
    auto sup = sync::supervisor::Supervisor::create(h.runtime, max_live, nullptr, live.body());
    h.app.spaces = std::make_shared<app::AppSpaces>(sup, data() / ".boot", data());
    h.app.handle.shell_runtime = &h.runtime;
  }
  // Sets no veto, so the body from LiveTasks runs for the space and its requests can be observed.
  sync::supervisor::RuntimeRef start_live(const std::string& id, const fs::path& path) {
    Conn conn = db::open(path);
    clock::Clock clock = clock::Clock::load(conn);
    auto [events, receiver] = rt::unbounded_channel<sync::SyncEvent>();
    return spaces().sup->activate(
        sync::supervisor::RuntimeSpec{.id = id, .db_path = path, .boot_dir = data() / ".boot", .events = events},
        std::move(conn), std::move(clock));
  }

  fs::path data() const { return h.dir.file("data"); }
  app::AppSpaces& spaces() { return *h.app.spaces; }
  // The same relay as typed_url, but spelled differently on purpose: a stored address then shows
  // whether it came from the opener's grant or from what was typed.
  std::string opener_url() const { return fmt::format("ws://localhost:{}", relay.port()); }
  std::string typed_url() const { return fmt::format("ws://127.0.0.1:{}/", relay.port()); }

  std::shared_ptr<RecordingReply> invoke(const std::string& name, const json& args) {
    // Returns without waiting for the answer, so a test can play the opener or cancel while the
    // command runs.
    auto reply = h.reply();
    EXPECT_TRUE(h.dispatcher.invoke(platform::PageCall{"notebook", name, args.dump()}, reply));
    return reply;
  }
  std::shared_ptr<RecordingReply> start_join(const std::string& code) {
    return invoke("join_space", {{"serverUrl", typed_url()}, {"code", code}, {"attemptId", "a-1"}});
  }
  // Opens a pairing, starts the join with its code, and plays the opener to the pairing's end.
  std::shared_ptr<RecordingReply> join_paired() {
    // A missing code is reported by the check and replaced with an empty one, so the helper goes
    // on without reading an empty optional.
    auto code = opener->open();
    EXPECT_TRUE(code);
    auto reply = start_join(code.value_or(""));
    opener->run();
    return reply;
  }
  static RecordingReply::Entry answer(const std::shared_ptr<RecordingReply>& reply, std::chrono::milliseconds limit = 10s) {
    EXPECT_TRUE(reply->wait(limit)) << "no answer";
    auto answers = reply->answers();
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? RecordingReply::Entry{false, "<none>"} : answers[0];
  }
  std::string refused(const std::shared_ptr<RecordingReply>& reply) {
    auto a = answer(reply);
    EXPECT_FALSE(a.ok) << a.text;
    return a.text;
  }

  // The files of the data directory that are neither the main database nor ".boot".
  Strings staging_files() {
    // Only names beginning with ".joining-" are kept. That also catches SQLite's side files of a
    // staging database, while a published "<id>.sqlite3" does not count.
    Strings names;
    for (const auto& entry : fs::directory_iterator(data())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".joining-")) names.push_back(name);
    }
    return names;
  }
  bool reserved() { return !spaces().reserved.lock()->empty(); }
  // The cancel slot is filled for as long as an attempt lasts, including the time it waits for the
  // lifecycle lock.
  bool attempt_open() { return spaces().join_cancel.lock()->has_value(); }
  // The payloads of one page event, in emission order.
  std::vector<json> emitted(const std::string& event) {
    h.shell.drain();
    std::vector<json> out;
    // A log line reads "emit notebook <event> <json>"; the closing blank of the prefix keeps an
    // event with a longer name from matching.
    const std::string prefix = "emit notebook " + event + " ";
    for (const std::string& line : h.shell.log())
      if (line.starts_with(prefix)) out.push_back(json::parse(line.substr(prefix.size())));
    return out;
  }
  Strings phases() {
    Strings out;
    for (const json& p : emitted("join-progress")) out.push_back(p["phase"].get<std::string>());
    return out;
  }
  // Binds the database at path to the pairing's account, as a space of another device would be.
  void bind_to_pairing_account(const fs::path& path) {
    // The connection closes on return, leaving a bound database file on disk that no runtime has
    // open.
    Conn conn = db::open(path);
    clock::Clock::load(conn);
    sync::transport::Key32 seed{};
    sync::transport::store_account(conn, qv::test::kPairAccount, k_acc, seed, opener_url(), true);
  }

  test::CommandHarness h;
  LiveTasks live;
  qv::test::RelayProcess relay;
  sync::transport::Key32 k_acc{};
  // Built in SetUp, once the key is filled, and rebuilt for every test.
  std::optional<OpenerSide> opener;
  sync::supervisor::RuntimeRef main;
};

// ---- sync_pair_join -------------------------------------------------------------------------

TEST_F(JoinTest, PairJoinRedirectsEverySpaceButMainBeforeAnyOtherCheck) {
  // The address and the code are malformed as well, so getting the redirect proves that the id is
  // checked first. The match is exact: a trailing blank or capitals are not "main".
  for (const char* id : {"main ", "MAIN", "01J0SPACE0000000000000000A", ""}) {
    auto reply = invoke("sync_pair_join", {{"spaceId", id}, {"serverUrl", "nonsense"}, {"code", "x"}});
    EXPECT_EQ(refused(reply), kPairJoinRedirect) << '"' << id << '"';
  }
}

TEST_F(JoinTest, PairJoinOfABoundMainAnswersWithoutConnecting) {
  {
    // The inner block gives the database lock back before the command is invoked, which has to
    // read the identity itself.
    auto conn = main->db->lock();
    sync::transport::Key32 seed{};
    sync::transport::store_account(*conn, qv::test::device(900), k_acc, seed, opener_url(), true);
  }
  // Port 1 on loopback: any dial would fail with the connection's own text.
  auto reply = invoke("sync_pair_join", {{"spaceId", "main"}, {"serverUrl", "ws://127.0.0.1:1"},
                                         {"code", "123456789-ABCD-EFGH"}});
  EXPECT_EQ(refused(reply), "本机已加入账户");
}

TEST_F(JoinTest, PairJoinStoresTheGrantAndWakesTheSession) {
  auto code = opener->open();
  ASSERT_TRUE(code);
  auto reply = invoke("sync_pair_join", {{"spaceId", "main"}, {"serverUrl", typed_url()}, {"code", *code}});
  // The opener is played on the test's thread while the join runs on the runtime, so the command
  // must already have been started.
  opener->run();
  auto a = answer(reply);
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  auto id = sync::transport::load_identity(*main->db->lock());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->account_id, qv::test::kPairAccount);
  EXPECT_EQ(id->server_url, opener_url());  // the grant's, not what was typed
  // The wake reaches the live task on another thread, so it is polled for. Comparing the whole
  // list also shows that no second request was sent.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(live.mutex);
    return live.seen == Strings{"ServerChanged"};
  }));
  // The configuration change has been closed again by the time the answer is read.
  EXPECT_FALSE(spaces().sup->config_transition());
}

TEST_F(JoinTest, PairJoinRefusesAGrantedAccountInUseAndStoresNothing) {
  const fs::path other = data() / "01J0SPACE0000000000000000A.sqlite3";
  bind_to_pairing_account(other);  // a space file on disk, not running
  auto code = opener->open();
  ASSERT_TRUE(code);
  auto reply = invoke("sync_pair_join", {{"spaceId", "main"}, {"serverUrl", typed_url()}, {"code", *code}});
  opener->run();
  // The space is named by its id, which here can only come from the file name, as no runtime for
  // it exists.
  EXPECT_EQ(refused(reply), fmt::format("这个账户已被空间「{}」使用——空间=账户,一空间一账户",
                                        "01J0SPACE0000000000000000A"));
  EXPECT_EQ(sync::transport::load_identity(*main->db->lock()), std::nullopt);
  ASSERT_FALSE(opener->phases().empty());
  // The refusal comes after the grant was received, so the opener has to learn from the closed
  // slot that the pairing did not hold.
  EXPECT_EQ(opener->phases().back(), "failed");  // the joiner closed the slot
}

// ---- join_space -----------------------------------------------------------------------------

TEST_F(JoinTest, JoinRunsItsPhasesPublishesAndMounts) {
  app::set_staging_sync_body_for_tests(reports("导入提示"));
  auto reply = join_paired();
  auto a = answer(reply);
  ASSERT_TRUE(a.ok) << a.text;
  const json result = json::parse(a.text);
  EXPECT_EQ(result["kind"], "integrated");
  const std::string id = result["space"]["id"];
  EXPECT_TRUE(result["space"]["alive"].get<bool>());
  // The remark from the staging task's boot report comes back as a warning of a join that
  // succeeded.
  EXPECT_EQ(result["warnings"], json::array({"导入提示"}));
  EXPECT_TRUE(fs::exists(data() / (id + ".sqlite3")));
  EXPECT_EQ(staging_files(), Strings{});
  EXPECT_FALSE(reserved());
  EXPECT_EQ(spaces().sup->runtime(id)->id, id);
  EXPECT_EQ(sync::transport::load_identity(*spaces().sup->runtime(id)->db->lock())->account_id, qv::test::kPairAccount);

  // "booting" appears three times: once on entering the phase, then for the body's two progress
  // events, 0 of 10 and 10 of 10.
  EXPECT_EQ(phases(), (Strings{"preparing", "pairing", "booting", "booting", "booting", "publishing", "integrating"}));
  auto progress = emitted("join-progress");
  // Index 3 is the first of the body's own events, after preparing, pairing and the entry into
  // booting.
  EXPECT_EQ(progress[3], (json{{"attempt_id", "a-1"}, {"phase", "booting"}, {"received", 0}, {"total", 10}}));
  EXPECT_EQ(progress[0], (json{{"attempt_id", "a-1"}, {"phase", "preparing"}, {"received", 0}, {"total", 0}}));
  // Polled because the attempt is closed only around the time of the answer, possibly just after
  // it.
  EXPECT_TRUE(eventually([&] { return !attempt_open(); }));
}

TEST_F(JoinTest, RefusedImportsShowTheirToastAndEndTheJoinOnceEveryCandidateRefused) {
  // Two peers online: a refusal of another kind between the mismatches starts the count again.
  app::set_staging_sync_body_for_tests(
      refuses(2, {std::string(kMismatch), "导入前审计不过", std::string(kMismatch), std::string(kMismatch)}));
  auto reply = join_paired();
  // With two peers the same refusal must come twice running: the mismatch from peer-0 counts one,
  // the audit text from peer-1 breaks the run, and the mismatches from peer-0 and peer-1 then make
  // two.
  EXPECT_EQ(refused(reply), fmt::format("加入失败:{}", kMismatch));
  const auto toasts = emitted("sync-toast");
  // All four toasts are there, so the join did not give up at the third refusal, when two
  // mismatches had come but not in a row.
  ASSERT_EQ(toasts.size(), 4u);
  EXPECT_EQ(toasts[1]["msg"], "初始同步失败:导入前审计不过");
  EXPECT_TRUE(toasts[0]["space"].get<std::string>().size() == 26);  // the staging space's id
  EXPECT_EQ(staging_files(), Strings{});
  EXPECT_FALSE(reserved());
  // The lifecycle lock is free again.
  auto create = invoke("create_space", {{"name", "家庭"}});
  EXPECT_TRUE(answer(create).ok);
}

TEST_F(JoinTest, ARefusalAloneKeepsTheJoinWaitingWithItsToastShown) {
  app::set_staging_sync_body_for_tests(refuses(2, {std::string(kMismatch)}));
  auto reply = join_paired();
  EXPECT_TRUE(eventually([&] { return emitted("sync-toast").size() == 1; }));
  // wait returns false when the time passes without an answer, which is the wanted result: one of
  // two candidates has refused, and the other might still deliver.
  EXPECT_FALSE(reply->wait(300ms));
  EXPECT_EQ(phases().back(), "booting");
  h.call("join_space_cancel");
  EXPECT_EQ(refused(reply), kLongCancel);
}

TEST_F(JoinTest, CancelInPairingOrBootingLeavesNoStagingFileAndNoReservation) {
  {  // pairing: the joiner waits for the opener, which never answers
    auto code = opener->open();
    ASSERT_TRUE(code);
    auto reply = start_join(*code);
    // Two phases mean that "preparing" and "pairing" have both been announced.
    EXPECT_TRUE(eventually([&] { return phases().size() == 2; }));
    // The phase is announced before the joiner has settled into its wait, so the cancel is held
    // back a little to hit the wait itself.
    std::this_thread::sleep_for(100ms);
    h.call("join_space_cancel");
    EXPECT_EQ(refused(reply), "已取消加入空间");
    EXPECT_EQ(staging_files(), Strings{});
    EXPECT_FALSE(reserved());
    EXPECT_TRUE(eventually([&] { return !attempt_open(); }));
  }
  for (bool ignore_stop : {false, true}) {  // booting: a task that stops, and one only an abort ends
    auto started = std::make_shared<std::atomic<bool>>(false);
    app::set_staging_sync_body_for_tests(hangs(started, ignore_stop));
    // Each round is a new pairing, for which the opener logs in again.
    opener->login();
    auto reply = join_paired();
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    // Checked while the join runs, so that the missing reservation after the cancel is a real
    // change.
    EXPECT_TRUE(reserved());
    h.call("join_space_cancel");
    EXPECT_EQ(refused(reply), kLongCancel) << ignore_stop;
    EXPECT_EQ(staging_files(), Strings{});
    EXPECT_FALSE(reserved());
    EXPECT_TRUE(eventually([&] { return !attempt_open(); }));
  }
}

TEST_F(JoinTest, AJoinQueuedForTheLifecycleLockIsSilentAndACancelMeanwhileEndsItAtPairing) {
  // The test takes the lifecycle lock itself, on the runtime's executor, so the join has to queue
  // behind it.
  auto held = asio::co_spawn(h.runtime.executor(), spaces().lifecycle.lock(), asio::use_future).get();
  auto code = opener->open();
  ASSERT_TRUE(code);
  auto reply = start_join(*code);
  // The attempt is registered before the lock is asked for, which gives a cancel something to act
  // on while the join is still queued.
  EXPECT_TRUE(eventually([&] { return attempt_open(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(phases(), Strings{});
  h.call("join_space_cancel");
  // Released only after the cancel, so the join gets the lock already cancelled; it still
  // announces two phases and ends at pairing.
  held.unlock();
  EXPECT_EQ(refused(reply), "已取消加入空间");
  EXPECT_EQ(phases(), (Strings{"preparing", "pairing"}));
  EXPECT_EQ(staging_files(), Strings{});
}

TEST_F(JoinTest, ASecondJoinIsRefusedUntilTheFirstHasEnded) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  app::set_staging_sync_body_for_tests(hangs(started, false));
  auto first = join_paired();
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  // The code is well formed, so the refusal can only be about the join in progress.
  auto second = start_join("123456789-ABCD-EFGH");
  EXPECT_EQ(refused(second), app::kJoinBusyText);
  h.call("join_space_cancel");
  EXPECT_EQ(refused(first), kLongCancel);
  EXPECT_TRUE(eventually([&] { return !attempt_open(); }));
  // A malformed code is enough to show that the busy check lets joins through again: the answer is
  // now about the code, and no pairing is needed.
  auto third = start_join("bad code");
  EXPECT_EQ(refused(third), "配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)");
}

// What each end leaves of the reservation, with its answer.
TEST_F(JoinTest, TheEndsOfAJoinReleaseOrKeepTheReservation) {
  // kept tells whether the reservation must outlast the join. Of these ends only the failed
  // publication keeps it, and its text asks for a restart before another try.
  struct Case {
    const char* name;
    StagingBody body;
    std::string answer_prefix;
    bool kept;
  };
  // The staging task's own file, known to the body: a "<id>.sqlite3" put there first blocks publishing.
  auto block_publish = [this](SyncTaskInputs& in) {
    // The database is asked for its own file, since the test does not choose the staging id. The
    // name starts with ".joining-", nine characters, and the next 26 are the id that the published
    // file would carry.
    const std::string path = query_row(*in.db->lock(), "SELECT file FROM pragma_database_list WHERE name = 'main'", {},
                                       [](const Row& row) { return row.text(0); });
    const std::string id = fs::path(path).filename().string().substr(std::string(".joining-").size(), 26);
    std::ofstream(data() / (id + ".sqlite3")) << "taken";
  };
  const std::vector<Case> cases{
      {"session ended", ends_with_error(std::nullopt), "加入失败:同步会话意外退出", false},
      {"session error", ends_with_error("连接被服务器关闭"), "加入失败:连接被服务器关闭", false},
      {"publish failed", reports(std::nullopt, block_publish), "空间库发布失败:", true},
  };
  for (const Case& c : cases) {
    app::set_staging_sync_body_for_tests(c.body);
    opener->login();
    auto reply = join_paired();
    const std::string text = refused(reply);
    // Only the beginning is compared, because what follows a failed publication depends on the
    // underlying error.
    EXPECT_TRUE(text.starts_with(c.answer_prefix)) << c.name << ": " << text;
    EXPECT_EQ(reserved(), c.kept) << c.name;
    EXPECT_EQ(staging_files(), Strings{}) << c.name;
    EXPECT_TRUE(eventually([&] { return !attempt_open(); })) << c.name;
    if (c.kept) {
      EXPECT_TRUE(text.ends_with("(暂存已清理;重启澄屿后可重试加入)")) << text;
    }
    // Drops what a kept case leaves behind, so that reserved() speaks only for the current case.
    spaces().reserved.lock()->clear();
  }
}

TEST_F(JoinTest, AMountFailureAnswersPublishedNeedsRestartAndKeepsTheFile) {
  make_supervisor(1);  // room for main only
  // "main" is activated on the new supervisor and takes its only place, so the joined space can be
  // published but not mounted.
  main = start_live("main", data() / "notebook.sqlite3");
  app::set_staging_sync_body_for_tests(reports(std::nullopt));
  auto reply = join_paired();
  auto a = answer(reply);
  // The answer is a success although mounting failed: the space file is already published, and a
  // refusal would suggest that nothing was joined.
  ASSERT_TRUE(a.ok) << a.text;
  const json result = json::parse(a.text);
  EXPECT_EQ(result["kind"], "published_needs_restart");
  const std::string id = result["space_id"];
  EXPECT_TRUE(fs::exists(data() / (id + ".sqlite3")));
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("空间已加入,但装配失败:live 空间已达上限 1"));
  EXPECT_TRUE(reserved());  // until the program restarts
}

TEST_F(JoinTest, AGrantForAnAccountInUseIsRefusedAndTheStagingFileGoes) {
  bind_to_pairing_account(data() / "01J0SPACE0000000000000000A.sqlite3");
  // No staging body is set, because the join ends before it would start one.
  auto reply = join_paired();
  EXPECT_EQ(refused(reply), "这个账户已被空间「01J0SPACE0000000000000000A」使用——空间=账户,一空间一账户");
  EXPECT_EQ(staging_files(), Strings{});
  EXPECT_FALSE(reserved());
  // "booting" is missing: the account is checked as soon as the grant arrives, before any snapshot
  // is asked for.
  EXPECT_EQ(phases(), (Strings{"preparing", "pairing"}));
}

}  // namespace
}  // namespace qv::commands
