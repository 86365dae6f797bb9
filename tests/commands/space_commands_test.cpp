// The space, device and lifecycle commands through the program's table, over real space databases,
// with live (not vetoed) spaces whose sync task ends at once, on the recording shell.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_spaces.h"
#include "app/join_guards.h"
#include "app/move_between_spaces.h"
#include "base/db.h"
#include "base/platform/protect.h"
#include "base/rt/async_mutex.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "fixtures/sync_keys.h"
#include "notebook/notes.h"
#include "oplog/oplog.h"
#include "harness.h"
#include "syncconf/config.h"
#include "syncconf/recovery_code.h"

namespace qv::commands::test {
namespace {

using nlohmann::json;

// Both ids share their first 24 characters and differ in the last two, so A sorts before B.
// Neither space exists until a test starts it.
constexpr const char* kNotRunningA = "01HZY3M7Q8R9S0T1V2W3X4Y5A1";
constexpr const char* kNotRunningB = "01HZY3M7Q8R9S0T1V2W3X4Y5B2";

// Holds a command harness over the real command table and a supervisor with the space "main"
// started. Tests reach the commands through ok and refused, and reach behind them through the
// runtime's locks to set up a state or count rows.
class SpaceCommands : public ::testing::Test {
 protected:
  SpaceCommands() : h(command_table()) {
    // The key file lies in the harness's own directory and is set before the first space is
    // opened.
    platform::use_key_file(h.dir.file(std::string(platform::kKeyFileName)));
    make_spaces(16, h.dir.path());
  }
  // The destructor body runs before the members go, so the protector is cleared while the
  // directory with its key file still exists.
  ~SpaceCommands() override { platform::set_protector(nullptr); }

  // Replaces the supervisor and the set of spaces, so a test may call it again with another limit
  // or without a data directory. The member main then refers to the new runtime over the same
  // database file, and a reference taken earlier belongs to the old supervisor.
  void make_spaces(size_t max_live, std::optional<std::filesystem::path> data_dir) {
    auto sup = sync::supervisor::Supervisor::create(
        h.runtime, max_live, nullptr,
        [](sync::supervisor::SyncTaskInputs) -> rt::Awaitable<std::optional<std::string>> { co_return std::nullopt; });
    h.app.spaces = std::make_shared<app::AppSpaces>(sup, h.dir.file(".boot"), data_dir);
    h.app.fg.emplace();
    main = start("main", "notebook.sqlite3");
  }

  sync::supervisor::RuntimeRef start(const std::string& id, const std::string& file = "") {
    const auto path = h.dir.file(file.empty() ? id + ".sqlite3" : file);
    Conn conn = db::open(path);
    // The clock is loaded from the connection, so this must happen before the connection is moved
    // into the call below.
    clock::Clock clock = clock::Clock::load(conn);
    return app::start_space(h.app.handle, *h.app.spaces, id, path, std::move(conn), std::move(clock), std::nullopt);
  }

  Outcome call(const std::string& name, const json& args = json::object()) { return h.call(name, args.dump()); }
  std::string ok(const std::string& name, const json& args = json::object()) {
    Outcome out = call(name, args);
    EXPECT_TRUE(out.handled && out.ok) << name << ": " << out.text;
    return out.text;
  }
  // The command must be handled as well as fail, so a misspelt command name does not pass as a
  // refusal.
  std::string refused(const std::string& name, const json& args = json::object()) {
    Outcome out = call(name, args);
    EXPECT_TRUE(out.handled && !out.ok) << name << " answered " << out.text;
    return out.text;
  }

  // The events delivered since the last look, as "label name payload".
  std::vector<std::string> events() {
    // Events are queued for the shell, so they are drained first to get them into the log.
    h.shell.drain();
    std::vector<std::string> out;
    for (const std::string& line : h.shell.log()) {
      // The prefix "emit " has five characters: "emit notebook open-settings null" becomes
      // "notebook open-settings null".
      if (line.starts_with("emit ")) out.push_back(line.substr(5));
    }
    // Clearing drops other log lines too, such as window actions. Tests call events() once before
    // the step they study to discard what the set-up produced.
    h.shell.clear_log();
    return out;
  }

