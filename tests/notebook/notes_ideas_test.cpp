/*
 * Checks the life of an idea: capture, edit, filing under topics, promotion to a task and back,
 * trash and final deletion. Most tests run an action and compare the short forms of the operations
 * it logged, then read the row back, because the stage, the log and the revisions must move
 * together. Refusals go through refused_unchanged, which pairs the exact text with a check that
 * the database is as it was. Rows in states that ideas cannot reach by themselves, such as sealed
 * or trashed tasks, are placed directly by the fixture.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "oplog/clock.h"
#include "fixtures/repo_fixture.h"
#include "notebook/notes.h"
#include "notebook/repo.h"
#include "util/atomicity.h"

namespace qv::notes {
namespace {

using test::briefs_from;
using test::op_count;
using test::refused_unchanged;
using Briefs = std::vector<std::string>;

// The limit counts bytes, not characters: 200 × 1024 = 204800.
constexpr size_t kLimit = 204800;
using test::kIdeographicSpace;

// Each test gets its own clock on the fixture's connection; the helpers read the stored row or the
// log instead of trusting what a call returned.
class NotesIdeas : public test::RepoFixture {
 protected:
  clock::Clock clock = clock::Clock::load(conn);

  // The item must exist, since the optional is dereferenced unchecked.
  std::string stage_of(std::string_view id) { return *item_field(id, "stage"); }
  int64_t revisions_of(std::string_view id) {
    return query_int(conn, "SELECT COUNT(*) FROM item_revisions WHERE item_id = ?1", {id});
  }
  // Runs body and answers what it recorded.
  Briefs recorded(const std::function<void()>& body) {
    // Each entry names entity, kind and, for a field change, the field, as in "item set_field
    // stage". The order is the order of writing, so a test that compares the list also fixes the
    // order of the steps.
    int64_t before = op_count(conn);
    body();
    return briefs_from(conn, before);
  }
};

TEST_F(NotesIdeas, StagesFollowTheTransitionTable) {
  const std::string card = put_task("todo", "a0");
  // The steps fill these in as they run and later steps read them by reference, so the table works
  // only when run from top to bottom.
  std::string id, work, home;
  struct Step {
    const char* what;
    std::function<void()> run;
    const char* stage;
    Briefs ops;
  };
  // A stage operation appears only where the stage really changes: the second topic adds none, and
  // neither does removing one topic of two. The stage goes back to inbox with the last link.
  // Reverting a task logs position, due_on and priority as well, even though no date or priority
  // was set here, and lands in filed because a topic is still linked. Trash and restore touch
  // archived_at alone.
  const std::vector<Step> steps = {
      {"capture", [&] { id = capture_note(conn, clock, "想法"); }, "inbox", {"item create"}},
      {"file under a new title",
       [&] { work = file_note_to_topic(conn, clock, id, std::nullopt, "工作"); },
       "filed",
       {"item set_field stage", "topic create", "topic set_field position", "link link_add"}},
      {"a second topic",
       [&] { home = file_note_to_topic(conn, clock, id, std::nullopt, "家"); },
       "filed",
       {"topic create", "topic set_field position", "link link_add"}},
      {"remove one of two topics", [&] { remove_note_topic(conn, clock, id, work); }, "filed", {"link link_remove"}},
      {"remove the last topic",
       [&] { remove_note_topic(conn, clock, id, home); },
       "inbox",
       {"link link_remove", "item set_field stage"}},
      {"remove a topic it does not have", [&] { remove_note_topic(conn, clock, id, home); }, "inbox", {}},
      {"file under an existing topic",
       [&] { file_note_to_topic(conn, clock, id, work, std::nullopt); },
       "filed",
       {"item set_field stage", "link link_add"}},
      {"promote", [&] { promote_note_to_task(conn, clock, id, "想法"); }, "todo",
       {"item set_field stage", "item set_field position"}},
      {"revert with a topic",
       [&] { revert_task_to_inbox(conn, clock, id); },
       "filed",
       {"item set_field stage", "item set_field position", "item set_field due_on", "item set_field priority"}},
      {"trash", [&] { archive_note(conn, clock, id); }, "filed", {"item set_field archived_at"}},
      {"restore", [&] { restore_note(conn, clock, id); }, "filed", {"item set_field archived_at"}},
  };
  // The stage is read after every step, so a wrong transition is reported at the step that made
  // it.
  for (const Step& step : steps) {
    EXPECT_EQ(recorded(step.run), step.ops) << step.what;
    EXPECT_EQ(stage_of(id), step.stage) << step.what;
  }
  // The promoted task went above the card already in todo; the revert cleared its key again.
  EXPECT_EQ(item_field(id, "position"), std::nullopt);
  promote_note_to_task(conn, clock, id, "想法");
  // Positions are compared as text and the smaller key stands higher in the column. The new task
  // must therefore get a key below "a0".
  EXPECT_LT(*item_field(id, "position"), *item_field(card, "position"));
  EXPECT_EQ(repo::list_column_item_ids(conn, "todo").front(), id);
}

TEST_F(NotesIdeas, RevertComesOnlyFromTodoAndWithoutTopicsLandsInInbox) {
  const std::string plain = capture_note(conn, clock, "无标签");
  // Promoted without any topic, so the revert has no link to justify filed.
  promote_note_to_task(conn, clock, plain, "无标签");
  revert_task_to_inbox(conn, clock, plain);
  EXPECT_EQ(stage_of(plain), "inbox");

  const std::string doing = put_task("doing", "a0");
  const std::string trashed = put_item({.stage = "todo", .position = "a1", .archived_at = "2026-09-02T00:00:00.000Z"});
  const std::string sealed = put_item({.stage = "done", .position = "a2", .sealed_at = "2026-09-02T00:00:00.000Z",
                                       .done_at = "2026-09-02T00:00:00.000Z"});
  const std::string idea = capture_note(conn, clock, "灵感");
  // A live task in the wrong column gets its own text. The trashed task, the sealed one, the plain
  // idea and the missing id below share another.
  EXPECT_EQ(refused_unchanged(conn, [&] { revert_task_to_inbox(conn, clock, doing); }),
            "只有「待办」中的任务可以撤回为灵感");
  // The last id is well formed but names no item.
  for (const std::string& id : {trashed, sealed, idea, std::string("01J00000000000000000000000")})
    EXPECT_EQ(refused_unchanged(conn, [&] { revert_task_to_inbox(conn, clock, id); }), "任务不存在或在回收站,无法撤回");
}

TEST_F(NotesIdeas, ContentLimitIsInclusive) {
  const std::string at_limit(kLimit, 'x');
  // A single byte more than allowed, so the test fails if the comparison is off by one in either
  // direction.
  const std::string over(kLimit + 1, 'x');
  const std::string over_text = "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件";

  const std::string id = capture_note(conn, clock, at_limit);
  EXPECT_EQ(item_field(id, "content")->size(), kLimit);
  EXPECT_EQ(refused_unchanged(conn, [&] { capture_note(conn, clock, over); }), over_text);

  const std::string small = capture_note(conn, clock, "");  // empty content is a valid capture
  EXPECT_EQ(stage_of(small), "inbox");
  EXPECT_EQ(refused_unchanged(conn, [&] { edit_note(conn, clock, small, over); }), over_text);
  // The limit holds for an edit just as for a capture: this one has exactly 204800 bytes.
  edit_note(conn, clock, small, std::string(kLimit, 'y'));
  // A promoted title is measured after trimming: white space around it does not count.
  promote_note_to_task(conn, clock, small, kIdeographicSpace + std::string(kLimit, 'z') + " ");
  // The ideographic space (three bytes) and the trailing space made the input longer than the
  // limit, but what is stored has exactly 204800 bytes.
  EXPECT_EQ(item_field(small, "content"), std::string(kLimit, 'z'));
  const std::string other = capture_note(conn, clock, "b");
  EXPECT_EQ(refused_unchanged(conn, [&] { promote_note_to_task(conn, clock, other, over); }), over_text);
  // A new topic's title is held to the same limit and refused with the same text as the content of
  // an idea.
  EXPECT_EQ(refused_unchanged(conn, [&] { file_note_to_topic(conn, clock, other, std::nullopt, over); }), over_text);
}

TEST_F(NotesIdeas, EditComparesAndStoresContentAsTyped) {
  const std::string id = capture_note(conn, clock, "原文");
  // Blank text is refused on edit, though capture accepts an empty idea. White space counts as
  // blank, including the ideographic space.
  for (const std::string& blank : {std::string(""), kIdeographicSpace + " \t\n"})
    EXPECT_EQ(refused_unchanged(conn, [&] { edit_note(conn, clock, id, blank); }), "灵感内容不能为空");
  // The unchanged edit adds no revision (item_revisions is part of the unchanged state) and no op.
  EXPECT_EQ(refused_unchanged(conn, [&] { edit_note(conn, clock, id, "原文"); }), "内容未改变,无需保存");
  EXPECT_EQ(revisions_of(id), 0);

  // One trailing space is a real change: editing neither trims before comparing nor before
  // storing. Trimming at either point would make this edit a refused one or lose the space.
  EXPECT_EQ(recorded([&] { edit_note(conn, clock, id, "原文 "); }), Briefs{"item set_field content"});
  EXPECT_EQ(item_field(id, "content"), "原文 ");
  // Each saved edit adds one revision, so this stands at 1 here and at 2 after the next edit.
  EXPECT_EQ(revisions_of(id), 1);
  edit_note(conn, clock, id, kIdeographicSpace + "新文");
  EXPECT_EQ(item_field(id, "content"), kIdeographicSpace + "新文");
  EXPECT_EQ(revisions_of(id), 2);

  // Tasks are edited here too; the trash and missing rows are refused.
  const std::string task = put_task("doing", "a0");
  // The task is in the doing column: editing depends on the row being live, not on its being an
  // idea.
  edit_note(conn, clock, task, "任务新标题");
  EXPECT_EQ(item_field(task, "content"), "任务新标题");
  archive_note(conn, clock, id);
  EXPECT_EQ(refused_unchanged(conn, [&] { edit_note(conn, clock, id, "再改"); }), "回收站中的条目不可编辑");
  EXPECT_EQ(refused_unchanged(conn, [&] { edit_note(conn, clock, "01J00000000000000000000000", "x"); }), "灵感不存在");
  // The storage's seal guard reaches the caller as its own text.
  const std::string sealed = put_item({.stage = "done", .position = "a1", .sealed_at = "2026-09-02T00:00:00.000Z",
                                       .done_at = "2026-09-02T00:00:00.000Z"});
  EXPECT_EQ(refused_unchanged(conn, [&] { edit_note(conn, clock, sealed, "x"); }), "已归档的成就不可修改:请先取消归档");
}

TEST_F(NotesIdeas, FilingRefusalsRollBackTheStageChange) {
  const std::string id = capture_note(conn, clock, "想法");
  const std::string work = put_topic("工作", "a0");
  const std::string both_or_neither = "必须且只能指定一个主题(已有 id 或新标题)";
  // Passing both a topic id and a title is refused just like passing neither, so the caller has to
  // choose one.
  EXPECT_EQ(refused_unchanged(conn, [&] { file_note_to_topic(conn, clock, id, work, "新"); }), both_or_neither);
  EXPECT_EQ(refused_unchanged(conn, [&] { file_note_to_topic(conn, clock, id, std::nullopt, std::nullopt); }),
            both_or_neither);
  EXPECT_EQ(refused_unchanged(conn, [&] { file_note_to_topic(conn, clock, id, std::nullopt, kIdeographicSpace); }),
            "新主题标题不能为空");
  // The stage had already moved to 'filed' when the topic turned out missing.
  EXPECT_EQ(refused_unchanged(conn, [&] { file_note_to_topic(conn, clock, id, "01J0000000000000000000NONE", {}); }),
            "主题 01J0000000000000000000NONE 不存在,已回滚");
  // Shows that the rollback took back the stage as well. Without it the idea would be filed with
  // no topic.
  EXPECT_EQ(stage_of(id), "inbox");

  // A new title equal, once trimmed, to an existing title links that topic and makes none.
  EXPECT_EQ(file_note_to_topic(conn, clock, id, std::nullopt, kIdeographicSpace + "工作 "), work);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM topics"), 1);
  // Filing again under the same topic fails on the link's primary key.
  EXPECT_EQ(refused_unchanged(conn, [&] { file_note_to_topic(conn, clock, id, work, std::nullopt); }),
            "UNIQUE constraint failed: item_topic.item_id, item_topic.topic_id");

  const std::string trashed = capture_note(conn, clock, "废");
  archive_note(conn, clock, trashed);
  EXPECT_EQ(refused_unchanged(conn, [&] { file_note_to_topic(conn, clock, trashed, work, std::nullopt); }),
            "回收站中的条目不能归类");
  EXPECT_EQ(refused_unchanged(conn, [&] { remove_note_topic(conn, clock, trashed, work); }), "回收站中的条目不能改标签");
  // A task gets different texts for the two actions: the one for removal points to the board,
  // where a task's topics are changed.
  const std::string task = put_task("todo", "a0");
  EXPECT_EQ(refused_unchanged(conn, [&] { file_note_to_topic(conn, clock, task, work, std::nullopt); }),
            "只有灵感可以归类到标签");
  EXPECT_EQ(refused_unchanged(conn, [&] { remove_note_topic(conn, clock, task, work); }),
            "只有灵感可以在这里去标签(任务请在看板去标签)");
  EXPECT_EQ(refused_unchanged(conn, [&] { remove_note_topic(conn, clock, "01J00000000000000000000000", work); }),
            "灵感不存在");
}

TEST_F(NotesIdeas, LinkRemovalObservesEveryEarlierAdd) {
  const std::string id = capture_note(conn, clock, "想法");
  const std::string work = file_note_to_topic(conn, clock, id, std::nullopt, "工作");
  // Read before the removal, while the log holds a single link_add, so the query can match just
  // that one.
  std::string add_op = query_row(conn, "SELECT op_id FROM oplog WHERE kind = 'link_add'", {},
                                 [](const Row& r) { return r.text(0); });
  int64_t before = op_count(conn);
  remove_note_topic(conn, clock, id, work);
  auto ops = test::ops_from(conn, before);
  ASSERT_EQ(ops.size(), 2u);
  // A link has no id of its own; the log names it by item id and topic id joined with a colon.
  EXPECT_EQ(ops[0].entity_id, id + ":" + work);
  // The removal lists under observed the op_id of the add it takes back. That ties it to the adds
  // known at that moment, so an add it has not seen can be told apart from one it cancels.
  EXPECT_EQ(nlohmann::json::parse(ops[0].payload),
            (nlohmann::json{{"item_id", id}, {"topic_id", work}, {"observed", {add_op}}}));
  // The idea lost its last topic, so the return to inbox follows the removal as a second
  // operation.
  EXPECT_EQ(nlohmann::json::parse(ops[1].payload), (nlohmann::json{{"field", "stage"}, {"value", "inbox"}}));
}

TEST_F(NotesIdeas, TrashPurgeAndDeleteGuardTheirRows) {
  const std::string id = capture_note(conn, clock, "一");
  archive_note(conn, clock, id);
  // Trashing twice is refused instead of passing silently, as the update matches no row the second
  // time.
  EXPECT_EQ(refused_unchanged(conn, [&] { archive_note(conn, clock, id); }),
            "移入回收站失败:这条灵感不存在或已在回收站,影响行数 0");
  const std::string live = capture_note(conn, clock, "活");
  EXPECT_EQ(refused_unchanged(conn, [&] { restore_note(conn, clock, live); }), "还原失败:这条灵感不在回收站,影响行数 0");
  EXPECT_EQ(refused_unchanged(conn, [&] { purge_note(conn, clock, live); }), "彻底删除失败:这条灵感不在回收站,删除行数 0");
  const std::string filed = capture_note(conn, clock, "已归类");
  file_note_to_topic(conn, clock, filed, std::nullopt, "标签");
  // Direct deletion is for live ideas in the inbox. A filed idea and a trashed one are both turned
  // away with the same text.
  EXPECT_EQ(refused_unchanged(conn, [&] { delete_inbox_note(conn, clock, filed); }),
            "删除失败:这条灵感已不在收件箱(可能已被整理或已删除),删除行数 0");
  EXPECT_EQ(refused_unchanged(conn, [&] { delete_inbox_note(conn, clock, id); }),
            "删除失败:这条灵感已不在收件箱(可能已被整理或已删除),删除行数 0");
  // A trashed task is not an idea: neither purge nor restore reaches it.
  const std::string task = put_item({.stage = "todo", .position = "a0", .archived_at = "2026-09-02T00:00:00.000Z"});
  EXPECT_EQ(refused_unchanged(conn, [&] { purge_note(conn, clock, task); }), "彻底删除失败:这条灵感不在回收站,删除行数 0");

  // The links and comments of a purged idea go by cascade, with no operation of their own.
  const std::string topic = put_topic("旧", "a0");
  // The fixture adds the link and the comment directly, after the idea went into the trash, so the
  // purge has dependent rows to take along.
  link(id, topic);
  exec(conn, "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES (?1, ?2, 'c', ?3, ?4)",
       {ulid::mint(), id, "2026-09-01T08:00:00.000Z", test::kThisDevice});
  // A single tombstone for the item is the whole record; anyone reading the log must infer the end
  // of its links and comments from it.
  EXPECT_EQ(recorded([&] { purge_note(conn, clock, id); }), Briefs{"item tombstone"});
  // The two counts are added, and as neither can be negative, a sum of 0 means that both are
  // empty.
  EXPECT_EQ(query_int(conn,
                      "SELECT (SELECT COUNT(*) FROM item_topic WHERE item_id = ?1) + "
                      "(SELECT COUNT(*) FROM item_comment WHERE item_id = ?1)",
                      {id}),
            0);
  EXPECT_EQ(recorded([&] { delete_inbox_note(conn, clock, live); }), Briefs{"item tombstone"});
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM items WHERE id IN (?1, ?2)", {id, live}), 0);
}

TEST_F(NotesIdeas, EmptyingTheTrashTombstonesTheMostRecentlyTrashedFirst) {
  // An empty trash is no error: the count is 0 and nothing is logged.
  EXPECT_EQ(recorded([&] { EXPECT_EQ(purge_archived(conn, clock), 0); }), Briefs{});
  // The rows are created in the order older, newest, middle, so neither creation order nor its
  // reverse would pass the check below.
  const std::string older = put_item({.archived_at = "2026-09-01T00:00:00.000Z"});
  const std::string newest = put_item({.stage = "filed", .archived_at = "2026-09-03T00:00:00.000Z"});
  const std::string middle = put_item({.archived_at = "2026-09-02T00:00:00.000Z"});
  const std::string kept = capture_note(conn, clock, "留下");
  // Trashed later than all the others, so it would come first if tasks were included. It has to
  // survive, and the count of 3 leaves it out.
  const std::string trashed_task =
      put_item({.stage = "todo", .position = "a0", .archived_at = "2026-09-04T00:00:00.000Z"});
  int64_t before = op_count(conn);
  EXPECT_EQ(purge_archived(conn, clock), 3);
  std::vector<std::string> tombstoned;
  for (const auto& op : test::ops_from(conn, before)) {
    EXPECT_EQ(op.kind, "tombstone");
    tombstoned.push_back(op.entity_id);
  }
  // Sorted by the instant of trashing, latest first: 3, 2 and 1 September.
  EXPECT_EQ(tombstoned, (std::vector<std::string>{newest, middle, older}));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM items WHERE id IN (?1, ?2)", {kept, trashed_task}), 2);
}

TEST_F(NotesIdeas, PromotionWritesTheTrimmedTitleOnlyWhenItDiffers) {
  const std::string same = capture_note(conn, clock, "买牛奶");
  // After trimming, the title equals the content, so no content operation is logged and no
  // revision is made.
  EXPECT_EQ(recorded([&] { promote_note_to_task(conn, clock, same, kIdeographicSpace + "买牛奶 "); }),
            (Briefs{"item set_field stage", "item set_field position"}));
  EXPECT_EQ(revisions_of(same), 0);

  // Here the stored content carries the space and the title does not. The title is trimmed but the
  // content is compared as it stands, so promotion rewrites it and adds a revision.
  const std::string differs = capture_note(conn, clock, "买牛奶 ");  // the trailing space makes it differ
  EXPECT_EQ(recorded([&] { promote_note_to_task(conn, clock, differs, "买牛奶"); }),
            (Briefs{"item set_field content", "item set_field stage", "item set_field position"}));
  EXPECT_EQ(item_field(differs, "content"), "买牛奶");
  EXPECT_EQ(revisions_of(differs), 1);
  // Each promotion lands on top of the column.
  EXPECT_EQ(repo::list_column_item_ids(conn, "todo"), (std::vector<std::string>{differs, same}));
  // Promotion sets no due date.
  EXPECT_EQ(item_field(differs, "due_on"), std::nullopt);

  const std::string idea = capture_note(conn, clock, "x");
  // A title of white space alone is empty once trimmed, and the idea stays as it was.
  EXPECT_EQ(refused_unchanged(conn, [&] { promote_note_to_task(conn, clock, idea, kIdeographicSpace + "\t"); }),
            "待办标题不能为空");
  // The row is already a task, so it cannot be promoted again. The texts that follow tell a
  // trashed idea from a missing one.
  EXPECT_EQ(refused_unchanged(conn, [&] { promote_note_to_task(conn, clock, same, "再转"); }),
            "只有灵感(未归类/已归类)可以转为待办");
  archive_note(conn, clock, idea);
  EXPECT_EQ(refused_unchanged(conn, [&] { promote_note_to_task(conn, clock, idea, "y"); }),
            "回收站中的条目不能转为待办");
  EXPECT_EQ(refused_unchanged(conn, [&] { promote_note_to_task(conn, clock, "01J00000000000000000000000", "y"); }),
            "灵感不存在");
}

}  // namespace
}  // namespace qv::notes
