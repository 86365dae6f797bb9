/*
 * Checks topics and their links to items: ordering, the topic tree, writes, link moves and lookups
 * by title or key. Tests create topics and items through the fixture, link them, and compare what
 * the repository functions return. Write functions report the number of rows they changed, so 0
 * stands for a missing target, while broken constraints surface as SQL errors.
 */
#include <gtest/gtest.h>

#include "fixtures/repo_fixture.h"
#include "notebook/repo.h"
#include "util/errors.h"

namespace qv::repo {
namespace {

using test::ItemShape;

class RepoTopics : public test::RepoFixture {};

using test::ids_of;

TEST_F(RepoTopics, KeyedTopicsComeBeforeUnkeyedOnes) {
  // Unkeyed topics by updated_at, then id: two with equal updated_at fall back to their ids.
  const std::string late = put_topic("晚", std::nullopt, "2026-09-03T00:00:00.000Z");
  const std::string tie_a = put_topic("同一", std::nullopt, "2026-09-02T00:00:00.000Z");
  const std::string tie_b = put_topic("同二", std::nullopt, "2026-09-02T00:00:00.000Z");
  // Created before the topic that must come first, so creation order would give the wrong result.
  const std::string b = put_topic("乙", "b00");
  const std::string a = put_topic("甲", "Zz");  // byte order: "Z" < "b"
  std::vector<std::string> ties = {tie_a, tie_b};
  std::sort(ties.begin(), ties.end());
  const std::vector<std::string> expected = {a, b, ties[0], ties[1], late};
  EXPECT_EQ(ids_of(list_topics(conn)), expected);
  // With true the tree keeps topics that have no notes and follows the order of list_topics.
  EXPECT_EQ(ids_of(topic_tree(conn, true)), expected);
  auto rows = list_topics(conn);
  EXPECT_EQ(rows[0].position, "Zz");
  EXPECT_EQ(rows[2].position, std::nullopt);
  EXPECT_EQ(rows[0].color, std::nullopt);
  EXPECT_EQ(rows[0].kind, std::nullopt);
}

// With false the tree drops topics without a live filed idea and orders the rest by their newest
// note. With true it keeps every topic, in key order.
TEST_F(RepoTopics, TreeHoldsOnlyLiveFiledIdeasAndPutsTheNewestFirst) {
  EXPECT_TRUE(topic_tree(conn, false).empty());
  const std::string old_keyed = put_topic("先", "a0");
  const std::string new_unkeyed = put_topic("后");
  const std::string trash_only = put_topic("回收站", "a1");
  const std::string task_only = put_topic("任务", "a2");
  const std::string inbox_only = put_topic("未归类", "a3");

  const std::string old_idea = put_idea("filed", "2026-09-01T08:00:00.000Z");
  const std::string newer_idea = put_idea("filed", "2026-09-05T08:00:00.000Z");
  const std::string newest_idea = put_idea("filed", "2026-09-09T08:00:00.000Z");
  link(old_idea, old_keyed);
  link(newer_idea, old_keyed);
  link(newest_idea, new_unkeyed);
  link(newer_idea, new_unkeyed);  // one idea under two topics is listed under both
  // These three topics do have a link, but to a trashed idea, a task and an inbox idea, none of
  // which counts as a note of the tree.
  link(put_item({.stage = "filed", .archived_at = "2026-09-10T00:00:00.000Z"}), trash_only);
  link(put_task("todo", "a0"), task_only);
  link(put_idea("inbox", "2026-09-10T00:00:00.000Z"), inbox_only);

  auto tree = topic_tree(conn, false);
  // The unkeyed topic leads because its newest idea is of 09-09 and the keyed topic's is of 09-05:
  // here the notes decide and not the keys.
  ASSERT_EQ(ids_of(tree), (std::vector<std::string>{new_unkeyed, old_keyed}));
  EXPECT_EQ(ids_of(tree[0].notes), (std::vector<std::string>{newest_idea, newer_idea}));
  EXPECT_EQ(ids_of(tree[1].notes), (std::vector<std::string>{newer_idea, old_idea}));
  EXPECT_EQ(tree[1].title, "先");
  EXPECT_EQ(tree[1].position, "a0");

  auto full = topic_tree(conn, true);
  ASSERT_EQ(ids_of(full), (std::vector<std::string>{old_keyed, trash_only, task_only, inbox_only, new_unkeyed}));
  EXPECT_EQ(full[0].notes.size(), 2u);
  EXPECT_TRUE(full[1].notes.empty());
  EXPECT_TRUE(full[2].notes.empty());
  EXPECT_TRUE(full[3].notes.empty());
}

TEST_F(RepoTopics, TopicWrites) {
  const std::string id = insert_topic(conn, "新标签");
  EXPECT_TRUE(ulid::has_shape(id));
  // The two times are compared inside SQL, so the test needs no knowledge of the clock value that
  // was written.
  auto row = query_row(conn, "SELECT title, created_at = updated_at, color, position, kind FROM topics WHERE id = ?1",
                       {id}, [](const Row& r) {
                         return std::tuple(r.text(0), r.boolean(1), r.text_or_null(2), r.text_or_null(3),
                                           r.text_or_null(4));
                       });
  EXPECT_EQ(row, std::tuple(std::string("新标签"), true, std::optional<std::string>(), std::optional<std::string>(),
                            std::optional<std::string>()));
  EXPECT_EQ(rename_topic(conn, id, "改名"), 1);
  EXPECT_EQ(select_topic_id_by_title(conn, "改名"), id);
  EXPECT_EQ(touch_topic(conn, id), 1);
  // An unknown id is no error for these writes; the count of 0 is the only sign that nothing was
  // changed.
  EXPECT_EQ(rename_topic(conn, "missing", "x"), 0);
  EXPECT_EQ(touch_topic(conn, "missing"), 0);
  EXPECT_TRUE(topic_exists(conn, id));
  EXPECT_FALSE(topic_exists(conn, "missing"));
}

TEST_F(RepoTopics, LinksAndTheirTests) {
  const std::string item = put_idea("filed");
  const std::string topic = put_topic("标签");
  EXPECT_FALSE(item_has_any_topic(conn, item));
  EXPECT_FALSE(item_has_topic(conn, item, topic));
  EXPECT_EQ(insert_item_topic(conn, item, topic), 1);
  EXPECT_TRUE(item_has_topic(conn, item, topic));
  EXPECT_TRUE(item_has_any_topic(conn, item));
  // Linking the same pair twice is refused by the database, so a caller that may repeat a link has
  // to test for it first.
  EXPECT_TRUE(test::sql_error([&] { insert_item_topic(conn, item, topic); }).is_constraint());
  // SQLite enforces foreign keys only on connections that have them switched on, so this also
  // shows that conn does.
  EXPECT_EQ(test::sql_error([&] { insert_item_topic(conn, item, "no-topic"); }).message(),
            "FOREIGN KEY constraint failed");
  exec(conn, "DELETE FROM item_topic");
  EXPECT_FALSE(item_has_topic(conn, item, topic));
}

// The item linked to both topics is the hard case: pointing its source link at the target would
// duplicate a link it already has.
TEST_F(RepoTopics, MovingLinksLeavesOneLinkPerItemOnTheTarget) {
  const std::string source = put_topic("源"), target = put_topic("存续"), other = put_topic("旁");
  const std::string both = put_idea("filed"), only_source = put_idea("filed"), only_target = put_idea("filed");
  link(both, source);
  link(both, target);
  link(only_source, source);
  link(only_source, other);
  link(only_target, target);

  // The count covers both items that were on the source, including the one already linked to the
  // target.
  EXPECT_EQ(move_topic_links(conn, source, target), 2);
  std::vector<std::string> expected = {both, only_source, only_target};
  std::sort(expected.begin(), expected.end());
  // The ids come back in ascending order, hence the sorted expectation.
  EXPECT_EQ(list_topic_item_ids(conn, target), expected);
  EXPECT_TRUE(list_topic_item_ids(conn, source).empty());
  // Only links to the source move; the item's link to a third topic stays.
  EXPECT_EQ(list_topic_item_ids(conn, other), std::vector<std::string>{only_source});
  EXPECT_EQ(move_topic_links(conn, source, target), 0);  // nothing left to move
  // A topic moved onto itself keeps its links.
  EXPECT_EQ(move_topic_links(conn, target, target), 0);
  // Dropping the source links after a move would empty the topic when source and target are the
  // same, so the full list is checked again.
  EXPECT_EQ(list_topic_item_ids(conn, target), expected);
}

TEST_F(RepoTopics, TitleAndKeyLookups) {
  const std::string id = put_topic("Work");
  EXPECT_EQ(select_topic_id_by_title(conn, "Work"), id);
  EXPECT_EQ(select_topic_id_by_title(conn, "work"), std::nullopt);  // letter case counts
  EXPECT_EQ(select_topic_id_by_title(conn, "Work "), std::nullopt);

  EXPECT_EQ(select_last_topic_position(conn), std::nullopt);  // no topic has a key
  EXPECT_EQ(select_topic_position(conn, id), std::nullopt);
  // A missing topic and one without a key both give nullopt, so this lookup alone cannot tell them
  // apart.
  EXPECT_EQ(select_topic_position(conn, "missing"), std::nullopt);
  const std::string keyed = put_topic("甲", "a3");
  // Added last but with a smaller key: the last position is the greatest key, a3, and not the most
  // recent one.
  put_topic("乙", "a1");
  EXPECT_EQ(select_topic_position(conn, keyed), "a3");
  EXPECT_EQ(select_last_topic_position(conn), "a3");
}

}  // namespace
}  // namespace qv::repo
