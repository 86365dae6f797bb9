// The idea and topic commands through the program's dispatcher, JSON text in and out, on real
// space databases.
#include "commands/note_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/db.h"
#include "commands/guard.h"
#include "harness.h"
#include "notebook/repo.h"
#include "platform/ascii_json.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using test::CommandHarness;
using test::Outcome;

// As a weekStart this sorts after the creation time of any row the tests make, so captured_week
// comes out 0 while born_inbox and converted, which do not depend on the week, keep their counts.
constexpr const char* kFar = "9999-12-31T23:59:59.999Z";

// Two running spaces, "main" (the foreground) and "work", started vetoed so no sync task runs.
class NoteCommandsTest : public ::testing::Test {
 protected:
  // The task body given to the supervisor finishes at once with no value. The order below matters:
  // start() reaches the supervisor through h.app.spaces, so that has to be set before the two
  // spaces are started.
  NoteCommandsTest() {
    auto sup = Supervisor::create(h.runtime, 16, nullptr, [](sync::supervisor::SyncTaskInputs)
                                                              -> rt::Awaitable<std::optional<std::string>> {
      co_return std::nullopt;
    });
    h.app.spaces = std::make_shared<app::AppSpaces>(sup, h.dir.file(".boot"), std::nullopt);
    // capture_note compares its spaceId with this foreground. Tests that capture into main without
    // setting an id rely on the freshly made foreground naming main.
    h.app.fg.emplace();
    main_ = start("main");
    work_ = start("work");
  }

  // Opens a database file named after the id, so the two spaces share no rows, and hands
  // connection and clock over to the supervisor. The returned reference lets a test reach the
  // space's database lock and restart flag directly.
  RuntimeRef start(const std::string& id) {
    auto path = h.dir.file(id + ".sqlite3");
    Conn conn = db::open(path);
    // The clock is read from the connection, so it must be loaded before the connection is moved
    // into activate().
    clock::Clock clock = clock::Clock::load(conn);
    // The receiving end is a local and goes away when start() returns; no test here reads sync
    // events.
    auto [events, receiver] = rt::unbounded_channel<sync::SyncEvent>();
    return h.app.spaces->sup->activate(sync::supervisor::RuntimeSpec{.id = id,
                                                                     .db_path = path,
                                                                     .boot_dir = h.dir.file(".boot"),
                                                                     .veto = "off for the test",
                                                                     .events = events},
                                       std::move(conn), std::move(clock));
  }

  // The answer of a call that must succeed, as JSON text.
  std::string ok(const std::string& name, const json& args) {
    // A failed expectation is recorded but does not stop the test: the refusal text is still
    // returned, and a caller that parses it as JSON may then throw. When that happens, read the
    // first reported failure.
    Outcome out = h.call(name, args.dump());
    EXPECT_TRUE(out.handled && out.ok) << name << " " << args.dump() << ": " << out.text;
    return out.text;
  }
  // The refusal of a call that must fail.
  std::string refused(const std::string& name, const json& args) {
    Outcome out = h.call(name, args.dump());
    // handled must hold as well, so a command name the dispatcher does not take is not mistaken
    // for a refusal.
    EXPECT_TRUE(out.handled && !out.ok) << name << " " << args.dump() << ": " << out.text;
    return out.text;
  }
  // The answer is a JSON string; parsing it removes the quotes and gives the bare id that later
  // calls pass as an argument. The space must be the current foreground, or the capture is
  // refused.
  std::string capture(const std::string& content, const std::string& space = "main") {
    return json::parse(ok("capture_note", {{"spaceId", space}, {"content", content}})).get<std::string>();
  }
  // Fits listings that need no argument but the space.
  json list(const std::string& name, const std::string& space = "main") {
    return json::parse(ok(name, {{"spaceId", space}}));
  }
  // Keeps the order of the answer, so comparing with an Ids list checks the sorting as well as the
  // membership.
  std::vector<std::string> ids(const std::string& name, const std::string& space = "main") {
    std::vector<std::string> out;
    for (const json& row : list(name, space)) out.push_back(row["id"].get<std::string>());
    return out;
  }
  // Looks the topic up in main. An id that is not listed gives JSON null, so the caller's
  // comparison fails with a readable value instead of an exception.
  json topic(const std::string& id) {
    for (const json& row : list("list_topics")) {
      if (row["id"] == id) return row;
    }
    return nullptr;
  }
  // Returned as raw text, so the comparisons also fix the order of the keys and the number format.
  std::string stats(const std::string& week_start) {
    return ok("idea_stats", {{"spaceId", "main"}, {"weekStart", week_start}});
  }

