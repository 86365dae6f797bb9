// Devices joining an account end to end: program cores of their own (each its data directory,
// runtime, supervisor and command table) whose spaces run the real front task and relay session
// against qv_relay on 127.0.0.1, with short timings. A creates an account on its main space, B pairs
// its main space in by code, C joins A's space as a new space of its own; writes on each reach the
// others, across a dropped connection and across the relay killed and started again (writes made
// while it is down included); A removes C and C's logins are refused. Needs the relay
// session's pairing and snapshot steps (skipped in a build without them).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <thread>

#include "app/join_space.h"
#include "app/setup.h"
#include "base/db.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "commands/table.h"
#include "harness.h"
#include "oplog/clock.h"
#include "sync/front_task.h"
#include "syncconf/config.h"
#include "util/session_harness.h"
#include "util/relay_fixture.h"
#include "util/temp_dir.h"
#include "util/test_time.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;

#if __has_include("sync/session/ctx_boot.h")
constexpr bool kSessionBoots = true;
#else
constexpr bool kSessionBoots = false;
#endif

sync::transport::FrontHooks short_hooks() {
  sync::transport::FrontHooks hooks = app::sync_front_hooks();
  // The harness's short timings, with more room for three program cores and the default pairing lifetime.
  auto& t = hooks.timings = qv::test::SessionHarness::short_timings();
  t.pair_lifetime = sync::transport::SyncTimings{}.pair_lifetime;
  t.silence = t.pair_slot_wait = t.admin_wait = t.boot_wait = 2000ms;
  return hooks;
}

// Whether `done` holds within 20 s (scaled): each step of a join through a real relay takes seconds.
bool settles(const std::function<bool()>& done) { return qv::test::eventually(done, 20s, 20ms); }

// One program core: its own data directory with the main space running the real sync task.
struct Core {
  Core() : h(command_table()) {
    fs::create_directories(data() / ".boot");  // as setup makes it
    auto sup = sync::supervisor::Supervisor::create(h.runtime, 16, nullptr,
                                                    sync::transport::make_sync_task_body(short_hooks()));
    h.app.spaces = std::make_shared<app::AppSpaces>(sup, data() / ".boot", data());
    h.app.handle.shell_runtime = &h.runtime;
    h.app.fg.emplace();
    const fs::path path = data() / "notebook.sqlite3";
    Conn conn = db::open(path);
    clock::Clock clock = clock::Clock::load(conn);
    app::start_space(h.app.handle, *h.app.spaces, "main", path, std::move(conn), std::move(clock), std::nullopt);
  }
  // As the program does at its exit: the sync tasks end before the runtime they run on.
  ~Core() { app::stop_sync_tasks(h.runtime, h.app.spaces->sup->running_spaces()); }
  fs::path data() const { return h.dir.file("data"); }

  // Starts a call; the answer comes later.
  std::shared_ptr<test::RecordingReply> start(const std::string& name, const json& args) {
    auto reply = h.reply();
    EXPECT_TRUE(h.dispatcher.invoke(platform::PageCall{"notebook", name, args.dump()}, reply));
    return reply;
  }
  static test::RecordingReply::Entry answer(const std::shared_ptr<test::RecordingReply>& reply,
                                            std::chrono::milliseconds limit = 30s) {
    EXPECT_TRUE(reply->wait(limit)) << "no answer";
    auto answers = reply->answers();
    return answers.empty() ? test::RecordingReply::Entry{false, "<none>"} : answers[0];
  }
  std::string ok(const std::string& name, const json& args) {
    auto a = answer(start(name, args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.text;
  }
  std::string state(const std::string& space) {
    return h.app.spaces->sup->runtime(space)->status_snapshot().state;
  }
  // The contents of the space's live items, in text order.
  std::vector<std::string> contents(const std::string& space) {
    auto runtime = h.app.spaces->sup->runtime(space);
    auto conn = runtime->db->lock();
    std::vector<std::string> out;
    Stmt stmt(*conn, "SELECT content FROM items ORDER BY content");
    while (stmt.step()) out.push_back(stmt.row().text(0));
    return out;
  }
  std::string device_id(const std::string& space) {
    return sync::transport::meta_get(*h.app.spaces->sup->runtime(space)->db->lock(), "device_id").value_or("");
  }

  test::CommandHarness h;
};

class JoinE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kSessionBoots) GTEST_SKIP() << "the relay session's snapshot steps are not part of this build";
    platform::set_protector(platform::fake_protector());
    app::set_staging_sync_body_for_tests(sync::transport::make_sync_task_body(short_hooks()));
  }
  void TearDown() override {
    app::set_staging_sync_body_for_tests({});
    platform::set_protector(nullptr);
  }
  std::string pairing_code(Core& core) {
    return json::parse(core.ok("sync_pair_start", {{"spaceId", "main"}})).get<std::string>();
  }

  qv::test::TempDir relay_dir;
  // The relay keeps its accounts across a kill.
  qv::test::RelayProcess relay{{.state_file = relay_dir.file("relay-state.json")}};
};