  // Holds the space's database lock while the query runs and returns the first column as an
  // integer, so it suits COUNT queries.
  static int64_t count(const sync::supervisor::RuntimeRef& space, const std::string& sql) {
    auto conn = space->db->lock();
    return query_row(*conn, sql, {}, [](const Row& r) { return r.integer(0); });
  }

  CommandHarness h;
  sync::supervisor::RuntimeRef main;
};

// ---- list, rename, foreground -------------------------------------------------------------------

TEST_F(SpaceCommands, ListIsMainThenIdsThenUnloaded) {
  // The whole text is compared to fix the key order. The state is empty because the sync task ends
  // without setting one, unlike an unloaded space, which reports "off".
  EXPECT_EQ(ok("list_spaces"),
            R"([{"id":"main","name":null,"status":{"configured":false,"state":"","account_id":null,"device_id":null,)"
            R"("server_url":null,"peers_online":0,"error":null,"frozen":[],"quarantined":[],"poison_breaker":null,)"
            R"("suspended":0,"skew":false,"clock_skew":false,"lan_warning":null,"lan_disabled":[],"lan_peers":0,)"
            R"("ops_notice":null,"roster":null},"alive":true}])");

  start(kNotRunningB);  // started before A: the list still sorts by id
  start(kNotRunningA);
  // The unloaded space has no runtime, so its entry is made from this id and text alone. The text
  // comes back as the status error.
  h.app.spaces->unmounted = {{"01HZY3M7Q8R9S0T1V2W3X4Y5C3", "撞号,此空间未装载;请把该文件移出数据目录"}};
  json list = json::parse(ok("list_spaces"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], "main");
  EXPECT_EQ(list[1]["id"], kNotRunningA);
  EXPECT_EQ(list[2]["id"], kNotRunningB);
  EXPECT_EQ(list[3]["id"], "01HZY3M7Q8R9S0T1V2W3X4Y5C3");
  EXPECT_EQ(list[3]["alive"], false);
  EXPECT_EQ(list[3]["name"], nullptr);
  EXPECT_EQ(list[3]["status"]["state"], "off");
  EXPECT_EQ(list[3]["status"]["error"], "撞号,此空间未装载;请把该文件移出数据目录");
  EXPECT_EQ(list[3]["status"]["frozen"], json::array());

  // A space being reset is not running: it is not listed.
  auto takeover = h.app.spaces->sup->begin_reset(kNotRunningA);
  // The reset is held by takeover to the end of the test. A drops out, so B moves from index 2 to
  // 1 and the unloaded space stays last.
  list = json::parse(ok("list_spaces"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["id"], kNotRunningB);
}

TEST_F(SpaceCommands, RenameTellsNotebookThenCaptureAlsoWhenUnchanged) {
  events();
  EXPECT_EQ(ok("rename_space", {{"spaceId", "main"}, {"name", "  家里 "}}), "null");
  // Comparing whole vectors fixes the order, notebook before capture, and rules out further
  // events.
  const std::vector<std::string> both = {R"(notebook space-name-changed {"space":"main"})",
                                         R"(capture space-name-changed {"space":"main"})"};
  EXPECT_EQ(events(), both);
  EXPECT_EQ(json::parse(ok("list_spaces"))[0]["name"], "家里");

  const int64_t ops = count(main, "SELECT COUNT(*) FROM oplog");
  EXPECT_EQ(ok("rename_space", {{"spaceId", "main"}, {"name", "家里"}}), "null");
  EXPECT_EQ(count(main, "SELECT COUNT(*) FROM oplog"), ops) << "an unchanged name records nothing";
  EXPECT_EQ(events(), both);

  // The ideographic space U+3000 counts as blank just like the ASCII one, so nothing is left after
  // trimming.
  EXPECT_EQ(refused("rename_space", {{"spaceId", "main"}, {"name", " \u3000 "}}), "空间名不能为空");
  EXPECT_EQ(refused("rename_space", {{"spaceId", "nope"}, {"name", "x"}}), "未知空间:nope");
  *main->restart->lock() = "换号";
  EXPECT_EQ(refused("rename_space", {{"spaceId", "main"}, {"name", "别的"}}), "此空间需要重启澄屿完成初始同步装配:换号");
  // None of the three refused renames sent an event.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(json::parse(ok("list_spaces"))[0]["name"], "家里");
}

TEST_F(SpaceCommands, ForegroundChangesOnlyForARunningSpace) {
  start(kNotRunningA);
  // Drops the events from starting the space, so the empty list below speaks for the refused
  // change.
  events();
  EXPECT_EQ(ok("get_foreground_space"), R"("main")");
  EXPECT_EQ(refused("set_foreground_space", {{"spaceId", kNotRunningB}}), std::string("未知空间:") + kNotRunningB);
  EXPECT_EQ(ok("get_foreground_space"), R"("main")");
  EXPECT_TRUE(events().empty());

  *h.app.spaces->sup->runtime(kNotRunningA)->restart->lock() = "等重启";  // no hindrance here
  EXPECT_EQ(ok("set_foreground_space", {{"spaceId", kNotRunningA}}), "null");
  EXPECT_EQ(ok("get_foreground_space"), std::string("\"") + kNotRunningA + "\"");
  // The expected events come from the configured windows, one for each in that order, so the test
  // holds when a window is added.
  std::vector<std::string> expected;
  for (const auto& window : h.config.windows)
    expected.push_back(window.label + " space-foreground \"" + kNotRunningA + "\"");
  EXPECT_EQ(events(), expected);
}

// ---- the change mark ------------------------------------------------------------------------------

TEST_F(SpaceCommands, ChangeMarkMovesWithEveryWriteAndOnlyThen) {
  const json in_main = {{"spaceId", "main"}};
  // The mark is treated as an opaque text: the tests compare it for equality and assume nothing
  // about its form or direction.
  const std::string first = ok("space_change_mark", in_main);
  ok("list_ideas", in_main);
  ok("idea_stats", {{"spaceId", "main"}, {"weekStart", "2026-01-05T00:00:00.000Z"}});
  EXPECT_EQ(ok("space_change_mark", in_main), first) << "reads move nothing";

  ok("capture_note", {{"spaceId", "main"}, {"content", "一条"}});
  const std::string captured = ok("space_change_mark", in_main);
  EXPECT_NE(captured, first);
  {
    // A commit made through another connection to the file moves it as well.
    Conn other = db::open(h.dir.file("notebook.sqlite3"));
    // The insert runs outside any transaction and so commits at once. It bypasses the runtime's
    // own connection, which a mark counted from that connection's writes would miss.
    exec(other, "INSERT INTO sync_meta (key, value) VALUES ('probe', 'x')");
  }
  const std::string outside = ok("space_change_mark", in_main);
  EXPECT_NE(outside, captured);

  start(kNotRunningA);
  EXPECT_NE(ok("space_change_mark", {{"spaceId", kNotRunningA}}), outside) << "every runtime its own marks";
  EXPECT_EQ(refused("space_change_mark", {{"spaceId", "nope"}}), "未知空间:nope");
}

// ---- device, status, recovery code, join cancel -------------------------------------------------

TEST_F(SpaceCommands, DeviceIdentityAndAliases) {
  json view = json::parse(ok("device_identity", {{"spaceId", "main"}}));
  const std::string me = view["this_device"];
  EXPECT_EQ(me.size(), 26u);
  // The space knows its own id, but the list holds devices that were given an alias, and none has
  // been so far.
  EXPECT_EQ(view["devices"], json::array());

  // This device has never been seen by the space. An alias needs a well-formed id, not a known
  // device.
  const std::string other = "01HZY3M7Q8R9S0T1V2W3X4Y5Z9";
  EXPECT_EQ(ok("set_device_alias", {{"spaceId", "main"}, {"deviceId", other}, {"alias", " 书房 "}}), "null");
  EXPECT_EQ(ok("set_device_alias", {{"spaceId", "main"}, {"deviceId", me}, {"alias", "这台"}}), "null");
  // Counted after both aliases are stored, so the repeat below has to leave the number as it is.
  // The repeat is sent without the blanks and matches the trimmed text.
  const int64_t ops = count(main, "SELECT COUNT(*) FROM oplog");
  EXPECT_EQ(ok("set_device_alias", {{"spaceId", "main"}, {"deviceId", other}, {"alias", "书房"}}), "null");
  EXPECT_EQ(count(main, "SELECT COUNT(*) FROM oplog"), ops) << "the same alias records nothing";

  // The same id in lower case is refused rather than converted, so one device cannot end up with
  // two rows.
  EXPECT_EQ(refused("set_device_alias", {{"spaceId", "main"}, {"deviceId", "01hzy3m7q8r9s0t1v2w3x4y5z9"}, {"alias", "x"}}),
            "设备 id 非规范形(须 26 位 ULID):01hzy3m7q8r9s0t1v2w3x4y5z9");
  EXPECT_TRUE(refused("set_device_alias", {{"spaceId", "main"}, {"deviceId", other}, {"alias", 3}})
                  .starts_with("invalid args `alias`"));

  *main->restart->lock() = "等重启";  // the read form answers while a restart is pending
  view = json::parse(ok("device_identity", {{"spaceId", "main"}}));
  EXPECT_EQ(view["this_device"], me);
  // The list is sorted by device id. This space's own id differs between runs, so the expected
  // order has to be worked out here.
  const json sorted = other < me ? json::array({{{"device_id", other}, {"alias", "书房"}}, {{"device_id", me}, {"alias", "这台"}}})
                                 : json::array({{{"device_id", me}, {"alias", "这台"}}, {{"device_id", other}, {"alias", "书房"}}});
  EXPECT_EQ(view["devices"], sorted);
  // The loop below writes aliases, which a pending restart would refuse.
  main->restart->lock()->reset();

  // Blank, null and missing all clear the name; the row stays with a null alias.
  for (const json& args : {json{{"spaceId", "main"}, {"deviceId", other}, {"alias", "   "}},
                           json{{"spaceId", "main"}, {"deviceId", other}, {"alias", nullptr}},
                           json{{"spaceId", "main"}, {"deviceId", other}}}) {
    // A name is set again in each round, so each of the three forms has something to clear.
    ok("set_device_alias", {{"spaceId", "main"}, {"deviceId", other}, {"alias", "又起名"}});
    EXPECT_EQ(ok("set_device_alias", args), "null") << args.dump();
    json devices = json::parse(ok("device_identity", {{"spaceId", "main"}}))["devices"];
    for (const json& d : devices) {
      if (d["device_id"] == other) {
        EXPECT_EQ(d["alias"], nullptr) << args.dump();
      }
    }
  }
}

TEST_F(SpaceCommands, SyncStatusIsTheRuntimesCopy) {
  {
    // The status lock lives in its own block and is released before sync_status needs it to take
    // its copy.
    auto status = main->status->lock();
    status->state = "offline";
    status->frozen = {"A", "B"};
    status->roster = std::vector<sync::RosterEntry>{{"D1", true}};
  }
  main->veto.lock()->emplace("停用");  // neither veto nor restart hinders the read-out
  *main->restart->lock() = "等重启";
  json status = json::parse(ok("sync_status", {{"spaceId", "main"}}));
  EXPECT_EQ(status["state"], "offline");
  EXPECT_EQ(status["frozen"], json::array({"A", "B"}));
  EXPECT_EQ(status["roster"], json::parse(R"([{"device":"D1","admin":true}])"));
  EXPECT_EQ(refused("sync_status", {{"spaceId", "nope"}}), "未知空间:nope");
}

TEST_F(SpaceCommands, RecoveryCodeOnlyForABoundSpace) {
  EXPECT_EQ(refused("sync_recovery_code", {{"spaceId", "main"}}), "尚未加入账户");
  {
    auto conn = main->db->lock();
    // Written straight to the database, which binds the space to an account without running a
    // join. The block releases the lock before the command reads the account.
    sync::transport::store_account(*conn, "01HZY3M7Q8R9S0T1V2W3X4Y5AA", qv::test::kAccKey, qv::test::kDevKey,
                                   "wss://relay.test", true);
  }
  const std::string code = json::parse(ok("sync_recovery_code", {{"spaceId", "main"}}));
  // With 12 dashes, 52 characters are left to carry the code.
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 12);
  // Decoding back to the stored account key shows that the code really carries the key, beyond
  // having the right shape.
  EXPECT_EQ(sync::crypto::decode_recovery_code(code), qv::test::kAccKey);
}

TEST_F(SpaceCommands, JoinCancelSignalsTheRunningAttemptOnly) {
  EXPECT_EQ(ok("join_space_cancel"), "null");  // no attempt: nothing happens
  EXPECT_FALSE(h.app.spaces->join_cancel.lock()->has_value());

  rt::WatchSender<bool> cancel(false);
  // The receiver is taken before the sender moves into the slot, because the local sender is moved
  // from after that.
  rt::WatchReceiver<bool> watched = cancel.subscribe();
  *h.app.spaces->join_cancel.lock() = std::move(cancel);
  EXPECT_EQ(ok("join_space_cancel"), "null");
  // A second cancel during the same attempt is accepted too; the signal simply stays true.
  EXPECT_EQ(ok("join_space_cancel"), "null");
  ASSERT_TRUE(h.app.spaces->join_cancel.lock()->has_value()) << "the attempt empties the slot itself";
  EXPECT_TRUE((*h.app.spaces->join_cancel.lock())->current());
}

// ---- create and reset ---------------------------------------------------------------------------

std::vector<std::string> space_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // An id has 26 characters and a present-day ULID starts with '0', so "notebook.sqlite3" and
    // the key file are passed over while "-wal" and "-shm" files are counted.
    if (name.size() > 26 && name[0] == '0') names.push_back(name);  // "<id>.sqlite3" and its companions
  }
  return names;
}