  // Members are destroyed in reverse order, so the two runtime references are released before the
  // harness that holds the runtime and the directory of their databases. Keep h declared first.
  CommandHarness h;
  RuntimeRef main_, work_;
};

using Ids = std::vector<std::string>;

TEST_F(NoteCommandsTest, CaptureThenListShowsTheIdeaAsOneExactRecord) {
  EXPECT_EQ(ok("list_ideas", {{"spaceId", "main"}}), "[]");
  std::string id = capture("买牛奶 \"2\"\n");
  EXPECT_EQ(id.size(), 26u);
  // The creation time and the device differ from run to run, so they are taken from one listing
  // and put into the text expected of the next.
  json row = list("list_ideas")[0];
  std::string born = row["born_device"].is_null() ? "null" : row["born_device"].dump();
  // Compared as text, not as parsed JSON: this fixes the key order, the escapes of the quotes and
  // the newline, and that Chinese text is written as UTF-8. In the format string a doubled brace
  // stands for a single one.
  EXPECT_EQ(ok("list_ideas", {{"spaceId", "main"}}),
            fmt::format(R"([{{"id":"{}","content":"买牛奶 \"2\"\n","created_at":"{}","stage":"inbox",)"
                        R"("born_device":{},"topics":[]}}])",
                        id, row["created_at"].get<std::string>(), born));
  // An inbox row has three fields; stage, born_device and topics belong to list_ideas.
  EXPECT_EQ(ok("list_inbox", {{"spaceId", "main"}}),
            fmt::format(R"([{{"id":"{}","content":"买牛奶 \"2\"\n","created_at":"{}"}}])", id,
                        row["created_at"].get<std::string>()));
  EXPECT_EQ(ok("list_ideas", {{"spaceId", "work"}}), "[]");  // only the named space was written
}

// A reply that sends ASCII gets a long list written ASCII at once (the bytes ascii_json makes of
// the answer); any other answer comes as written, and the reply converts it.
TEST_F(NoteCommandsTest, AReplyThatSendsAsciiGetsTheIdeaListsWrittenInAscii) {
  // The text mixes Chinese, quotes that are escaped in both forms, and an emoji above U+FFFF,
  // which ASCII JSON has to write as a surrogate pair (U+1F331 becomes d83c, df31).
  capture("记一下 🌱 \"引号\"");
  const std::string args = json{{"spaceId", "main"}}.dump();
  for (const char* name : {"list_ideas", "list_inbox"}) {
    const std::string utf8 = ok(name, {{"spaceId", "main"}});
    const Outcome ascii = h.call_sending_ascii(name, args);
    ASSERT_TRUE(ascii.ok) << name;
    // The two listings differ here: list_ideas comes back already converted, while list_inbox is
    // still the UTF-8 text even though the reply sends ASCII.
    EXPECT_EQ(ascii.text, std::string_view(name) == "list_inbox" ? utf8 : platform::ascii_json(utf8)) << name;
  }
}

// What the foreground check lets through; a refusal writes nothing in any space.
TEST_F(NoteCommandsTest, CaptureChecksTheForegroundSpaceExactlyBeforeTheGuard) {
  // The id is reserved but not activated, so the guard finds a space that is still starting
  // instead of an unknown one.
  auto starting = h.app.spaces->sup->reserve("starting");
  struct Case {
    std::string fg, space, content;
    bool saved;
    std::string refusal;
  };
  // The refusal text shows which check stopped the call. With main in front, "MAIN" gets the
  // foreground text, although no such space exists; with "nowhere" both in front and named, the
  // comparison passes and the guard reports the unknown space.
  const std::vector<Case> cases = {
      {"main", "main", "x", true, ""},
      {"main", "main", "", true, ""},  // an idea of pictures only has no text
      {"work", "main", "x", false, kForegroundChanged},
      {"main", "MAIN", "x", false, kForegroundChanged},  // not folded, and refused before the lookup
      {"main", "main ", "x", false, kForegroundChanged},
      {"main", "", "x", false, kForegroundChanged},
      {"starting", "starting", "x", false, "空间 starting 正在启动"},  // passed the check: the guard's text
      {"nowhere", "nowhere", "x", false, "未知空间:nowhere"},
  };
  for (const Case& c : cases) {
    *h.app.fg->id.lock() = c.fg;
    // Both spaces are counted, so an idea saved into the wrong one would show too. The listings do
    // not look at the foreground, which is why they still answer while it names a space that is
    // not running.
    size_t before = list("list_ideas").size() + list("list_ideas", "work").size();
    Outcome out = h.call("capture_note", json{{"spaceId", c.space}, {"content", c.content}}.dump());
    size_t after = list("list_ideas").size() + list("list_ideas", "work").size();
    EXPECT_EQ(out.ok, c.saved) << c.fg << "/" << c.space << ": " << out.text;
    if (!c.saved) {
      EXPECT_EQ(out.text, c.refusal) << c.fg << "/" << c.space;
    }
    // A saved capture adds one row across both spaces, a refused one adds none.
    EXPECT_EQ(after, before + (c.saved ? 1 : 0)) << c.fg << "/" << c.space;
  }
  *h.app.fg->id.lock() = "work";
  // The last case left the foreground at "nowhere", so it had to be moved to work first; otherwise
  // this capture would be refused by the same check.
  capture("into work", "work");
  EXPECT_EQ(list("list_ideas", "work")[0]["content"], "into work");
}

