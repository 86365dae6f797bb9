/*
 * Checks the command table and the dispatcher that finds a body by name and turns its value,
 * refusal or exception into one answer. The table tests read the program's own command_table();
 * most dispatcher tests hand CommandHarness a small table, so each case picks how its body ends.
 * RecordingReply keeps the answers, which makes a second one visible. Bodies put a hash of their
 * thread id into the answer where the thread matters, and dropped_answers() tells whether an
 * answer was given up unsent.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <set>
#include <thread>

#include "app/bridge.h"
#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"
#include "commands/async_frame.h"
#include "harness.h"

namespace qv::commands {
namespace {

using test::CommandHarness;
using test::Outcome;
using test::RecordingReply;

TEST(CommandTableTest, HoldsTheFixedNamesAndListsTheBodiesStillMissing) {
  const auto& table = command_table();
  std::set<std::string_view> names;
  std::vector<std::string> asyncs;
  for (const CommandEntry& e : table) {
    names.insert(e.name);
    if (e.kind == CommandKind::Async) asyncs.emplace_back(e.name);
  }
  EXPECT_EQ(table.size(), 106u);
  // The set drops duplicates, so an equal size proves the names distinct.
  EXPECT_EQ(names.size(), 106u) << "a name twice";
  // Compared as a vector, so the order of the async entries within the table counts too.
  EXPECT_EQ(asyncs, (std::vector<std::string>{
      "sync_pair_start", "sync_device_admin", "sync_roster_refresh", "sync_set_server", "sync_pair_join",
      "sync_create_account", "join_space", "create_space", "reset_space", "move_item_to_space",
      "backup_verify", "backup_restore", "backup_run", "backup_retry_cleanup"}));
  EXPECT_EQ(missing_bodies(table), std::vector<std::string>{});
}

TEST(CommandTableTest, TraceOfASecretCommandLeavesOutItsArguments) {
  Call call{"", "notebook", nlohmann::json{{"code", "0000-1111"}, {"spaceId", "main"}}};
  for (const CommandEntry& e : command_table()) {
    call.name = std::string(e.name);
    std::string line = call_trace_text(e, call);
    // Both sides are booleans, so the check works in both directions: a secret command must not
    // show the code, and an ordinary one must show it. A trace that left out the arguments of
    // every command would fail here.
    EXPECT_EQ(line.find("0000-1111") == std::string::npos, e.secret) << e.name;
  }
  const std::set<std::string> secret = {"sync_recovery_code", "backup_begin_setup", "backup_confirm_setup",
                                        "backup_restore",     "sync_pair_join",     "join_space",
                                        "sync_pair_start",    "sync_create_account"};
  // Compares every entry with the set, so a secret flag missing from a listed command fails as
  // well as one set on another command.
  for (const CommandEntry& e : command_table()) EXPECT_EQ(e.secret, secret.contains(std::string(e.name))) << e.name;
}

// A table with the program's names, each body answering its own name: every name reaches its own
// body, prefixes and near-misses reach none.
std::vector<CommandEntry> echo_table() {
  std::vector<CommandEntry> table;
  for (const CommandEntry& e : command_table()) {
    std::string name(e.name);
    // Every entry becomes Sync, including those that are Async in the program's table, and the
    // lambda owns a copy of the name for as long as the body lives.
    table.push_back({e.name, CommandKind::Sync, false, sync_frame([name] { return name; }), nullptr});
  }
  return table;
}

TEST(DispatcherTest, MatchesWholeNamesOnly) {
  CommandHarness h(echo_table());
  for (const CommandEntry& e : command_table()) {
    std::string name(e.name);
    Outcome out = h.call(name);
    EXPECT_TRUE(out.handled && out.ok) << name;
    // The body returns a plain string and the answer is its JSON text, hence the added quotes.
    EXPECT_EQ(out.text, "\"" + name + "\"");
  }
  // Each near-miss differs in one way: letter case, a blank or newline at an end, a cut name, or
  // an added character.
  for (const char* name : {"", "WM_COMPOSITED", "Wm_composited", "wm_composited ", " wm_composited", "wm_compos",
                           "add_task_topic_by", "join_space_", "list_topics_ful", "reorder_task_visibl",
                           "wm_composited\n", "plugin:window|show"}) {
    // For an unhandled name h.call also expects that no answer was sent, since answering is then
    // left to the caller.
    EXPECT_FALSE(h.call(name).handled) << '"' << name << '"';
  }
}

TEST(DispatcherTest, ABodyNotBuiltYetIsAnUnknownName) {
  // The async entry has a name but neither body, which is what the dispatcher has to treat as not
  // handled.
  CommandHarness h({{"join_space", CommandKind::Async, true, nullptr, nullptr},
                    {"wm_composited", CommandKind::Sync, false, sync_frame([] { return true; }), nullptr}});
  // The program's own table has no such entry, so the case exists only in the table built above.
  EXPECT_EQ(missing_bodies(command_table()), std::vector<std::string>{});
  EXPECT_FALSE(h.call("join_space").handled);
  EXPECT_TRUE(h.call("wm_composited").handled);
}

// The bridge hands every non-shell call to the dispatcher on its command thread, with the window's
// label; what the dispatcher does not handle the bridge answers itself.
TEST(DispatcherTest, ThroughTheBridgeACallReachesItsBodyWithItsWindow) {
  // The body answers the window label and a hash of the thread it runs on, so one answer shows
  // both.
  CommandHarness h({{"whoami", CommandKind::Sync, false,
                     sync_frame([](const std::string& label) { return label + " " + std::to_string(
                                    std::hash<std::thread::id>()(std::this_thread::get_id())); }, WindowParam{}),
                     nullptr}});
  // The empty deleter is needed because the dispatcher is a member of h; the shared pointer must
  // not delete it.
  auto handler = std::shared_ptr<app::CommandHandler>(&h.dispatcher, [](app::CommandHandler*) {});
  auto found = std::make_shared<RecordingReply>();
  auto unknown = std::make_shared<RecordingReply>();
  {
    app::Bridge bridge(h.app, handler);
    bridge.on_page_call(platform::PageCall{"capture", "whoami", "{}"}, found);
    bridge.on_page_call(platform::PageCall{"capture", "whoam", "{}"}, unknown);
  }  // the command thread finishes its queue
  // No wait is needed here: the bridge is gone, and with it every queued call has been answered.
  ASSERT_EQ(found->answers().size(), 1u);
  std::string text = found->answers()[0].text;
  EXPECT_TRUE(text.starts_with("\"capture ")) << text;
  // The same hash taken on the test's thread must differ from the one in the answer.
  EXPECT_NE(text, "\"capture " + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())) + "\"")
      << "ran on the main thread";
  ASSERT_EQ(unknown->answers().size(), 1u);
  EXPECT_FALSE(unknown->answers()[0].ok);
  EXPECT_EQ(unknown->answers()[0].text, "Command whoam not found");
}

// The text is taken by value, so the coroutine frame holds its own copy after the caller has gone
// on.
rt::Awaitable<std::string> async_echo(std::string text) {
  co_return text + "@" + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
}
rt::Awaitable<void> async_refuse() {
  throw Error("异步拒绝");
  // Never reached, but it makes the function a coroutine: the error then comes out when the result
  // is awaited, not at the call.
  co_return;
}
rt::Awaitable<void> async_nothing() { co_return; }

// Every path of the frame answers once, sync and async, and the safety net never fires.
TEST(DispatcherTest, EveryPathAnswersExactlyOnce) {
  const std::string caller = std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
  CommandHarness h({
      {"value", CommandKind::Sync, false, sync_frame([](const std::string& v) { return v; }, Text{"v"}), nullptr},
      {"nothing", CommandKind::Sync, false, sync_frame([] {}), nullptr},
      {"refuse", CommandKind::Sync, false, sync_frame([]() -> bool { throw Error("不行:原因"); }), nullptr},
      {"storage", CommandKind::Sync, false,
       sync_frame([]() -> bool { throw SqlError::sqlite(5, "database is locked"); }), nullptr},
      {"storage_full", CommandKind::Sync, false,
       sync_frame([]() -> bool { throw SqlError::sqlite(SQLITE_FULL, "database or disk is full"); }), nullptr},
      {"unexpected", CommandKind::Sync, false, sync_frame([]() -> bool { throw std::runtime_error("boom"); }),
       nullptr},
      {"needs_spaces", CommandKind::Sync, false, sync_frame([](app::AppSpaces&) {}, SpacesParam{}), nullptr},
      {"async_value", CommandKind::Async, false, nullptr, async_frame(async_echo, Text{"v"})},
      {"async_refuse", CommandKind::Async, false, nullptr, async_frame(async_refuse)},
      {"async_nothing", CommandKind::Async, false, nullptr, async_frame(async_nothing)},
  });
  // Read before the calls and compared after them, because the count is not tied to this harness
  // and other cases add to it.
  const uint64_t dropped = dropped_answers();
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    std::string text;  // exact, or a prefix when it ends with '*'
  };
  // The prefixes tell the kinds of failure apart: an Error passes its text unchanged, a full disk
  // gets the disk-full words in front, and any other exception gets "内部错:". "needs_spaces" fails
  // before its body runs, because the harness leaves the application without spaces.
  const std::vector<Case> cases = {
      {"value", R"({"v":"中文"})", true, "\"中文\""},
      {"value", R"({})", false, "invalid args `v` for command `value`: command value missing required key v"},
      {"nothing", "{}", true, "null"},
      {"refuse", "{}", false, "不行:原因"},
      {"storage", "{}", false, SqlError::sqlite(5, "database is locked").what()},
      {"storage_full", "{}", false, std::string(db::kDiskFullWords) + ":database or disk is full"},
      {"unexpected", "{}", false, "内部错:boom"},
      {"needs_spaces", "{}", false, "state `spaces` is not registered for command `needs_spaces`"},
      {"async_value", R"({"v":"x"})", true, "\"x@*"},
      {"async_value", R"({"v":1})", false,
       "invalid args `v` for command `async_value`: invalid type: integer `1`, expected a string"},
      {"async_refuse", "{}", false, "异步拒绝"},
      {"async_nothing", "{}", true, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    Outcome out = h.call(c.name, c.args);
    ASSERT_TRUE(out.handled);
    EXPECT_EQ(out.ok, c.ok);
    // The thread hash cannot be known beforehand, so the star is cut off and the rest compared as
    // a prefix: "x@* with its leading quote matches any hash after the @.
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(out.text.starts_with(c.text.substr(0, c.text.size() - 1))) << out.text;
      EXPECT_NE(out.text, "\"x@" + caller + "\"") << "an async body runs on a worker thread";
    } else {
      EXPECT_EQ(out.text, c.text);
    }
  }
  EXPECT_EQ(dropped_answers(), dropped);
}

TEST(DispatcherTest, APanickingBodyStillAnswersAndThePanicGoesOn) {
  CommandHarness h({{"panics", CommandKind::Sync, false, sync_frame([]() -> bool { panic("不可能的情形"); }), nullptr}});
  auto reply = h.reply();
  // invoke is called directly because the panic passes through it to the caller, which h.call does
  // not expect.
  EXPECT_THROW(h.dispatcher.invoke(platform::PageCall{"notebook", "panics", "{}"}, reply), Panic);
  clear_panicking();
  // No wait is needed: the answer was given before the panic left invoke.
  ASSERT_EQ(reply->answers().size(), 1u);
  EXPECT_EQ(reply->answers()[0].text, "不可能的情形");
}

TEST(DispatcherTest, AnAnswerDroppedUnansweredRejectsTheCallAndIsCounted) {
  // The Answer below is destroyed at the end of its own block with nothing sent, and it is that
  // destruction which rejects the call and raises the count.
  const uint64_t dropped = dropped_answers();
  auto reply = std::make_shared<RecordingReply>();
  { Answer answer("lost", reply); }
  ASSERT_EQ(reply->answers().size(), 1u);
  EXPECT_FALSE(reply->answers()[0].ok);
  EXPECT_EQ(dropped_answers(), dropped + 1);
}

// An async command returns to the caller before its body has run; a sync call runs meanwhile.
TEST(DispatcherTest, AnAsyncCommandReturnsAtOnce) {
  auto release = std::make_shared<std::promise<void>>();
  // A std::future cannot be copied; the shared form lets the lambda that captures it be copied.
  std::shared_future<void> released = release->get_future().share();
  auto waiting = [released]() -> rt::Awaitable<std::string> {
    // The wait blocks a runtime thread; the test's runtime has two.
    released.wait();
    co_return std::string("done");
  };
  CommandHarness h({{"slow", CommandKind::Async, false, nullptr, async_frame(waiting)},
                    {"quick", CommandKind::Sync, false, sync_frame([] { return true; }), nullptr}});
  auto slow = h.reply();
  // Not h.call, which would wait up to five seconds for an answer that cannot come before the
  // release.
  ASSERT_TRUE(h.dispatcher.invoke(platform::PageCall{"notebook", "slow", "{}"}, slow));
  // This does not depend on timing: the body cannot get past its wait until release is set.
  EXPECT_TRUE(slow->answers().empty());
  Outcome quick = h.call("quick");
  EXPECT_EQ(quick.text, "true");
  // Still empty after the quick call has been answered, so that call did not have to wait for the
  // slow one.
  EXPECT_TRUE(slow->answers().empty());
  release->set_value();
  ASSERT_TRUE(slow->wait());
  EXPECT_EQ(slow->answers().size(), 1u);
  EXPECT_EQ(slow->answers()[0].text, "\"done\"");
}

}  // namespace
}  // namespace qv::commands