TEST_F(SpaceCommands, CreatedSpaceIsLiveListedAndNamed) {
  json view = json::parse(ok("create_space", {{"name", "\u3000家庭 "}}));
  const std::string id = view["id"];
  EXPECT_TRUE(ulid::is_strict(id)) << id;
  EXPECT_EQ(view["name"], "家庭");
  EXPECT_EQ(view["alive"], true);
  // The view returned on creation carries the same status that a separate query gives, so a caller
  // need not ask again.
  EXPECT_EQ(view["status"], json::parse(ok("sync_status", {{"spaceId", id}})));
  json list = json::parse(ok("list_spaces"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], id);
  EXPECT_EQ(list[1]["name"], "家庭");

  // Two at once both succeed, one after the other.
  auto first = h.reply(), second = h.reply();
  // Both calls are dispatched before either is finished, so the second can arrive while the first
  // is still at work.
  h.dispatcher.dispatch(Call{"create_space", "notebook", json{{"name", "甲"}}}, first);
  h.dispatcher.dispatch(Call{"create_space", "notebook", json{{"name", "乙"}}}, second);
  Outcome a = CommandHarness::finish(true, first), b = CommandHarness::finish(true, second);
  ASSERT_TRUE(a.ok && b.ok) << a.text << " / " << b.text;
  EXPECT_NE(json::parse(a.text)["id"], json::parse(b.text)["id"]);
  // The three are the space created first and the two made together, 3 * 3 = 9. The database of
  // "main" does not match the name filter.
  EXPECT_EQ(space_files(h.dir.path()).size(), 9u) << "three databases, each with -wal and -shm";
}