TEST_F(NoteCommandsTest, EditKeepsTheEarlierTextInTheHistory) {
  std::string id = capture("first");
  EXPECT_EQ(ok("list_note_history", {{"spaceId", "main"}, {"id", id}}), "[]");
  EXPECT_EQ(ok("edit_note", {{"spaceId", "main"}, {"id", id}, {"content", "second"}}), "null");
  // Saving the text the idea already has is refused and must leave no history entry; the count of
  // two below would be three if it did.
  EXPECT_EQ(refused("edit_note", {{"spaceId", "main"}, {"id", id}, {"content", "second"}}), "内容未改变,无需保存");
  EXPECT_EQ(ok("edit_note", {{"spaceId", "main"}, {"id", id}, {"content", "third"}}), "null");
  // The history holds replaced texts, not the current one: after first, second and third it has
  // two entries, and "third" is found in the idea list instead.
  json history = json::parse(ok("list_note_history", {{"spaceId", "main"}, {"id", id}}));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["content"], "second");  // newest first
  EXPECT_EQ(history[1]["content"], "first");
  EXPECT_EQ(history[0].size(), 2u);  // content, archived_at
  EXPECT_EQ(list("list_ideas")[0]["content"], "third");
  // An id that no idea has gives an empty history, not a refusal.
  EXPECT_EQ(ok("list_note_history", {{"spaceId", "main"}, {"id", "01HZZZZZZZZZZZZZZZZZZZZZZZ"}}), "[]");
}

