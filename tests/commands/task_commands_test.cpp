/*
 * Drives the task and board-column commands by name with JSON arguments, checks the text they
 * answer with, and reads the result back through the list commands. The base fixture works on the
 * space "main"; the derived one also sets the sync state that opens or closes column editing:
 * stored account, roster, engine flag and the latch in sync_meta. Where several checks could
 * refuse a call, the exact refusal text shows which of them answered first. Steps inside a test
 * build on each other's state, so most cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include "base/platform/protect.h"
#include "commands/guard.h"
#include "commands/task_commands.h"
#include "base/sql.h"
#include "oplog/clock.h"
#include "space_harness.h"
#include "syncconf/config.h"
#include "syncconf/epoch_gate.h"

namespace qv::commands::test {
namespace {

using nlohmann::json;

class TaskCommandsTest : public SpaceCommandTest {
 protected:
  // The command answers with a JSON string, quotes included; parsing it gives the bare id that
  // later arguments and comparisons need.
  std::string create(const std::string& title) {
    return json::parse(ok("create_task", {{"spaceId", "main"}, {"title", title}})).get<std::string>();
  }
  // The default list is the live board: archived and sealed tasks are absent from it and have list
  // commands of their own, which can be named here.
  json tasks(const char* list = "list_tasks") { return ok_json(list, {{"spaceId", "main"}}); }
};

TEST_F(TaskCommandsTest, CreateTaskChecksTheForegroundFirst) {
  start("other");
  struct Case {
    const char* fg;
    const char* space;
    const char* title;
    bool created;
  };
  // "MAIN" and "main " also expect the foreground text, not a complaint about an unknown space, so
  // the id is compared exactly, without folding case or trimming, before any lookup could answer.
  const Case cases[] = {
      {"main", "main", "写周报", true},
      {"other", "main", "写周报", false},  // the foreground moved meanwhile
      {"other", "main", "", false},       // refused before the title is looked at
      {"main", "MAIN", "写周报", false},    // letter case counts
      {"main", "main ", "写周报", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fg) + " / " + c.space);
    *h.app.fg->id.lock() = c.fg;
    // Read after the foreground was switched: listing is not tied to the foreground, so "main" can
    // be counted even in the rows where "other" is in front.
    const size_t before = tasks().size();
    Outcome out = call("create_task", {{"spaceId", c.space}, {"title", c.title}});
    EXPECT_EQ(out.ok, c.created) << out.text;
    if (!c.created) {
      EXPECT_EQ(out.text, kForegroundChanged);
    }
    *h.app.fg->id.lock() = "main";
    // Compared with the count before the call because the rows share one space: the first goes
    // from 0 to 1, and the refused ones after it stay at 1.
    EXPECT_EQ(tasks().size(), before + (c.created ? 1 : 0));
  }
  // "other" is a running space, and it is the foreground: the task lands there.
  *h.app.fg->id.lock() = "other";
  EXPECT_TRUE(call("create_task", {{"spaceId", "other"}, {"title", "x"}}).ok);
  EXPECT_EQ(ok_json("list_tasks", {{"spaceId", "other"}}).size(), 1u);
  // In the foreground a blank title reaches the domain, which refuses it.
  const std::string blank = refused("create_task", {{"spaceId", "other"}, {"title", " \u3000 "}});
  // The title is a space, an ideographic space (U+3000) and a space, so the blank check has to
  // know more than ASCII whitespace. A text other than the foreground one shows that this call got
  // past the foreground check.
  EXPECT_NE(blank, kForegroundChanged);
  EXPECT_EQ(ok_json("list_tasks", {{"spaceId", "other"}}).size(), 1u);
}

TEST_F(TaskCommandsTest, CreateAndListWithAbsentOrNullOptions) {
  const std::string a = create("只有标题");
  EXPECT_EQ(a.size(), 26u);
  const std::string b = json::parse(ok("create_task", {{"spaceId", "main"},
                                                       {"title", "三个空"},
                                                       {"dueOn", nullptr},
                                                       {"priority", nullptr},
                                                       {"topicId", nullptr}}))
                            .get<std::string>();
  json list = tasks();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], b);  // a new task stands at the top of "todo"
  // One task was created without the optional keys and the other with explicit nulls; both must
  // read back alike. No topics means an empty array, not null.
  for (const json& task : list) {
    EXPECT_EQ(task["status"], "todo");
    EXPECT_TRUE(task["due_on"].is_null());
    EXPECT_TRUE(task["priority"].is_null());
    EXPECT_EQ(task["topics"], json::array());
  }
  // The record's keys come in their fixed order.
  const std::string text = ok("list_tasks", {{"spaceId", "main"}});
  // The raw text is searched because a parsed json object sorts its keys and would hide their
  // order. Offset 1 is right behind the opening "[", so the record must also be the first. The
  // match stops before the value of created_at, which differs from run to run.
  EXPECT_EQ(text.find("{\"id\":\"" + b + "\",\"title\":\"三个空\",\"status\":\"todo\",\"created_at\":"), 1u) << text;
}

// One task goes through every state and keeps its id throughout. The counts returned by the bulk
// commands depend on what earlier steps left behind, so a step added in between can change them.
TEST_F(TaskCommandsTest, Lifecycle) {
  const std::string id = create("发版");
  const json sid = "main";
  EXPECT_EQ(ok("set_task_due", {{"spaceId", sid}, {"id", id}, {"dueOn", "2026-12-31"}}), "null");
  EXPECT_EQ(ok("set_task_priority", {{"spaceId", sid}, {"id", id}, {"priority", 3}}), "null");
  EXPECT_EQ(ok("rename_task", {{"spaceId", sid}, {"id", id}, {"title", "发布"}}), "null");
  json task = tasks()[0];
  EXPECT_EQ(task["title"], "发布");
  EXPECT_EQ(task["due_on"], "2026-12-31");
  EXPECT_EQ(task["priority"], 3);
  // Null and a missing key both clear.
  EXPECT_EQ(ok("set_task_due", {{"spaceId", sid}, {"id", id}, {"dueOn", nullptr}}), "null");
  EXPECT_EQ(ok("set_task_priority", {{"spaceId", sid}, {"id", id}}), "null");
  task = tasks()[0];
  EXPECT_TRUE(task["due_on"].is_null());
  EXPECT_TRUE(task["priority"].is_null());
  // The domain's refusals pass unchanged; nothing is written.
  EXPECT_FALSE(call("set_task_priority", {{"spaceId", sid}, {"id", id}, {"priority", 4}}).ok);
  // This date has the right shape but names a day February does not have, so a check of the format
  // alone would let it through.
  EXPECT_FALSE(call("set_task_due", {{"spaceId", sid}, {"id", id}, {"dueOn", "2026-02-30"}}).ok);
  // Still null from the clearing above: the refused 4 left no trace, while 3 was accepted earlier.
  EXPECT_TRUE(tasks()[0]["priority"].is_null());

  // Trash, restore, purge with their counts, 0 included.
  EXPECT_EQ(ok("purge_archived_tasks", {{"spaceId", sid}}), "0");
  EXPECT_EQ(ok("archive_task", {{"spaceId", sid}, {"id", id}}), "null");
  EXPECT_EQ(tasks(), json::array());
  EXPECT_EQ(tasks("list_archived_tasks")[0]["id"], id);
  EXPECT_EQ(ok("restore_task", {{"spaceId", sid}, {"id", id}}), "null");
  EXPECT_EQ(tasks().size(), 1u);
  const std::string other = create("废弃");
  ok("archive_task", {{"spaceId", sid}, {"id", other}});
  EXPECT_EQ(ok("purge_task", {{"spaceId", sid}, {"id", other}}), "null");
  const std::string third = create("也废弃");
  ok("archive_task", {{"spaceId", sid}, {"id", third}});
  // Only the third task is counted: the second was already purged by id, and the first was
  // restored and so is no longer in the archive.
  EXPECT_EQ(ok("purge_archived_tasks", {{"spaceId", sid}}), "1");
  EXPECT_EQ(tasks("list_archived_tasks"), json::array());

  // Seal and unseal: only "done" can be sealed.
  EXPECT_FALSE(call("seal_task", {{"spaceId", sid}, {"id", id}}).ok);
  // The bulk command counts 0 when nothing is done, whereas sealing a single task that is not done
  // is refused.
  EXPECT_EQ(ok("seal_done_tasks", {{"spaceId", sid}}), "0");
  EXPECT_EQ(ok("update_task_status", {{"spaceId", sid}, {"id", id}, {"to", "done"}}), "null");
  EXPECT_EQ(ok("seal_task", {{"spaceId", sid}, {"id", id}}), "null");
  json sealed = tasks("list_sealed_tasks");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_FALSE(sealed[0]["sealed_at"].is_null());
  EXPECT_FALSE(sealed[0]["done_at"].is_null());
  EXPECT_EQ(ok("unseal_task", {{"spaceId", sid}, {"id", id}}), "null");
  // Nothing set the status again after the unseal, so a count of 1 shows that unsealing puts the
  // task back in "done".
  EXPECT_EQ(ok("seal_done_tasks", {{"spaceId", sid}}), "1");
  EXPECT_EQ(tasks(), json::array());
}

TEST_F(TaskCommandsTest, TaggingByIdAndTitle) {
  const std::string id = create("带标签");
  const json sid = "main";
  const std::string topic = json::parse(ok("add_task_topic_by_title", {{"spaceId", sid}, {"id", id}, {"title", " 工作 "}}));
  // The first call passed the title with spaces around it. Getting the same id back shows that
  // titles are trimmed before the lookup and that an existing topic is reused; the single chip
  // below shows that the second call added no second link.
  EXPECT_EQ(json::parse(ok("add_task_topic_by_title", {{"spaceId", sid}, {"id", id}, {"title", "工作"}})), topic);
  json chips = tasks()[0]["topics"];
  ASSERT_EQ(chips.size(), 1u);
  EXPECT_EQ(chips[0]["id"], topic);
  EXPECT_EQ(chips[0]["title"], "工作");
  EXPECT_TRUE(chips[0]["kind"].is_null());
  EXPECT_EQ(ok("add_task_topic", {{"spaceId", sid}, {"id", id}, {"topicId", topic}}), "null");  // already on it
  EXPECT_EQ(ok("remove_task_topic", {{"spaceId", sid}, {"id", id}, {"topicId", topic}}), "null");
  EXPECT_EQ(tasks()[0]["topics"], json::array());
  // Removing the tag cut only the link. The topic itself still exists, so its id can be linked
  // again.
  EXPECT_EQ(ok("add_task_topic", {{"spaceId", sid}, {"id", id}, {"topicId", topic}}), "null");
  EXPECT_EQ(tasks()[0]["topics"].size(), 1u);
  // A topic id that names no topic is refused and links nothing.
  EXPECT_FALSE(call("add_task_topic", {{"spaceId", sid}, {"id", id}, {"topicId", "nope"}}).ok);
  EXPECT_EQ(tasks()[0]["topics"].size(), 1u);
  // The new task can carry its topic from the start.
  const std::string tagged = json::parse(ok("create_task", {{"spaceId", sid}, {"title", "t"}, {"topicId", topic}}));
  EXPECT_EQ(tasks()[0]["id"], tagged);
  EXPECT_EQ(tasks()[0]["topics"][0]["id"], topic);
}

TEST_F(TaskCommandsTest, FrameRefusesIllTypedArgumentsBeforeTheSpace) {
  const std::string id = create("x");
  struct Case {
    const char* name;
    json args;
    const char* text;
  };
  // The JSON type counts, not the value: 2.0 is refused although it is a whole number. A wrong
  // element inside a list is reported under the list's key, without its index. A missing
  // orderedIds is an error, unlike a missing priority, which stands for null.
  const std::vector<Case> cases = {
      {"create_task", {{"spaceId", "main"}, {"title", "x"}, {"priority", 2.0}},
       "invalid args `priority` for command `create_task`: invalid type: floating point `2.0`, expected i64"},
      {"create_task", {{"spaceId", "main"}, {"title", "x"}, {"priority", "2"}},
       "invalid args `priority` for command `create_task`: invalid type: string \"2\", expected i64"},
      {"rename_task", {{"spaceId", "main"}, {"id", 5}, {"title", "x"}},
       "invalid args `id` for command `rename_task`: invalid type: integer `5`, expected a string"},
      {"reorder_task",
       {{"spaceId", "main"}, {"id", id}, {"fromStatus", "todo"}, {"toStatus", "todo"}, {"baseTargetIds", {id}},
        {"orderedIds", {5}}},
       "invalid args `orderedIds` for command `reorder_task`: invalid type: integer `5`, expected a string"},
      {"reorder_task",
       {{"spaceId", "main"}, {"id", id}, {"fromStatus", "todo"}, {"toStatus", "todo"}, {"baseTargetIds", {id}}},
       "invalid args `orderedIds` for command `reorder_task`: command reorder_task missing required key orderedIds"},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.name, c.args), c.text);
  EXPECT_EQ(tasks()[0]["title"], "x");
}

// A drop sends the target column's ids before and after the move. Within one column the card is in
// both lists, as in {b} and {b}; coming from another column it is only in the second, as in {a}
// and {b, a}.
TEST_F(TaskCommandsTest, BoardMoves) {
  const std::string a = create("a"), b = create("b");  // todo: b, a
  const json sid = "main";
  EXPECT_EQ(ok("update_task_status", {{"spaceId", sid}, {"id", a}, {"to", "doing"}}), "null");
  // Setting the status a task already has is refused, while the drop below that leaves everything
  // in place succeeds.
  EXPECT_FALSE(call("update_task_status", {{"spaceId", sid}, {"id", a}, {"to", "doing"}}).ok);
  // A drop that changes nothing succeeds; an empty "after" misses the card.
  EXPECT_EQ(ok("reorder_task", {{"spaceId", sid}, {"id", b}, {"fromStatus", "todo"}, {"toStatus", "todo"},
                                {"baseTargetIds", {b}}, {"orderedIds", {b}}}),
            "null");
  EXPECT_FALSE(call("reorder_task", {{"spaceId", sid}, {"id", b}, {"fromStatus", "todo"}, {"toStatus", "todo"},
                                     {"baseTargetIds", {b}}, {"orderedIds", json::array()}})
                   .ok);
  // b dropped above a in "doing".
  EXPECT_EQ(ok("reorder_task", {{"spaceId", sid}, {"id", b}, {"fromStatus", "todo"}, {"toStatus", "doing"},
                                {"baseTargetIds", {a}}, {"orderedIds", {b, a}}}),
            "null");
  json list = tasks();
  EXPECT_EQ(list[0]["id"], b);
  EXPECT_EQ(list[1]["id"], a);
  EXPECT_EQ(list[0]["status"], "doing");
  // The filtered board: a moves back to the top of the visible "doing".
  EXPECT_EQ(ok("reorder_task_visible", {{"spaceId", sid}, {"id", a}, {"fromStatus", "doing"}, {"toStatus", "doing"},
                                        {"baseVisibleIds", {b, a}}, {"visibleAfter", {a, b}}}),
            "null");
  EXPECT_EQ(tasks()[0]["id"], a);
}

// The gate decisions as the page sees them, through the column writes, the moves and the view.
class GateCommandsTest : public TaskCommandsTest {
 protected:
  // Used twice: as the account stored for the space and as the tail of the latch expected after a
  // successful gated write. A latch ending in another id does not count.
  static constexpr const char* kAccount = "01HZY3M7Q8R9S0T1V2W3X4Y5AA";
  static constexpr const char* kMe = "01HZY3M7Q8R9S0T1V2W3X4ME00";
  static constexpr const char* kPeer = "01HZY3M7Q8R9S0T1V2W3X4AA00";

  // The fake is in place before a test body stores account keys, and the destructor resets it so
  // that later tests in the same process do not inherit it.
  GateCommandsTest() { platform::set_protector(platform::fake_protector()); }
  ~GateCommandsTest() override { platform::set_protector(nullptr); }

  // Sets both the stored account and the running space's engine flag. It leaves the roster alone,
  // so a test calls roster() as well to settle what the gate decides.
  void bind_account() {
    sync::transport::Key32 k{};
    write_space_db(sup(), "main", [&](Conn& conn) {
      sync::transport::store_account(conn, kAccount, k, k, "wss://relay.example", true);
    });
    main->engine_ready->store(true);
  }
  // Replaces the whole roster. With a peer, that peer's flag is false and the gate closes unless
  // latched; without one, only this device remains, with its flag true. Device id and roster
  // change under one lock, so no reader sees one without the other.
  void roster(bool peer) {
    auto status = main->status->lock();
    status->device_id = kMe;
    status->roster = peer ? std::vector<sync::RosterEntry>{{kMe, true}, {kPeer, false}}
                          : std::vector<sync::RosterEntry>{{kMe, true}};
  }
  // Reads the stored value directly instead of asking the gate, so a test can tell an open gate
  // from a written latch. Empty when no latch is stored.
  std::optional<std::string> latch() {
    return read_space(sup(), "main", [](const Conn& conn) { return clock::read_sync_meta(conn, "board_columns_latch"); });
  }
  std::string gate() { return ok("board_column_gate", {{"spaceId", "main"}}); }
  // Overwrites an existing key, which lets a test plant a latch or a bootstrap mark whatever was
  // there before.
  void set_meta(const std::string& key, const std::string& value) {
    write_space_db(sup(), "main", [&](Conn& conn) {
      exec(conn, "INSERT OR REPLACE INTO sync_meta (key, value) VALUES (?1, ?2)", {key, value});
    });
  }
};

// The views are compared as whole texts, key order included. When the gate is closed, the reason
// is the same text that a refused column write returns.
constexpr const char* kOpen = R"({"can_manage":true,"reason":null,"blocked_by":null})";
// The reason is pasted in without JSON escaping, so this matches only while that text contains no
// quote, backslash or control character.
const std::string kPeersView = std::string(R"({"can_manage":false,"reason":")") +
                               std::string(sync::transport::kPeersNotReadyText) + R"(","blocked_by":"peers"})";
const std::string kTransitionView = std::string(R"({"can_manage":false,"reason":")") +
                                    std::string(sync::transport::kConfigTransitionText) +
                                    R"(","blocked_by":"config_transition"})";

TEST_F(GateCommandsTest, UnsharedSpaceEditsColumnsWithoutALatch) {
  const json sid = "main";
  EXPECT_EQ(gate(), kOpen);
  const std::string col = json::parse(ok("create_board_column", {{"spaceId", sid}, {"title", " 复盘 "}}));
  EXPECT_EQ(ok("rename_board_column", {{"spaceId", sid}, {"id", col}, {"title", "周复盘"}}), "null");
  EXPECT_EQ(ok("reorder_board_column", {{"spaceId", sid}, {"id", col}, {"prevId", nullptr}, {"nextId", "todo"}}),
            "null");
  json columns = ok_json("list_board_columns", {{"spaceId", sid}});
  // Six columns besides the new one. The count is still 7 after the deletion below, because a
  // deleted column stays in the list, marked as such.
  ASSERT_EQ(columns.size(), 7u);
  std::vector<std::string> ids;
  for (const json& c : columns) ids.push_back(c["id"]);
  // A missing column would fail here too: std::find would return end(), which is not less than any
  // position.
  EXPECT_LT(std::find(ids.begin(), ids.end(), col), std::find(ids.begin(), ids.end(), std::string("todo")));
  EXPECT_EQ(ok("delete_board_column", {{"spaceId", sid}, {"id", col}}), "null");
  // Deleted columns are listed, in position order with the live ones.
  const std::string text = ok("list_board_columns", {{"spaceId", sid}});
  // Matching from the id to the closing brace fixes the order of the keys and rules out extra ones
  // after the last.
  EXPECT_NE(text.find(R"({"id":")" + col +
                      R"(","title":"周复盘","kind":"task","system":false,"title_overridden":true,)"
                      R"("deleted":true,"live_items":0,"deletable":true})"),
            std::string::npos)
      << text;
  EXPECT_EQ(json::parse(text).size(), 7u);
  // Create, rename, reorder and delete have all passed the open gate by now. A latch names an
  // account, and this space has none.
  EXPECT_FALSE(latch().has_value());

  // No identity, but an engine assembled or a bootstrap under way: the peers decide.
  main->engine_ready->store(true);
  EXPECT_EQ(gate(), kPeersView);
  EXPECT_EQ(refused("create_board_column", {{"spaceId", sid}, {"title", "x"}}), sync::transport::kPeersNotReadyText);
  // The engine flag is taken back first, so that the bootstrap mark alone has to close the gate in
  // the next check.
  main->engine_ready->store(false);
  set_meta("bootstrapped_at", "2026-12-15T10:00:00.000Z");
  EXPECT_EQ(gate(), kPeersView);
}

TEST_F(GateCommandsTest, BoundSpaceWaitsForPeersThenLatchesOnASuccessfulWrite) {
  const json sid = "main";
  // Created before the account is bound: with the peer in the roster, the gate would refuse this
  // column.
  const std::string col = json::parse(ok("create_board_column", {{"spaceId", sid}, {"title", "复盘"}}));
  const std::string task = create("卡片");
  bind_account();
  roster(true);  // a peer that never announced custom columns
  EXPECT_EQ(gate(), kPeersView);
  EXPECT_EQ(refused("create_board_column", {{"spaceId", sid}, {"title", "x"}}), sync::transport::kPeersNotReadyText);
  EXPECT_EQ(refused("update_task_status", {{"spaceId", sid}, {"id", task}, {"to", col}}),
            sync::transport::kPeersNotReadyText);
  // Built-in columns never consult the gate for a move.
  EXPECT_EQ(ok("update_task_status", {{"spaceId", sid}, {"id", task}, {"to", "doing"}}), "null");
  // Duplicates are refused before the gate is asked.
  const std::string dup = refused("reorder_task_visible", {{"spaceId", sid}, {"id", task}, {"fromStatus", "doing"},
                                                            {"toStatus", col}, {"baseVisibleIds", json::array()},
                                                            {"visibleAfter", {task, task}}});
  // The target is a custom column and the gate is closed, so the gate's own text would appear here
  // if it were asked first.
  EXPECT_NE(dup, sync::transport::kPeersNotReadyText);

  // Another account's latch counts as absent.
  set_meta("board_columns_latch", "board_columns_v1 01HZY3M7Q8R9S0T1V2W3X4Y5ZZ");
  EXPECT_EQ(gate(), kPeersView);

  roster(false);  // only this device: ready
  EXPECT_EQ(gate(), kOpen);
  const std::optional<std::string> before = latch();  // the view never writes
  EXPECT_EQ(before, "board_columns_v1 01HZY3M7Q8R9S0T1V2W3X4Y5ZZ");
  // A write that passes the gate but then fails leaves the latch as it was.
  EXPECT_FALSE(call("rename_board_column", {{"spaceId", sid}, {"id", "ghost"}, {"title", "x"}}).ok);
  // The gate is open at this point, so the refusal came from the rename itself, "ghost" being no
  // column.
  EXPECT_EQ(latch(), before);
  // Moving a task into a custom column is a gated write like editing one, so it sets the latch and
  // replaces the other account's.
  EXPECT_EQ(ok("update_task_status", {{"spaceId", sid}, {"id", task}, {"to", col}}), "null");
  EXPECT_EQ(latch(), std::string("board_columns_v1 ") + kAccount);
  roster(true);  // latched: a peer without the capability no longer closes the gate
  EXPECT_EQ(gate(), kOpen);
  EXPECT_EQ(ok("rename_board_column", {{"spaceId", sid}, {"id", col}, {"title", "周复盘"}}), "null");
}

TEST_F(GateCommandsTest, ConfigTransitionAndRestartOrder) {
  const json sid = "main";
  const std::string task = create("卡片");
  {
    // The transition lasts as long as this object lives, so the end of the block is what opens the
    // gate again for the check after it.
    auto transition = sup().begin_config_transition();
    EXPECT_EQ(gate(), kTransitionView);
    // The space has no account, so the transition alone closes the gate. Renaming a built-in
    // column is gated as well, although moving a task into one is not.
    EXPECT_EQ(refused("rename_board_column", {{"spaceId", sid}, {"id", "todo"}, {"title", "待办"}}),
              sync::transport::kConfigTransitionText);
    EXPECT_EQ(ok("update_task_status", {{"spaceId", sid}, {"id", task}, {"to", "done"}}), "null");
    // The restart refusal comes before the gate.
    *main->restart->lock() = "引擎装配失败";
    // The transition is still in force, so either refusal could apply; the text shows that the
    // restart reason is looked at first. It is a fixed lead followed by the stored reason.
    EXPECT_EQ(refused("create_board_column", {{"spaceId", sid}, {"title", "x"}}),
              "此空间需要重启澄屿完成初始同步装配:引擎装配失败");
    EXPECT_EQ(gate(), kTransitionView);  // the view does not consult the restart reason
    *main->restart->lock() = std::nullopt;
  }
  EXPECT_EQ(gate(), kOpen);
  // A starting space: the lookup's refusal, no gate state.
  auto starting = sup().reserve("starting");
  EXPECT_EQ(refused("board_column_gate", {{"spaceId", "starting"}}), "空间 starting 正在启动");
}

}  // namespace
}  // namespace qv::commands::test