TEST_F(SpaceCommands, CreateRefusalsComeBeforeTheLock) {
  auto held = std::make_shared<rt::AsyncMutex::Guard>();
  // Waiting on the future makes sure the lifecycle lock is held before the calls below. A refusal
  // that first waited for the lock would not return while this test holds it.
  boost::asio::co_spawn(
      h.runtime.executor(),
      [&]() -> rt::Awaitable<void> { *held = co_await h.app.spaces->lifecycle.lock(); }, boost::asio::use_future)
      .get();
  EXPECT_EQ(refused("create_space", {{"name", "  "}}), "给空间起个名字(比如「家庭」)");
  EXPECT_EQ(refused("create_space", {{"name", "\u3000"}}), "给空间起个名字(比如「家庭」)");
  EXPECT_TRUE(refused("create_space", json::object()).starts_with("invalid args `name`"));
  // The guard belongs to a mutex inside the current set of spaces, so it is released before
  // make_spaces replaces that set.
  held.reset();
  make_spaces(16, std::nullopt);  // test mode
  // The name is blank as well, so this text shows that test mode is checked before the name.
  EXPECT_EQ(refused("create_space", {{"name", ""}}), "测试模式(KX_DB_PATH)不建空间");
  EXPECT_TRUE(space_files(h.dir.path()).empty());
}