TEST_F(NoteCommandsTest, FilingUnderATitleMakesOrReusesItsTopic) {
  std::string a = capture("a"), b = capture("b"), c = capture("c");
  std::string topic =
      json::parse(ok("file_note_to_topic", {{"spaceId", "main"}, {"id", a}, {"topicId", nullptr}, {"newTitle", "读书"}}))
          .get<std::string>();
  EXPECT_EQ(ok("list_topics", {{"spaceId", "main"}}),
            fmt::format(R"([{{"id":"{}","title":"读书","color":null,"kind":null}}])", topic));
  // The same title names the same topic; a given id is answered back.
  EXPECT_EQ(ok("file_note_to_topic", {{"spaceId", "main"}, {"id", b}, {"newTitle", "读书"}}), json(topic).dump());
  // Filing by id answers that same id, so a caller gets the topic in one form whether it named a
  // title or an id.
  EXPECT_EQ(ok("file_note_to_topic", {{"spaceId", "main"}, {"id", c}, {"topicId", topic}}), json(topic).dump());
  EXPECT_EQ(list("list_topics").size(), 1u);
  // The ideas were filed in the order they were captured, so this order does not tell the two
  // times apart. What it shows is that filing moved all three from the inbox to the processed
  // list.
  EXPECT_EQ(ids("list_processed"), (Ids{c, b, a}));
  EXPECT_EQ(ids("list_inbox"), Ids{});
  EXPECT_EQ(list("list_ideas")[0]["topics"],
            json::parse(fmt::format(R"([{{"id":"{}","title":"读书","color":null,"kind":null}}])", topic)));

  // A null argument counts as absent: a null newTitle without a topicId is no topic at all, and it
  // gets the same text as giving both. A value of the wrong type is refused with the argument's
  // name before that rule applies.
  const std::vector<std::pair<json, std::string>> refusals = {
      {{{"spaceId", "main"}, {"id", a}, {"newTitle", nullptr}}, "必须且只能指定一个主题(已有 id 或新标题)"},
      {{{"spaceId", "main"}, {"id", a}, {"topicId", topic}, {"newTitle", "x"}}, "必须且只能指定一个主题(已有 id 或新标题)"},
      {{{"spaceId", "main"}, {"id", a}, {"topicId", 5}},
       "invalid args `topicId` for command `file_note_to_topic`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& [args, text] : refusals) EXPECT_EQ(refused("file_note_to_topic", args), text) << args.dump();

  // Here topicId is required, so leaving it out is an argument error, whereas file_note_to_topic
  // accepts its absence when a title is given.
  EXPECT_EQ(refused("remove_note_topic", {{"spaceId", "main"}, {"id", a}}),
            "invalid args `topicId` for command `remove_note_topic`: command remove_note_topic missing required key "
            "topicId");
  EXPECT_EQ(ok("remove_note_topic", {{"spaceId", "main"}, {"id", a}, {"topicId", topic}}), "null");
  EXPECT_EQ(ok("remove_note_topic", {{"spaceId", "main"}, {"id", a}, {"topicId", topic}}), "null");  // not linked
  // Losing its last topic puts the idea back in the inbox; b and c still have theirs and stay
  // processed.
  EXPECT_EQ(ids("list_inbox"), Ids{a});  // its last topic went
  EXPECT_EQ(ids("list_processed"), (Ids{c, b}));
}

// A space larger than one step of the count: the steps add up to the count over every row.
TEST_F(NoteCommandsTest, StatsOfALargeSpaceCountEveryRowOnce) {
  {
    // The enclosing block releases the database lock before stats() goes back through the
    // dispatcher.
    auto conn = main_->db->lock();
    // One transaction for the whole load; without it SQLite would commit each of the 45,001
    // inserts on its own. The replay flag is set and removed inside it, so it does not outlast the
    // load.
    exec(*conn, "BEGIN");
    exec(*conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");  // rows written as a replay writes them
    Stmt insert(*conn,
                "INSERT INTO items (id, content, stage, born_stage, created_at, updated_at) VALUES (?1, 'x', ?2, "
                "'inbox', ?3, ?3)");
    for (int i = 0; i < 45'001; ++i) {
      // "01J" and 23 zero-padded digits make a unique id of 26 characters, the length of a
      // captured idea's id.
      insert.bind({fmt::format("01J{:023d}", i), i % 10 == 0 ? "todo" : "filed",
                   i % 3 == 0 ? "2026-09-02T00:00:00.000Z" : "2026-08-02T00:00:00.000Z"});
      insert.step();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert.reset();
    }
    exec(*conn, "DELETE FROM sync_replay_active");
    exec(*conn, "COMMIT");
  }
  // The week starts on 1 September, so the rows dated 2 August are left out of captured_week but
  // still count in the other two numbers.
  EXPECT_EQ(stats("2026-09-01T00:00:00.000Z"), R"({"captured_week":15001,"born_inbox":45001,"converted":4501})");
}

TEST_F(NoteCommandsTest, PromoteAndRevertCrossTheBoardAndCountAsConverted) {
  EXPECT_EQ(stats("1970-01-01T00:00:00.000Z"), R"({"captured_week":0,"born_inbox":0,"converted":0})");
  std::string id = capture("写周报");
  // The answer is the idea's own id: promoting changes the existing item and makes no second one,
  // so the id also serves for the way back.
  EXPECT_EQ(ok("promote_note_to_task", {{"spaceId", "main"}, {"id", id}, {"title", "周报"}}), json(id).dump());
  EXPECT_EQ(list("list_ideas"), json::array());
  EXPECT_EQ(list("list_inbox"), json::array());
  // A promoted idea has left both listings but still counts as captured in the week and as born in
  // the inbox.
  EXPECT_EQ(stats("1970-01-01T00:00:00.000Z"), R"({"captured_week":1,"born_inbox":1,"converted":1})");
  EXPECT_EQ(stats(kFar), R"({"captured_week":0,"born_inbox":1,"converted":1})");
  EXPECT_EQ(ok("revert_task_to_inbox", {{"spaceId", "main"}, {"id", id}}), "null");
  // The item is an idea again after the first revert, so there is no task left to take back.
  EXPECT_EQ(refused("revert_task_to_inbox", {{"spaceId", "main"}, {"id", id}}), "任务不存在或在回收站,无法撤回");
  EXPECT_EQ(ids("list_inbox"), Ids{id});
  EXPECT_EQ(list("list_ideas")[0]["content"], "周报");  // the title became its text
  // converted follows the present stage, not the past: 1 while the item is a task, 0 again after
  // the revert.
  EXPECT_EQ(stats(kFar), R"({"captured_week":0,"born_inbox":1,"converted":0})");
  EXPECT_EQ(refused("idea_stats", {{"spaceId", "main"}, {"weekStart", 1}}),
            "invalid args `weekStart` for command `idea_stats`: invalid type: integer `1`, expected a string");
}

TEST_F(NoteCommandsTest, TrashRestoreAndPurgeAnswerTheirCounts) {
  EXPECT_EQ(ok("purge_archived", {{"spaceId", "main"}}), "0");
  // Listings order by millisecond timestamps: each step waits for the next millisecond, so the
  // orders asserted below are the ones a person could see.
  auto next_ms = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  std::string a = capture("a");
  next_ms();
  std::string b = capture("b");
  next_ms();
  std::string c = capture("c");
  EXPECT_EQ(ids("list_inbox"), (Ids{c, b, a}));  // newest first
  EXPECT_EQ(ok("archive_note", {{"spaceId", "main"}, {"id", a}}), "null");
  next_ms();
  EXPECT_EQ(ok("archive_note", {{"spaceId", "main"}, {"id", c}}), "null");
  EXPECT_EQ(ids("list_archived"), (Ids{c, a}));  // last trashed first
  // Both trashed ideas have left the idea list, leaving b.
  EXPECT_EQ(ids("list_ideas"), Ids{b});
  EXPECT_EQ(ok("restore_note", {{"spaceId", "main"}, {"id", c}}), "null");
  // The list sorts by capture time, so c returns ahead of b; being restored does not make an idea
  // newer.
  EXPECT_EQ(ids("list_ideas"), (Ids{c, b}));  // back in its place
  EXPECT_EQ(ids("list_archived"), Ids{a});

  // An idea in the trash is not deleted outright; it leaves through the trash.
  EXPECT_FALSE(refused("delete_note", {{"spaceId", "main"}, {"id", a}}).empty());
  // b is not in the trash, so it may be deleted directly, unlike a just above.
  EXPECT_EQ(ok("delete_note", {{"spaceId", "main"}, {"id", b}}), "null");
  EXPECT_EQ(ok("archive_note", {{"spaceId", "main"}, {"id", c}}), "null");
  EXPECT_EQ(ok("purge_note", {{"spaceId", "main"}, {"id", c}}), "null");
  // The row went with the first purge, so the second one matches nothing and is refused with the
  // number of rows deleted, 0.
  EXPECT_EQ(refused("purge_note", {{"spaceId", "main"}, {"id", c}}), "彻底删除失败:这条灵感不在回收站,删除行数 0");
  // Only a is still in the trash: b was deleted directly and c was purged. The count is therefore
  // 1, and a second call finds nothing and answers 0 without a refusal.
  EXPECT_EQ(ok("purge_archived", {{"spaceId", "main"}}), "1");
  EXPECT_EQ(ok("purge_archived", {{"spaceId", "main"}}), "0");
  EXPECT_EQ(list("list_archived"), json::array());
  EXPECT_EQ(list("list_ideas"), json::array());
  // Items deleted for good leave the statistics too: born_inbox falls back to 0 although three
  // ideas were captured.
  EXPECT_EQ(stats("1970-01-01T00:00:00.000Z"), R"({"captured_week":0,"born_inbox":0,"converted":0})");
}

// The optional limit of the idea list a view draws first: the head of the list, the whole list
// without it (the trashed ideas stay out either way); a limit that is not a count is refused like
// any argument.
TEST_F(NoteCommandsTest, ALimitAnswersTheHeadOfTheList) {
  auto next_ms = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  Ids made;
  for (const char* content : {"a", "b", "c", "d"}) {
    // Inserting at the front keeps made newest first, as the list is: after the loop it holds the
    // ids of d, c, b, a.
    made.insert(made.begin(), capture(content));
    next_ms();
  }
  // This trashes a and c, so the live list is d, b, that is made[0] and made[2].
  for (const std::string& id : {made[3], made[1]}) ok("archive_note", {{"spaceId", "main"}, {"id", id}});
  auto ids_of = [](const std::string& text) {
    Ids out;
    for (const json& row : json::parse(text)) out.push_back(row["id"].get<std::string>());
    return out;
  };
  struct Case {
    json limit;
    Ids ideas;
  };
  // A null limit means the whole list, while 0 means no rows. 4294967295 is the largest u32 and is
  // accepted, even though it is far more than the list holds.
  for (const Case& c : std::vector<Case>{{nullptr, {made[0], made[2]}},
                                         {0, {}},
                                         {1, {made[0]}},
                                         {2, {made[0], made[2]}},
                                         {4294967295u, {made[0], made[2]}}}) {
    EXPECT_EQ(ids_of(ok("list_ideas", {{"spaceId", "main"}, {"limit", c.limit}})), c.ideas) << c.limit;
  }
  // Giving a limit also changes the shape of a row: it gains a rowid, which has to be removed
  // before it can equal a row of the plain list.
  json first = json::parse(ok("list_ideas", {{"spaceId", "main"}, {"limit", 1}}))[0];
  EXPECT_EQ(first.size(), list("list_ideas")[0].size() + 1);  // and its key
  first.erase("rowid");
  EXPECT_EQ(first, list("list_ideas")[0]);
  // A whole number outside u32 is an invalid value, and 4294967296 is the first one too large; a
  // fraction or a string is an invalid type, even where the string holds digits.
  for (const auto& [limit, detail] : std::vector<std::pair<json, std::string>>{
           {-1, "invalid value: integer `-1`, expected u32"},
           {4294967296u, "invalid value: integer `4294967296`, expected u32"},
           {1.5, "invalid type: floating point `1.5`, expected u32"},
           {"30", "invalid type: string \"30\", expected u32"}}) {
    EXPECT_EQ(refused("list_ideas", {{"spaceId", "main"}, {"limit", limit}}),
              fmt::format("invalid args `limit` for command `list_ideas`: {}", detail));
  }
}

// Pages of the idea list (a limit, and after the first the key of the last row read): read one
// after another they are the whole list, whatever the page size, with the ideas of both idea columns
// (inbox and filed) merged by time and equal times by rowid, newest first; a key alone gives the
// rest of the list, and a refused key names what is wrong with it.
TEST_F(NoteCommandsTest, PagesOfTheIdeaListAreTheWholeList) {
  Ids made;
  // Newest first again: made[0] is "note 8" and made[8] is "note 0".
  for (int k = 0; k < 9; ++k) made.insert(made.begin(), capture(fmt::format("note {}", k)));
  for (const std::string& id : {made[1], made[2], made[5]})
    ok("file_note_to_topic", {{"spaceId", "main"}, {"id", id}, {"topicId", nullptr}, {"newTitle", "工作"}});
  // One idea goes to the trash, so eight of the nine are left to page through.
  ok("archive_note", {{"spaceId", "main"}, {"id", made[4]}});
  {  // three notes of one time in each column, and two of another: ties across every page boundary
    auto conn = main_->db->lock();
    // Notes 0, 3 and 6 of made are in the inbox and 1, 2 and 5 are filed. With one time for all
    // six, rowid alone decides how the two columns interleave.
    exec(*conn, "UPDATE items SET created_at = '2026-09-02T00:00:00.000Z' WHERE id IN (?1, ?2, ?3, ?4, ?5, ?6)",
         {made[0], made[1], made[2], made[3], made[5], made[6]});
    exec(*conn, "UPDATE items SET created_at = '2026-09-01T00:00:00.000Z' WHERE id IN (?1, ?2)", {made[7], made[8]});
  }
  const json whole = list("list_ideas");
  Ids order;
  for (const json& row : whole) {
    order.push_back(row["id"].get<std::string>());
    EXPECT_FALSE(row.contains("rowid"));  // the whole list as ever: the key is a page's
  }
  // A page's rows as the whole list writes them, each checked to carry its key.
  const auto bare = [](json page) {
    // The page arrives by value, so erasing the key here leaves the caller's copy whole; the loop
    // below still needs the rowid of its last row.
    for (json& row : page) {
      EXPECT_TRUE(row["rowid"].is_number_integer()) << row;
      row.erase("rowid");
    }
    return page;
  };
  // The trashed made[4] is missing. Within a time the later capture comes first, as it has the
  // larger rowid.
  EXPECT_EQ(order, (Ids{made[0], made[1], made[2], made[3], made[5], made[6], made[7], made[8]}));  // later rowid first
  // With eight live rows, size 3 gives pages of 3, 3 and 2, size 8 gives a full page followed by
  // an empty one, and size 9 ends on its first page.
  for (size_t size = 1; size <= 9; ++size) {
    json joined = json::array();
    json after = nullptr;
    for (;;) {
      const json page = json::parse(ok("list_ideas", {{"spaceId", "main"}, {"limit", size}, {"after", after}}));
      for (const json& row : bare(page)) joined.push_back(row);
      // A page shorter than asked is the last. This test must come before the next line, because
      // page.back() needs a row and the closing page can be empty.
      if (page.size() < size) break;
      // Both parts of the key are needed: six rows share one time, so a time alone would repeat or
      // skip rows when a page ends among them.
      after = json::array({page.back()["created_at"], page.back()["rowid"]});
    }
    EXPECT_EQ(joined, whole) << "pages of " << size;
  }
  const json head = json::parse(ok("list_ideas", {{"spaceId", "main"}, {"limit", 4}}));
  // Row 4 of the list lies inside the group of six equal times, so the rest has to begin in the
  // middle of a tie, at made[5].
  const json rest = json::parse(ok("list_ideas", {{"spaceId", "main"}, {"after", json::array({head[3]["created_at"], head[3]["rowid"]})}}));
  EXPECT_EQ(bare(rest), json(std::vector<json>(whole.begin() + 4, whole.end())));
  // The key has the oldest time in the list and a rowid below those SQLite hands out, so nothing
  // comes after it; the answer is an empty page, not a refusal.
  EXPECT_EQ(ok("list_ideas", {{"spaceId", "main"}, {"limit", 3}, {"after", json::array({"2026-09-01T00:00:00.000Z", 0})}}), "[]");
  // A key must be a pair of a string and a whole number. The length is reported for a short array,
  // and the type of the offending part for the others.
  for (const auto& [after, detail] : std::vector<std::pair<json, std::string>>{
           {json::array({"2026-09-01T00:00:00.000Z"}), "invalid length 1, expected a tuple of size 2"},
           {"2026-09-01T00:00:00.000Z", "invalid type: string \"2026-09-01T00:00:00.000Z\", expected a tuple of size 2"},
           {json::array({"2026-09-01T00:00:00.000Z", "5"}), "invalid type: string \"5\", expected i64"},
           {json::array({5, 5}), "invalid type: integer `5`, expected a string"}}) {
    EXPECT_EQ(refused("list_ideas", {{"spaceId", "main"}, {"after", after}}),
              fmt::format("invalid args `after` for command `list_ideas`: {}", detail));
  }
}

TEST_F(NoteCommandsTest, ListingsAnswerWhileARestartIsPendingAndWritesAreRefused) {
  // Captured before the restart flag is set, since a capture after it would be refused.
  std::string id = capture("x");
  *main_->restart->lock() = "引擎装配失败";
  const std::string restart = "此空间需要重启澄屿完成初始同步装配:引擎装配失败";
  for (const char* name : {"list_ideas", "list_inbox", "list_archived", "list_processed", "list_topics",
                           "list_topics_full", "list_topic_tree"}) {
    // Calls the harness directly and checks success alone, because these listings have different
    // contents.
    EXPECT_TRUE(h.call(name, R"({"spaceId":"main"})").ok) << name;
  }
  EXPECT_EQ(refused("capture_note", {{"spaceId", "main"}, {"content", "y"}}), restart);
  EXPECT_EQ(refused("archive_note", {{"spaceId", "main"}, {"id", id}}), restart);
  EXPECT_EQ(refused("create_topic", {{"spaceId", "main"}, {"title", "t"}}), restart);
  // The same single idea shows that neither the refused capture nor the refused archive changed
  // anything.
  EXPECT_EQ(ids("list_ideas"), Ids{id});
  // A pending restart does not stop a listing, but an unknown space does.
  EXPECT_EQ(refused("list_ideas", {{"spaceId", "gone"}}), "未知空间:gone");
  EXPECT_EQ(refused("list_topics", {{"spaceId", "gone"}}), "未知空间:gone");
}

// ---- topics -------------------------------------------------------------------------------------

TEST_F(NoteCommandsTest, TopicListingsShowOnlyLiveFiledIdeas) {
  for (const char* name : {"list_topics", "list_topics_full", "list_topic_tree"}) EXPECT_EQ(list(name), json::array());
  // The title is trimmed before it is stored, so the plain form further down collides with this
  // topic and is refused.
  std::string t1 = json::parse(ok("create_topic", {{"spaceId", "main"}, {"title", "  甲 "}})).get<std::string>();
  std::string t2 = json::parse(ok("create_topic", {{"spaceId", "main"}, {"title", "乙"}})).get<std::string>();
  // A result of 0 from rfind at position 0 means the refusal starts with this text; what follows
  // it is not checked.
  EXPECT_EQ(refused("create_topic", {{"spaceId", "main"}, {"title", "甲"}}).rfind("标签「甲」已存在", 0), 0u);
  std::string filed = capture("filed"), trashed = capture("trashed");
  capture("still in the inbox");
  ok("file_note_to_topic", {{"spaceId", "main"}, {"id", filed}, {"topicId", t2}});
  ok("file_note_to_topic", {{"spaceId", "main"}, {"id", trashed}, {"topicId", t1}});
  ok("archive_note", {{"spaceId", "main"}, {"id", trashed}});

  json full = list("list_topics_full");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0]["id"], t1);
  EXPECT_EQ(full[0]["title"], "甲");
  EXPECT_FALSE(full[0]["position"].is_null());
  EXPECT_EQ(full[0]["notes"], json::array());  // its only idea is in the trash
  EXPECT_EQ(full[1]["notes"].size(), 1u);
  EXPECT_EQ(full[1]["notes"][0]["id"], filed);
  EXPECT_EQ(full[1]["notes"][0].size(), 3u);  // an InboxNote
  // The tree leaves out a topic without a live filed idea, while list_topics_full keeps it with an
  // empty notes array. So t1 is missing here and t2 has the same form in both.
  json tree = list("list_topic_tree");
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0], full[1]);
}

