/*
 * Checks the topic operations of the notes layer against a real database, judging a call both by
 * the rows it leaves and by the entries it appends to the operation log. Tests seed topics, ideas
 * and links through the fixture, then run a call that should succeed, often inside recorded(), or
 * one that should fail through refused_unchanged, whose returned text is compared. Both routes
 * work on the fixture's connection and one clock. Position keys are compared as plain text, so
 * "a0" < "a1" is the list order the tests rely on.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "oplog/clock.h"
#include "base/db.h"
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

using test::kIdeographicSpace;
// No test stores a topic under this id, so a failure comes from the absent row. The ULID alphabet
// has no letter O, so a minted id cannot equal it.
constexpr std::string_view kMissing = "01J0000000000000000000NONE";

class NotesTopics : public test::RepoFixture {
 protected:
  // Loaded from conn, which the base class has already set up because base members are constructed
  // before this one.
  clock::Clock clock = clock::Clock::load(conn);

  // The log size taken before body() marks where its entries begin, so seeding done earlier does
  // not appear. An empty result means that body() logged nothing.
  Briefs recorded(const std::function<void()>& body) {
    int64_t before = op_count(conn);
    body();
    return briefs_from(conn, before);
  }
  // A column name cannot be bound as an SQL parameter, so it is formatted into the text and only
  // the id is bound. Pass column names written in the test, not data.
  std::optional<std::string> topic_field(std::string_view id, std::string_view column) {
    return query_row(conn, fmt::format("SELECT {} FROM topics WHERE id = ?1", column), {id},
                     [](const Row& r) { return r.text_or_null(0); });
  }
  // Sorted, so a result can be compared with a fixed vector; an item without links gives an empty
  // one.
  std::vector<std::string> topic_ids_of(std::string_view item_id) {
    return query_rows(conn, "SELECT topic_id FROM item_topic WHERE item_id = ?1 ORDER BY topic_id", {item_id},
                      [](const Row& r) { return r.text(0); });
  }
  std::string filed_idea(std::string_view topic_id) {
    std::string id = put_idea("filed");
    link(id, topic_id);
    return id;
  }
};

TEST_F(NotesTopics, CreateTrimsTitlesKeepsThemUniqueAndKeysThemInOrder) {
  std::string travel;
  // Both the ASCII spaces and the ideographic space go, and the first key is logged as its own
  // entry after the create.
  EXPECT_EQ(recorded([&] { travel = create_topic(conn, clock, "  旅行" + kIdeographicSpace); }),
            (Briefs{"topic create", "topic set_field position"}));
  EXPECT_EQ(topic_field(travel, "title"), "旅行");
  EXPECT_EQ(topic_field(travel, "position"), "a0");
  EXPECT_EQ(topic_field(travel, "color"), std::nullopt);
  // Uniqueness is tested on the trimmed title: the padded form collides with the stored one, and
  // the message shows it without padding.
  EXPECT_EQ(refused_unchanged(conn, [&] { create_topic(conn, clock, kIdeographicSpace + "旅行"); }), "标签「旅行」已存在");
  EXPECT_EQ(refused_unchanged(conn, [&] { create_topic(conn, clock, kIdeographicSpace + "\t"); }), "主题标题不能为空");
  // The limit counts bytes, not characters. 204801 is one byte over; the last line of this test
  // shows that exactly 204800 is accepted.
  EXPECT_EQ(refused_unchanged(conn, [&] { create_topic(conn, clock, std::string(204801, 'x')); }),
            "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件");
  // Letter case makes a different title; each new topic goes after the greatest key.
  const std::string upper = create_topic(conn, clock, "Trip");
  const std::string lower = create_topic(conn, clock, "trip");
  EXPECT_EQ(topic_field(upper, "position"), "a1");
  EXPECT_EQ(topic_field(lower, "position"), "a2");
  EXPECT_EQ(create_topic(conn, clock, std::string(204800, 'y')).size(), 26u);
}

TEST_F(NotesTopics, RenameAllowsItsOwnTitleOnly) {
  const std::string a = put_topic("甲", "a0");
  const std::string b = put_topic("乙", "a1");
  // The title trims to the topic's own, which does not count as a duplicate. The write still
  // happens and logs both fields, although the title stays the same.
  EXPECT_EQ(recorded([&] { update_topic(conn, clock, a, " 甲 "); }),
            (Briefs{"topic set_field title", "topic set_field updated_at"}));
  // The literal is the updated_at that seeded topics carry; later tests use it to show that a
  // write left the field alone.
  EXPECT_NE(topic_field(a, "updated_at"), "2026-09-01T08:00:00.000Z");
  EXPECT_EQ(refused_unchanged(conn, [&] { update_topic(conn, clock, a, "乙"); }), "标签「乙」已存在");
  EXPECT_EQ(refused_unchanged(conn, [&] { update_topic(conn, clock, kMissing, "丙"); }),
            "更新主题失败:主题不存在,影响行数 0");
  EXPECT_EQ(refused_unchanged(conn, [&] { update_topic(conn, clock, b, ""); }), "主题标题不能为空");
}

TEST_F(NotesTopics, DeleteLeavesLinkedIdeasInTheirStage) {
  const std::string only = put_topic("唯一", "a0");
  const std::string idea = filed_idea(only);
  // The single tombstone stands for the links as well: they disappear from item_topic without a
  // link_remove entry of their own.
  EXPECT_EQ(recorded([&] { delete_topic(conn, clock, only); }), Briefs{"topic tombstone"});
  EXPECT_EQ(item_field(idea, "stage"), "filed");
  EXPECT_TRUE(topic_ids_of(idea).empty());
  EXPECT_EQ(refused_unchanged(conn, [&] { delete_topic(conn, clock, only); }), "删除主题失败:主题不存在,影响行数 0");
}

TEST_F(NotesTopics, MergeRefusesBadListsBeforeWriting) {
  const std::string target = put_topic("目标", "a0");
  const std::string a = put_topic("甲", "a1");
  struct Case {
    std::vector<std::string> sources;
    std::optional<std::string> title;
    const char* text;
  };
  // A missing title means "keep the target's", while a blank one is refused. In the third list the
  // repeated a at index 1 comes before the target at index 2, so the duplicate text is the one
  // given.
  const std::vector<Case> cases = {
      {{}, std::nullopt, "没有要合并的源主题"},
      {{a, target}, std::nullopt, "存续主题不能同时是被合并的源主题"},
      {{a, a, target}, std::nullopt, "源主题列表有重复"},  // the first offending entry decides
      {{a}, kIdeographicSpace, "主题标题不能为空"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refused_unchanged(conn, [&] { merge_topics(conn, clock, c.sources, target, c.title); }), c.text);
  EXPECT_EQ(refused_unchanged(conn, [&] { merge_topics(conn, clock, {a}, kMissing, std::nullopt); }),
            fmt::format("存续主题 {} 不存在,已回滚", kMissing));
}

TEST_F(NotesTopics, MergeMovesLinksOnceAndRecordsEachChange) {
  const std::string target = put_topic("目标", "a0");
  const std::string a = put_topic("甲", "a1");
  const std::string b = put_topic("乙", "a2");
  const std::string shared = filed_idea(a);  // on both sources, not on the target
  link(shared, b);
  // Already on the target, so merging a must only remove its old link and must not add a second
  // one.
  const std::string on_target = filed_idea(target);
  link(on_target, a);

  int64_t before = op_count(conn);
  EXPECT_EQ(merge_topics(conn, clock, {a, b}, target, std::nullopt), target);
  std::vector<std::string> got;
  for (const auto& op : test::ops_from(conn, before)) got.push_back(op.brief() + " " + op.entity_id);
  // Source a's items in ascending id order, then b's.
  std::vector<std::string> a_items = {shared, on_target};
  // The test does not assume which of the two ids is smaller, so it sorts them to match the order
  // of the merge.
  std::sort(a_items.begin(), a_items.end());
  Briefs expected;
  for (const std::string& item : a_items) {
    expected.push_back("link link_remove " + item + ":" + a);
    // Only shared needs a new link to the target; on_target has one from the start.
    if (item == shared) expected.push_back("link link_add " + shared + ":" + target);
  }
  expected.push_back("topic tombstone " + a);
  // When b's turn comes, shared has already reached the target through a, so only the removal is
  // logged. In all there are seven entries: four for a, two for b, one for the target.
  expected.push_back("link link_remove " + shared + ":" + b);
  expected.push_back("topic tombstone " + b);
  // The target's timestamp is written once, after the last source, and no title entry appears
  // because no title was passed.
  expected.push_back("topic set_field updated_at " + target);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(topic_ids_of(shared), std::vector<std::string>{target});
  EXPECT_EQ(topic_ids_of(on_target), std::vector<std::string>{target});
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM topics"), 1);
  EXPECT_EQ(topic_field(target, "position"), "a0");
}

TEST_F(NotesTopics, MergeRollsBackEverySourceOnAFailure) {
  const std::string target = put_topic("目标", "a0");
  const std::string a = put_topic("甲", "a1");
  const std::string other = put_topic("无关", "a2");
  filed_idea(a);
  // A good source stands before the missing one, so whatever was done for a must be undone too.
  EXPECT_EQ(refused_unchanged(conn, [&] { merge_topics(conn, clock, {a, std::string(kMissing)}, target, {}); }),
            fmt::format("源主题 {} 不存在,已回滚", kMissing));
  EXPECT_EQ(refused_unchanged(conn, [&] { merge_topics(conn, clock, {a}, target, "无关"); }), "标签「无关」已存在,已回滚");
  // The title of a merged source is free once the source is gone.
  int64_t before = op_count(conn);
  // This works only if a is removed before the title is checked for duplicates; checking first
  // would refuse "甲".
  merge_topics(conn, clock, {a}, target, kIdeographicSpace + "甲");
  EXPECT_EQ(topic_field(target, "title"), "甲");
  Briefs briefs = briefs_from(conn, before);
  // Only the tail is compared; the link and tombstone entries of the merge come before it.
  EXPECT_EQ(Briefs(briefs.end() - 2, briefs.end()), (Briefs{"topic set_field title", "topic set_field updated_at"}));
  EXPECT_TRUE(repo::topic_exists(conn, other));
}

TEST_F(NotesTopics, ReorderPlacesBetweenNeighboursOrRefusesStaleOnes) {
  const std::string a = put_topic("甲", "a0");
  const std::string b = put_topic("乙", "a1");
  const std::string moving = put_topic("动", "a2");
  const std::string unkeyed = put_topic("无键");
  // A reorder logs the position alone, so updated_at keeps its seeded value below.
  EXPECT_EQ(recorded([&] { reorder_topic(conn, clock, moving, a, b); }), Briefs{"topic set_field position"});
  EXPECT_GT(*topic_field(moving, "position"), "a0");
  EXPECT_LT(*topic_field(moving, "position"), "a1");
  EXPECT_EQ(topic_field(moving, "updated_at"), "2026-09-01T08:00:00.000Z");
  // With no neighbours given, the key is that of an empty list, "a0", even though a holds it
  // already. Keys are therefore not unique.
  reorder_topic(conn, clock, moving, std::nullopt, std::nullopt);
  EXPECT_EQ(topic_field(moving, "position"), "a0");

  const std::string gone = "前一个标签已变化(不存在或未定序),已忽略本次排序,请重试";
  EXPECT_EQ(refused_unchanged(conn, [&] { reorder_topic(conn, clock, moving, kMissing, b); }), gone);
  // A neighbour that exists but has no key gets the same text as a missing one.
  EXPECT_EQ(refused_unchanged(conn, [&] { reorder_topic(conn, clock, moving, unkeyed, b); }), gone);
  EXPECT_EQ(refused_unchanged(conn, [&] { reorder_topic(conn, clock, moving, a, unkeyed); }),
            "后一个标签已变化(不存在或未定序),已忽略本次排序,请重试");
  // Equal (moving now shares "a0" with a) and reversed neighbours give the key arithmetic's text.
  for (auto [prev, next] : {std::pair{a, moving}, std::pair{b, a}})
    EXPECT_TRUE(refused_unchanged(conn, [&] { reorder_topic(conn, clock, unkeyed, prev, next); })
                    .starts_with("排序键无中间可插"));
  EXPECT_EQ(refused_unchanged(conn, [&] { reorder_topic(conn, clock, kMissing, a, b); }),
            fmt::format("标签不存在:{}", kMissing));
}

TEST_F(NotesTopics, ColourIsHashAndSixHexDigitsKeptAsPassed) {
  const std::string t = put_topic("色", "a0");
  // Lower, upper and mixed case are stored unchanged; nothing folds the letters.
  for (std::string ok : {"#abcdef", "#ABCDEF", "#09aF3c"}) {
    EXPECT_EQ(recorded([&] { set_topic_color(conn, clock, t, ok); }), Briefs{"topic set_field color"});
    EXPECT_EQ(topic_field(t, "color"), ok);
  }
  // "abcdef0" and "#abcdeg" have the right length of seven, so a length check would not be enough.
  // Padding is refused, not trimmed as in titles, and an empty string does not clear the colour:
  // only nullopt does.
  for (std::string bad : {"#abcde", "abcdef0", " #abcdef", "#abcdeg", "#abcdef ", ""})
    EXPECT_EQ(refused_unchanged(conn, [&] { set_topic_color(conn, clock, t, bad); }),
              "颜色格式非法(应为 #RRGGBB):" + bad);
  set_topic_color(conn, clock, t, std::nullopt);
  EXPECT_EQ(topic_field(t, "color"), std::nullopt);
  EXPECT_EQ(topic_field(t, "updated_at"), "2026-09-01T08:00:00.000Z");
  EXPECT_EQ(refused_unchanged(conn, [&] { set_topic_color(conn, clock, kMissing, "#000000"); }),
            "设置标签颜色失败:主题不存在,影响行数 0");
}

TEST_F(NotesTopics, KindIsTrimmedBlankClearsAndTheCanonicalCheckApplies) {
  const std::string t = put_topic("人", "a0");
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored;
  };
  // The cases run in order on one topic, so each clearing case follows a stored value: blanks
  // after the 100 letters, nullopt after "人名".
  for (const Case& c : std::vector<Case>{{" 人名" + kIdeographicSpace, "人名"},
                                          {std::string(100, 'k'), std::string(100, 'k')},
                                          {"   ", std::nullopt},
                                          {"人名", "人名"},
                                          {std::nullopt, std::nullopt}}) {
    EXPECT_EQ(recorded([&] { set_topic_kind(conn, clock, t, c.given); }), Briefs{"topic set_field kind"});
    EXPECT_EQ(topic_field(t, "kind"), c.stored);
  }
  EXPECT_EQ(refused_unchanged(conn, [&] { set_topic_kind(conn, clock, t, std::string(101, 'k')); }),
            "topic kind 超长(101 字节 > 上限 100)");
  // The hex escape ends before z, which is no hex digit, so the string has three characters with
  // the control character in the middle.
  EXPECT_TRUE(refused_unchanged(conn, [&] { set_topic_kind(conn, clock, t, std::string("a\x01z")); })
                  .starts_with("topic kind 不得含控制字符(含 NUL):"));
  EXPECT_EQ(refused_unchanged(conn, [&] { set_topic_kind(conn, clock, kMissing, "x"); }),
            "设置标签类型失败:主题不存在,影响行数 0");
}

TEST_F(NotesTopics, HealKeysUnkeyedTopicsAfterTheKeyedOnesInListOrder) {
  // Inserted out of date order, so the expected keys can come only from the dates and not from the
  // order of insertion.
  const std::string late = put_topic("晚", std::nullopt, "2026-09-03T00:00:00.000Z");
  const std::string early = put_topic("早", std::nullopt, "2026-09-01T00:00:00.000Z");
  const std::string middle = put_topic("中", std::nullopt, "2026-09-02T00:00:00.000Z");
  EXPECT_EQ(recorded([&] { heal_legacy_topic_positions(conn, clock); }),
            (Briefs{"topic set_field position", "topic set_field position", "topic set_field position"}));
  EXPECT_EQ(topic_field(early, "position"), "a0");
  EXPECT_EQ(topic_field(middle, "position"), "a1");
  EXPECT_EQ(topic_field(late, "position"), "a2");
  // The greatest key is now "a2", so the newcomer continues with "a3".
  const std::string newcomer = put_topic("新", std::nullopt);
  heal_legacy_topic_positions(conn, clock);
  EXPECT_EQ(topic_field(newcomer, "position"), "a3");

  // With nothing to heal no transaction is opened: another writer holding the lock does not matter.
  Conn other = db::open(dir.file("space.sqlite3"));
  // Stays open until the test ends, so the heal call below runs while the lock is held.
  Transaction held(other);
  EXPECT_EQ(recorded([&] { heal_legacy_topic_positions(conn, clock); }), Briefs{});
}

TEST_F(NotesTopics, HealRollsBackOnADamagedKey) {
  put_topic("坏", "!!");
  const std::string unkeyed = put_topic("无键");
  // Only the presence of a refusal is checked, not its wording. The unkeyed topic must stay
  // without a key, since its new one would have to follow "!!".
  EXPECT_FALSE(refused_unchanged(conn, [&] { heal_legacy_topic_positions(conn, clock); }).empty());
  EXPECT_EQ(topic_field(unkeyed, "position"), std::nullopt);
}

}  // namespace
}  // namespace qv::notes