TEST_F(SpaceCommands, CreateFailuresLeaveNoFile) {
  // The supervisor refuses the start: no room for another live space.
  make_spaces(1, h.dir.path());
  // "main" already takes the single place, so the limit is hit when the new space is to start. The
  // check below shows that no database or companion file remains.
  EXPECT_EQ(refused("create_space", {{"name", "家庭"}}), "live 空间已达上限 1(先停当前空间、等它真退出,再激活)");
  EXPECT_TRUE(space_files(h.dir.path()).empty());
}

TEST_F(SpaceCommands, ResetAnswersNullOrTheResetsText) {
  const std::string id = json::parse(ok("create_space", {{"name", "临时"}}))["id"];
  EXPECT_EQ(ok("reset_space", {{"spaceId", id}}), "null");
  // The reset removes the database together with its companions, and the space is gone from the
  // list as well.
  EXPECT_TRUE(space_files(h.dir.path()).empty());
  EXPECT_EQ(json::parse(ok("list_spaces")).size(), 1u);
  make_spaces(16, std::nullopt);
  EXPECT_EQ(refused("reset_space", {{"spaceId", "main"}}), "测试模式(KX_DB_PATH)不重置空间");
}

// ---- moving an item between spaces --------------------------------------------------------------

class MoveCommands : public SpaceCommands {
 protected:
  // The base constructor has already started "main", so the target joins the same supervisor.
  MoveCommands() { target = start(kNotRunningA); }