TEST_F(NoteCommandsTest, TopicWritesPassOptionalArgumentsAsAbsent) {
  std::string a = json::parse(ok("create_topic", {{"spaceId", "main"}, {"title", "a"}})).get<std::string>();
  std::string b = json::parse(ok("create_topic", {{"spaceId", "main"}, {"title", "b"}})).get<std::string>();
  std::string c = json::parse(ok("create_topic", {{"spaceId", "main"}, {"title", "c"}})).get<std::string>();
  EXPECT_EQ(ids("list_topics"), (Ids{a, b, c}));

  // No previous neighbour and a as the next one puts c in front of the first topic.
  EXPECT_EQ(ok("reorder_topic", {{"spaceId", "main"}, {"id", c}, {"prevId", nullptr}, {"nextId", a}}), "null");
  EXPECT_EQ(ids("list_topics"), (Ids{c, a, b}));
  // nextId is left out instead of null and counts the same: c follows b, at the end.
  EXPECT_EQ(ok("reorder_topic", {{"spaceId", "main"}, {"id", c}, {"prevId", b}}), "null");
  EXPECT_EQ(ids("list_topics"), (Ids{a, b, c}));
  // With no neighbour on either side the call is still accepted; the resulting order is not
  // checked.
  EXPECT_EQ(ok("reorder_topic", {{"spaceId", "main"}, {"id", b}, {"prevId", nullptr}, {"nextId", nullptr}}), "null");

  // The colour is kept as typed, with its mixed case, whereas the kind set next loses its
  // surrounding spaces.
  EXPECT_EQ(ok("set_topic_color", {{"spaceId", "main"}, {"id", a}, {"color", "#A0b1C2"}}), "null");
  EXPECT_EQ(ok("set_topic_kind", {{"spaceId", "main"}, {"id", a}, {"kind", " 项目 "}}), "null");
  EXPECT_EQ(ok("update_topic", {{"spaceId", "main"}, {"id", a}, {"title", "A"}}), "null");
  EXPECT_EQ(topic(a), json::parse(fmt::format(
                                        R"({{"id":"{}","title":"A","color":"#A0b1C2","kind":"项目"}})", a)));
  EXPECT_EQ(refused("set_topic_color", {{"spaceId", "main"}, {"id", a}, {"color", "red"}}),
            "颜色格式非法(应为 #RRGGBB):red");
  // Null clears the colour, and leaving kind out altogether on the next line clears the kind in
  // the same way.
  EXPECT_EQ(ok("set_topic_color", {{"spaceId", "main"}, {"id", a}, {"color", nullptr}}), "null");
  EXPECT_EQ(ok("set_topic_kind", {{"spaceId", "main"}, {"id", a}}), "null");
  EXPECT_EQ(topic(a), json::parse(fmt::format(
                                        R"({{"id":"{}","title":"A","color":null,"kind":null}})", a)));

  // A merge answers the target; without a new title the survivor keeps its own.
  std::string idea = capture("i");
  ok("file_note_to_topic", {{"spaceId", "main"}, {"id", idea}, {"topicId", b}});
  // A single id must still come in an array. The bare string fails as an argument, while the empty
  // array in the next call is well formed and is refused by the command itself.
  EXPECT_EQ(refused("merge_topics", {{"spaceId", "main"}, {"sourceIds", b}, {"targetId", a}}),
            "invalid args `sourceIds` for command `merge_topics`: invalid type: string \"" + b +
                "\", expected a sequence");
  EXPECT_EQ(refused("merge_topics", {{"spaceId", "main"}, {"sourceIds", json::array()}, {"targetId", a}}),
            "没有要合并的源主题");
  EXPECT_EQ(list("list_topics").size(), 3u);  // the refusals changed nothing
  EXPECT_EQ(ok("merge_topics", {{"spaceId", "main"}, {"sourceIds", {b, c}}, {"targetId", a}}), json(a).dump());
  json topics = list("list_topics");
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0]["title"], "A");
  // The idea was filed under b, which the merge removed; its link now points to the target.
  EXPECT_EQ(list("list_ideas")[0]["topics"][0]["id"], a);

  EXPECT_EQ(ok("delete_topic", {{"spaceId", "main"}, {"id", a}}), "null");
  EXPECT_EQ(list("list_topics"), json::array());
  EXPECT_EQ(ids("list_processed"), Ids{idea});  // stays filed without a topic
}

}  // namespace
}  // namespace qv::commands
