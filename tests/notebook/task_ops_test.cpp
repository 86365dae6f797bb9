// Task operations: create, moves through the gate, fields, topics, trash and archive.
#include <gtest/gtest.h>

#include "notebook/board.h"
#include "oplog/clock.h"
#include "fixtures/repo_fixture.h"
#include "oplog/frindex.h"
#include "base/platform/protect.h"
#include "notebook/repo.h"
#include "base/repo_time.h"
#include "syncconf/config.h"
#include "syncconf/epoch_gate.h"
#include "notebook/task.h"
#include "util/errors.h"

namespace qv::task {
namespace {

using test::error_text;

// Ops are counted relative to mark_ rather than by emptying the log, so a test sets up its columns
// and cards, calls clear_log() and then reads only what its own steps recorded. The base fixture
// is constructed before these members, which is why clk can load from conn here.
class TaskOpsTest : public test::RepoFixture {
 protected:
  clock::Clock clk = clock::Clock::load(conn);
  ColumnGateState open_gate{};

  std::string mark_;  // ops stamped after it count; the log itself is append-only
  int64_t ops() { return query_int(conn, "SELECT COUNT(*) FROM oplog WHERE hlc > ?1", {mark_}); }
  // The set_field fields recorded for an item, in stamp order.
  std::vector<std::string> recorded_fields(std::string_view id) {
    // Stamp order matters because tests compare this list with literal ones: an operation that
    // records the right fields in another order fails too.
    return query_rows(conn,
                      "SELECT json_extract(payload, '$.field') FROM oplog WHERE entity_id = ?1 AND kind = 'set_field' "
                      "AND hlc > ?2 ORDER BY hlc",
                      {id, mark_}, [](const Row& r) { return r.text(0); });
  }
  // Deletes nothing; it moves mark_ up to the highest stamp so far. MAX over an empty log is NULL,
  // and COALESCE turns that into text which r.text(0) can read.
  void clear_log() {
    mark_ = query_row(conn, "SELECT COALESCE(MAX(hlc), '') FROM oplog", {}, [](const Row& r) { return r.text(0); });
  }
};

// The first card of an empty column gets the key made from no neighbours; the second must sort
// ahead of it.
TEST_F(TaskOpsTest, CreateLandsOnTopOfTodo) {
  const std::string first = create_task(conn, clk, " 写周报 ", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(item_field(first, "position"), frindex::key_between(std::nullopt, std::nullopt));
  const std::string topic = put_topic("工作");
  const std::string second = create_task(conn, clk, "买票", "2024-02-29", 3, topic);
  EXPECT_EQ(repo::list_column_item_ids(conn, "todo"), (std::vector<std::string>{second, first}));
  EXPECT_EQ(item_field(second, "content"), "买票");
  // The key in the create record has to be the one stored in the row, or replaying the log would
  // place the card elsewhere.
  const std::string snapshot_key = query_row(
      conn, "SELECT json_extract(payload, '$.position') FROM oplog WHERE entity_id = ?1 AND kind = 'create'", {second},
      [](const Row& r) { return r.text(0); });
  EXPECT_EQ(item_field(second, "position"), snapshot_key);
  EXPECT_TRUE(repo::item_has_topic(conn, second, topic));

  // Taken before the refusals and compared after them, so a refused create that still logged
  // something is caught.
  const int64_t before = ops();
  // The first title is an ideographic space plus a plain one, so it trims to nothing. The second
  // is 204800 + 1 = 204801 bytes, the number its message quotes. 2024-02-30 is no calendar day,
  // whereas the 2024-02-29 accepted above falls in a leap year; 2024-2-3 lacks the zero padding.
  struct Case {
    std::string title;
    std::optional<std::string> due;
    std::optional<int64_t> priority;
    std::string text;  // empty: a SQLite CHECK text
  } cases[] = {
      {"\u3000 ", std::nullopt, std::nullopt, "任务标题不能为空"},
      {std::string(repo::kContentLimitBytes + 1, 'x'), std::nullopt, std::nullopt,
       "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      {"x", std::nullopt, 0, "优先级只能是 1/2/3(低/中/高)或不设,收到 0"},
      {"x", std::nullopt, 4, "优先级只能是 1/2/3(低/中/高)或不设,收到 4"},
      {"x", "2024-02-30", std::nullopt, ""},
      {"x", "2024-2-3", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::string text = error_text([&] { create_task(conn, clk, c.title, c.due, c.priority, std::nullopt); });
    // Bad dates are stopped by the table's own constraint, so only the word CHECK is looked for,
    // not a fixed sentence.
    if (c.text.empty())
      EXPECT_NE(text.find("CHECK"), std::string::npos) << text;
    else
      EXPECT_EQ(text, c.text);
  }
  // An unknown topic fails on the foreign key. The unchanged op count and the two cards still in
  // the column show that the new task is not left behind without its topic.
  EXPECT_NE(error_text([&] { create_task(conn, clk, "x", std::nullopt, std::nullopt, "no-such-topic"); }).find("FOREIGN KEY"),
            std::string::npos);
  EXPECT_EQ(ops(), before);
  EXPECT_EQ(repo::list_column_item_ids(conn, "todo").size(), 2u);
  // Exactly 204800 bytes is still allowed. This comes last because it succeeds, adding a card and
  // log entries that would upset the two counts above.
  EXPECT_NO_THROW(create_task(conn, clk, std::string(repo::kContentLimitBytes, 'x'), std::nullopt, std::nullopt,
                              std::nullopt));
}

TEST_F(TaskOpsTest, MovesStampDoneAndRefuseBadTargets) {
  const std::string id = create_task(conn, clk, "任务", std::nullopt, std::nullopt, std::nullopt);
  clear_log();
  update_task_status(conn, clk, id, "done", open_gate);
  EXPECT_EQ(item_field(id, "done_at"), item_field(id, "updated_at"));
  EXPECT_EQ(recorded_fields(id), (std::vector<std::string>{"stage", "position", "done_at"}));
  // Leaving the done column keeps the old done_at. The five fields counted below are the three of
  // the first move plus two for this one.
  const std::optional<std::string> done_at = item_field(id, "done_at");
  update_task_status(conn, clk, id, "doing", open_gate);
  EXPECT_EQ(item_field(id, "done_at"), done_at);
  EXPECT_EQ(recorded_fields(id).size(), 5u);

  const std::string custom = board::create_column(conn, clk, "复盘", open_gate);
  const std::string gone = board::create_column(conn, clk, "旧列", open_gate);
  board::delete_column(conn, clk, gone, open_gate);
  // The task sits in doing for all four cases. Staying put, going back to the inbox, an unknown id
  // and a deleted column share one message, which differs only in the target it names.
  struct Case {
    std::string to, text;
  } cases[] = {
      {"doing", "非法的状态流转:doing → doing"},
      {"inbox", "非法的状态流转:doing → inbox"},
      {"ghost", "非法的状态流转:doing → ghost"},
      {gone, "非法的状态流转:doing → " + gone},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text([&] { update_task_status(conn, clk, id, c.to, open_gate); }), c.text);
  EXPECT_EQ(error_text([&] { update_task_status(conn, clk, "nobody", "done", open_gate); }), "任务不存在或已归档: nobody");
  update_task_status(conn, clk, id, custom, open_gate);
  EXPECT_EQ(item_field(id, "stage"), custom);
}

// The custom column is made before the account is stored, so the only gate answers examined are
// those given to the moves.
TEST_F(TaskOpsTest, GateGuardsCustomTargetsOnly) {
  const std::string custom = board::create_column(conn, clk, "复盘", open_gate);
  // The protector is set through a namespace-level function and outlives the fixture, so the last
  // line of the test resets it to nullptr for the tests that follow.
  platform::set_protector(platform::fake_protector());
  sync::transport::Key32 k{};
  sync::transport::store_account(conn, "01HZY3M7Q8R9S0T1V2W3X4Y5AA", k, k, "wss://relay.example", true);
  const std::string id = create_task(conn, clk, "任务", std::nullopt, std::nullopt, std::nullopt);
  // The flags are positional. This value is refused and {false, true, true} is let through further
  // down, so the third flag decides between them.
  const ColumnGateState not_ready{false, true, false};
  const int64_t before = ops();
  EXPECT_EQ(error_text([&] { update_task_status(conn, clk, id, custom, not_ready); }),
            sync::transport::kPeersNotReadyText);
  // A refused move must leave both the row and the log as they were, or this device would show a
  // stage its peers are not ready for.
  EXPECT_EQ(item_field(id, "stage"), "todo");
  EXPECT_EQ(ops(), before);
  // Built-in targets never ask, even while the configuration changes.
  EXPECT_NO_THROW(update_task_status(conn, clk, id, "doing", {true, true, false}));
  // Letting the move through also writes the latch: the text board_columns_v1, a space, then the
  // id that was handed to store_account.
  update_task_status(conn, clk, id, custom, {false, true, true});
  EXPECT_EQ(clock::read_sync_meta(conn, "board_columns_latch"), "board_columns_v1 01HZY3M7Q8R9S0T1V2W3X4Y5AA");
  platform::set_protector(nullptr);
}

TEST_F(TaskOpsTest, FieldsNeedALiveTask) {
  const std::string id = create_task(conn, clk, "任务", std::nullopt, 1, std::nullopt);
  rename_task(conn, clk, id, "任务");  // unchanged title: recorded, no revision
  set_task_priority(conn, clk, id, std::nullopt);
  set_task_due(conn, clk, id, "2026-10-01");
  // One record per call, in call order, even for the rename that changed nothing. The empty
  // revision count shows that an unchanged title is logged without storing a version.
  EXPECT_EQ(recorded_fields(id), (std::vector<std::string>{"content", "priority", "due_on"}));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM item_revisions WHERE item_id = ?1", {id}), 0);
  EXPECT_EQ(item_field(id, "priority"), std::nullopt);

  // Going by the messages, archive_task puts a task in the trash, while seal_task is what files a
  // finished one in the archive. Each edit below must then refuse, since it matches no live row.
  archive_task(conn, clk, id);
  EXPECT_EQ(error_text([&] { rename_task(conn, clk, id, "新"); }), "重命名失败:任务不存在或已归档,影响行数 0");
  EXPECT_EQ(error_text([&] { set_task_priority(conn, clk, id, 2); }), "设置优先级失败:任务不存在或已归档,影响行数 0");
  EXPECT_EQ(error_text([&] { set_task_due(conn, clk, id, std::nullopt); }),
            "设置截止日期失败:任务不存在或已归档,影响行数 0");
  EXPECT_EQ(error_text([&] { archive_task(conn, clk, id); }), "删除失败:只有活跃任务(未归档)可移入回收站,影响行数 0");
  EXPECT_EQ(error_text([&] { add_task_topic(conn, clk, id, put_topic("t")); }), "打标签失败:任务不存在或已归档");
  // The text "t" is passed where a topic id belongs, yet the answer is about the task: its state
  // decides before the topic matters.
  EXPECT_EQ(error_text([&] { remove_task_topic(conn, clk, id, "t"); }), "去标签失败:任务不存在或已归档");
}

TEST_F(TaskOpsTest, TopicsLinkOnceAndUnlinkQuietly) {
  const std::string id = create_task(conn, clk, "任务", std::nullopt, std::nullopt, std::nullopt);
  const std::string topic = put_topic("工作");
  add_task_topic(conn, clk, id, topic);
  const int64_t after_add = ops();
  // Linking again is accepted but records nothing, so peers receive no redundant operation.
  // Likewise the two removals below add one record between them.
  add_task_topic(conn, clk, id, topic);
  EXPECT_EQ(ops(), after_add);
  remove_task_topic(conn, clk, id, topic);
  remove_task_topic(conn, clk, id, topic);
  EXPECT_EQ(ops(), after_add + 1);
  EXPECT_FALSE(repo::item_has_topic(conn, id, topic));

  // By title: white space trimmed, the topic made once at the end of the order, then found again.
  const std::string made = add_task_topic_by_title(conn, clk, id, "\u3000 家庭 ");
  EXPECT_NE(made, topic);
  EXPECT_TRUE(repo::select_topic_position(conn, made).has_value());
  const int64_t after_title = ops();
  EXPECT_EQ(add_task_topic_by_title(conn, clk, id, "家庭"), made);
  EXPECT_EQ(ops(), after_title);
  // The link to this topic was removed above, but the topic itself still exists, so its title
  // leads back to the same id instead of making a second one.
  EXPECT_EQ(add_task_topic_by_title(conn, clk, id, "工作"), topic);
  EXPECT_EQ(error_text([&] { add_task_topic_by_title(conn, clk, id, " \u3000"); }), "标签名不能为空");
}

TEST_F(TaskOpsTest, TrashRestoreAndPurge) {
  // Restoring into a column deleted while the task lay in the trash: back to its bottom.
  const std::string custom = board::create_column(conn, clk, "复盘", open_gate);
  const std::string a = put_task(custom, "a0");
  archive_task(conn, clk, a);
  board::delete_column(conn, clk, custom, open_gate);
  clear_log();
  restore_task(conn, clk, a);
  // The stage still names the deleted column, and the records hold no stage change: restoring
  // clears archived_at and assigns a fresh position only.
  EXPECT_EQ(item_field(a, "stage"), custom);
  EXPECT_EQ(item_field(a, "archived_at"), std::nullopt);
  EXPECT_EQ(recorded_fields(a), (std::vector<std::string>{"archived_at", "position"}));
  // Moving out of the deleted column is allowed.
  update_task_status(conn, clk, a, "todo", open_gate);

  EXPECT_EQ(error_text([&] { restore_task(conn, clk, "nobody"); }), "还原失败:任务不存在:nobody");
  EXPECT_EQ(error_text([&] { restore_task(conn, clk, a); }), "还原失败:这条任务不在回收站,影响行数 0");
  // A trashed idea is not a task: the domain's own text, not the schema's.
  const std::string idea = put_item({.stage = "inbox", .archived_at = "2026-09-02T00:00:00.000Z"});
  EXPECT_EQ(error_text([&] { restore_task(conn, clk, idea); }), "还原失败:任务不存在:" + idea);
  EXPECT_EQ(item_field(idea, "archived_at"), "2026-09-02T00:00:00.000Z");

  EXPECT_EQ(error_text([&] { purge_task(conn, clk, a); }), "彻底删除失败:这条任务不在回收站,影响行数 0");
  archive_task(conn, clk, a);
  purge_task(conn, clk, a);
  EXPECT_EQ(repo::select_item_stage(conn, a), std::nullopt);
  // The row is gone, but one tombstone stays in the log to carry the deletion.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM oplog WHERE entity_id = ?1 AND kind = 'tombstone'", {a}), 1);

  clear_log();
  // The trashed idea is still there, so a result of 0 shows that the bulk purge passes over items
  // that are not tasks.
  EXPECT_EQ(purge_archived_tasks(conn, clk), 0);
  EXPECT_EQ(ops(), 0);
  for (int i = 0; i < 3; ++i)
    put_item({.stage = "doing", .position = "a0", .archived_at = "2026-09-02T00:00:00.000Z"});
  EXPECT_EQ(purge_archived_tasks(conn, clk), 3);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM oplog WHERE kind = 'tombstone' AND hlc > ?1", {mark_}), 3);
  // Restricted to doing because the idea keeps its archived_at; without the stage condition the
  // count would be 1.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM items WHERE archived_at IS NOT NULL AND stage = 'doing'"), 0);
}

TEST_F(TaskOpsTest, SealAndUnseal) {
  const std::string early = put_task("done", "a0");
  const std::string late = put_task("done", "a1");
  const std::string doing = put_task("doing", "a0");
  EXPECT_EQ(error_text([&] { seal_task(conn, clk, doing); }), "归档失败:只有「已完成」的任务可以归档,影响行数 0");
  seal_task(conn, clk, early);
  EXPECT_EQ(error_text([&] { archive_task(conn, clk, early); }), "删除失败:只有活跃任务(未归档)可移入回收站,影响行数 0");
  // Added with key a2 while the first card is sealed. Unsealing must put that card below it, not
  // back at its old a0, hence the order late, after, early.
  const std::string after = put_task("done", "a2");
  unseal_task(conn, clk, early);
  EXPECT_EQ(repo::list_column_item_ids(conn, "done"), (std::vector<std::string>{late, after, early}));
  EXPECT_EQ(error_text([&] { unseal_task(conn, clk, early); }), "取消归档失败:这条任务不在归档里,影响行数 0");

  clear_log();
  // All three done cards are sealed with one set_field each. The doing card is left out, and a
  // second run finds nothing to do.
  EXPECT_EQ(seal_done_tasks(conn, clk), 3);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM oplog WHERE kind = 'set_field' AND hlc > ?1", {mark_}), 3);
  EXPECT_EQ(seal_done_tasks(conn, clk), 0);
}

// A merge of two devices' edits can leave a task without a key; its column still takes work.
TEST_F(TaskOpsTest, KeylessCardDoesNotBlockItsColumn) {
  // Created with no position. Such a card sorts first, so the new task, though placed on top,
  // comes second, and the moved one goes to the bottom.
  const std::string keyless = put_item({.stage = "todo"});
  const std::string made = create_task(conn, clk, "新", std::nullopt, std::nullopt, std::nullopt);
  const std::string moved = put_task("doing", "a0");
  update_task_status(conn, clk, moved, "todo", open_gate);
  EXPECT_EQ(repo::list_column_item_ids(conn, "todo"), (std::vector<std::string>{keyless, made, moved}));
}

}  // namespace
}  // namespace qv::task