  // Writes through the notebook layer under the database and clock locks instead of calling a
  // command. The guards end with the return, so a move can take the locks afterwards.
  std::string capture(const std::string& content) {
    auto guards = main->lock_db_and_clock();
    return notes::capture_note(guards.conn(), guards.clock(), content);
  }
  // Goes through ok because a move that stops for missing pictures is still a successful answer
  // with its own outcome. Refusals go through move_refused.
  json move(const std::string& item, const std::string& to = kNotRunningA) {
    return json::parse(ok("move_item_to_space", {{"spaceId", "main"}, {"targetSpaceId", to}, {"itemId", item}}));
  }
  std::string move_refused(const std::string& item, const std::string& to = kNotRunningA) {
    return refused("move_item_to_space", {{"spaceId", "main"}, {"targetSpaceId", to}, {"itemId", item}});
  }
  int64_t items(const sync::supervisor::RuntimeRef& space) { return count(space, "SELECT COUNT(*) FROM items"); }

  sync::supervisor::RuntimeRef target;
};

TEST_F(MoveCommands, ChecksRefuseBeforeAnyWrite) {
  const std::string item = capture("一条");
  // The same id is refused even for a space that does not run.
  EXPECT_EQ(refused("move_item_to_space", {{"spaceId", "x"}, {"targetSpaceId", "x"}, {"itemId", item}}),
            "目标空间就是当前空间,无需移动");
  EXPECT_EQ(move_refused(item, kNotRunningB), std::string("未知空间:") + kNotRunningB);
  EXPECT_TRUE(refused("move_item_to_space", {{"spaceId", "main"}, {"targetSpaceId", kNotRunningA}})
                  .starts_with("invalid args `itemId`"));

  // With both spaces vetoed the source is reported first; once its veto is lifted, the target's
  // shows.
  main->veto.lock()->emplace("源停");
  target->veto.lock()->emplace("目标停");
  EXPECT_EQ(move_refused(item),
            "当前空间的同步已被停用(源停),移动产生的删除进不了这个账户的同步网——先处理停用原因");
  main->veto.lock()->reset();
  EXPECT_EQ(move_refused(item),
            "目标空间的同步已被停用(目标停),移过去的内容进不了那个账户的同步网——先处理停用原因");
  target->veto.lock()->reset();

  *target->restart->lock() = "目标换号";
  // This early check uses one wording for either space. The checks made later under the locks say
  // which space is meant.
  EXPECT_EQ(move_refused(item), "空间需要重启澄屿完成初始同步装配,暂不能移动:目标换号");
  target->restart->lock()->reset();

  EXPECT_EQ(items(main), 1);
  EXPECT_EQ(items(target), 0);
  // The target's log is empty too, so no refused move left a trace there.
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM oplog"), 0);
}