TEST_F(JoinE2eTest, ThreeDevicesJoinByCodeAndConverge) {
  Core a, b, c;
  for (const char* note : {"第一条", "第二条", "第三条"}) a.ok("capture_note", {{"spaceId", "main"}, {"content", note}});
  const std::string recovery =
      json::parse(a.ok("sync_create_account", {{"spaceId", "main"}, {"serverUrl", relay.url()}})).get<std::string>();
  EXPECT_EQ(recovery.size(), 64u);
  ASSERT_TRUE(settles([&] { return a.state("main") == "online"; })) << a.state("main");

  // B pairs its main space into the account and receives A's snapshot.
  const std::string b_code = pairing_code(a);
  EXPECT_EQ(b.ok("sync_pair_join", {{"spaceId", "main"}, {"serverUrl", relay.url()}, {"code", b_code}}), "null");
  ASSERT_TRUE(settles([&] { return b.state("main") == "online"; })) << b.state("main");
  EXPECT_EQ(b.contents("main"), a.contents("main"));

  // C joins the same space as a new space of its own.
  const std::string c_code = pairing_code(a);
  auto joined = Core::answer(c.start("join_space", {{"serverUrl", relay.url()}, {"code", c_code}, {"attemptId", "c"}}));
  ASSERT_TRUE(joined.ok) << joined.text;
  const json result = json::parse(joined.text);
  ASSERT_EQ(result["kind"], "integrated") << joined.text;
  const std::string c_space = result["space"]["id"];
  EXPECT_EQ(c.contents(c_space), a.contents("main"));
  Strings phases;
  c.h.shell.drain();
  for (const std::string& line : c.h.shell.log()) {
    const std::string prefix = "emit notebook join-progress ";
    if (line.starts_with(prefix)) phases.push_back(json::parse(line.substr(prefix.size()))["phase"]);
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_EQ(phases.back(), "integrating");

  // Each writes; all converge, also across a connection the relay drops on its next frame.
  relay.control({{"cmd", "session_fault"}, {"cut_kind", "*"}, {"cut_after", 1}, {"cut_how", "drop"}});
  a.ok("capture_note", {{"spaceId", "main"}, {"content", "甲写的"}});
  b.ok("capture_note", {{"spaceId", "main"}, {"content", "乙写的"}});
  c.ok("set_foreground_space", {{"spaceId", c_space}});
  c.ok("capture_note", {{"spaceId", c_space}, {"content", "丙写的"}});
  EXPECT_TRUE(settles([&] {
    auto want = a.contents("main");
    return want.size() == 6 && b.contents("main") == want && c.contents(c_space) == want;
  })) << a.contents("main").size() << " " << b.contents("main").size() << " " << c.contents(c_space).size();

  // The relay is killed; each writes while it is down; it comes back on its port knowing the
  // account, and every write reaches the other two.
  relay.kill();
  ASSERT_TRUE(settles([&] { return a.state("main") != "online" && b.state("main") != "online"; }));
  a.ok("capture_note", {{"spaceId", "main"}, {"content", "甲在中断时写的"}});
  b.ok("capture_note", {{"spaceId", "main"}, {"content", "乙在中断时写的"}});
  c.ok("capture_note", {{"spaceId", c_space}, {"content", "丙在中断时写的"}});
  const auto back = std::chrono::steady_clock::now();
  relay.start();
  EXPECT_TRUE(settles([&] {
    auto want = a.contents("main");
    return want.size() == 9 && b.contents("main") == want && c.contents(c_space) == want;
  })) << a.contents("main").size() << " " << b.contents("main").size() << " " << c.contents(c_space).size();
  std::cerr << "converged "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()
            << " ms after the relay came back\n";

  // A removes C: C's space can no longer log in.
  const std::string c_device = c.device_id(c_space);
  EXPECT_EQ(a.ok("sync_device_admin", {{"spaceId", "main"}, {"deviceId", c_device}, {"action", "Remove"}}), "null");
  EXPECT_TRUE(settles([&] { return c.state(c_space) != "online"; })) << c.state(c_space);
  std::this_thread::sleep_for(1s);  // reconnects meanwhile are refused
  const sync::SyncStatus after = c.h.app.spaces->sup->runtime(c_space)->status_snapshot();
  EXPECT_NE(after.state, "online");
  EXPECT_EQ(after.error, "服务器拒绝(账户被封禁,或本设备未注册/已吊销)");
  // What A and B still had for C is refused by the relay; their sessions go on.
  for (Core* d : {&a, &b}) {
    const sync::SyncStatus status = d->h.app.spaces->sup->runtime("main")->status_snapshot();
    EXPECT_EQ(status.state, "online");
    EXPECT_EQ(status.error, std::nullopt) << status.error.value_or("");
  }
}

}  // namespace
}  // namespace qv::commands