// A restart wait that begins while the move waits for a space's locks is seen under those locks.
TEST_F(MoveCommands, RestartWaitSeenUnderEachStepsLocks) {
  const std::string item = capture("一条");
  struct Case {
    // Points at the fixture's member, so the loop can lock, mark and clear either space through
    // one name.
    sync::supervisor::RuntimeRef* held;
    std::string text;
  };
  for (const Case& c : {Case{&main, "当前空间需要重启澄屿完成初始同步装配,暂不能移动:刚装配完"},
                        Case{&target, "目标空间需要重启澄屿完成初始同步装配,暂不能移动:刚装配完"}}) {
    auto reply = h.reply();
    {
      auto guards = (*c.held)->lock_db_and_clock();
      // Dispatched without waiting, since the move will block on the locks held here and a waiting
      // call would never return.
      h.dispatcher.dispatch(Call{"move_item_to_space", "notebook",
                                 json{{"spaceId", "main"}, {"targetSpaceId", kNotRunningA}, {"itemId", item}}},
                            reply);
      // If the wait were set before the early check ran, the answer would be the general text for
      // either space, not the one that names the space.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the move passes its checks and waits
      *(*c.held)->restart->lock() = "刚装配完";
    }
    // The guards went out of scope with the block above, which lets the move go on and read the
    // restart text under the locks.
    Outcome out = CommandHarness::finish(true, reply);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, c.text);
    (*c.held)->restart->lock()->reset();
  }
  EXPECT_EQ(items(main), 1);
  EXPECT_EQ(items(target), 0);
}

TEST_F(MoveCommands, NothingCopiedWhilePicturesAreMissing) {
  const std::string pending = capture("有图");
  {
    auto guards = main->lock_db_and_clock();
    // Records a picture in the log without storing any data for it, which is how a picture that
    // has not arrived yet looks to the move.
    oplog::append(guards.conn(), guards.clock(), "image", ulid::mint(), "image_add", {{"item_id", pending}});
  }
  EXPECT_EQ(move(pending), json::parse(R"({"outcome":"images_pending","count":1})"));
  const std::string dangling = capture("见「图3」和「图1」");
  // The note has no pictures, so both references dangle. They are named as 3 and then 1 in the
  // text but reported in ascending order.
  EXPECT_EQ(move(dangling), json::parse(R"({"outcome":"dangling_refs","seqs":[1,3]})"));
  EXPECT_EQ(items(main), 2);
  EXPECT_EQ(items(target), 0);
}

TEST_F(MoveCommands, MovedIdeaLivesInTheTargetUnderANewId) {
  const std::string item = capture("搬走");
  json outcome = move(item);
  EXPECT_EQ(outcome["outcome"], "moved");
  EXPECT_EQ(outcome["source_already_gone"], false);
  EXPECT_NE(outcome["new_id"], item);
  EXPECT_EQ(items(main), 0);
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM items WHERE content = '搬走'"), 1);
  // The source row is deleted, so moving the old id again finds no item and makes no second copy.
  EXPECT_EQ(move_refused(item), "条目不存在");
}

TEST_F(MoveCommands, EndingsAfterTheCopyAreOutcomes) {
  auto& sup = *h.app.spaces->sup;
  const std::string edited = capture("原文");
  // Calls the function directly because its last argument runs between the copy and the deletion,
  // a moment the command does not expose. The callback locks "main", so the move must not hold
  // those locks while it runs.
  move_item::MoveOutcome outcome = app::move_item_between_spaces(sup, "main", kNotRunningA, edited, [&] {
    auto guards = main->lock_db_and_clock();
    notes::edit_note(guards.conn(), guards.clock(), edited, "中途改了");
  });
  // ASSERT stops the test here, as std::get on another alternative would throw.
  ASSERT_TRUE(std::holds_alternative<move_item::CopiedButSourceKept>(outcome));
  EXPECT_EQ(std::get<move_item::CopiedButSourceKept>(outcome).reason,
            "源条目在移动期间被改动(内容/标签/配图/状态有变),已保留");

  const std::string waiting = capture("等重启");
  // The restart wait begins after the copy, so the deletion is held back and the outcome keeps the
  // new id for a later try.
  outcome = app::move_item_between_spaces(sup, "main", kNotRunningA, waiting,
                                          [&] { *main->restart->lock() = "换号"; });
  ASSERT_TRUE(std::holds_alternative<move_item::CopiedButSourceUnconfirmed>(outcome));
  EXPECT_EQ(std::get<move_item::CopiedButSourceUnconfirmed>(outcome).error,
            "源空间需要重启澄屿完成初始同步装配,删除未执行:换号");
  // The wait has to be lifted, or the second try below would be refused by the early check.
  main->restart->lock()->reset();

  EXPECT_EQ(count(main, "SELECT COUNT(*) FROM items"), 2) << "both sources kept";
  EXPECT_EQ(items(target), 2) << "both copies made";

  // The unconfirmed move, tried again, finds its copy in the target and only deletes the source.
  json again = move(waiting);
  EXPECT_EQ(again["outcome"], "moved");
  // The same new id comes back, and the target still has two items, so the copy was recognised and
  // not repeated.
  EXPECT_EQ(again["new_id"], std::get<move_item::CopiedButSourceUnconfirmed>(outcome).new_id);
  EXPECT_EQ(items(target), 2);
  // The item left in "main" is the edited one; its move was not tried again.
  EXPECT_EQ(count(main, "SELECT COUNT(*) FROM items"), 1);
}

}  // namespace
}  // namespace qv::commands::test
