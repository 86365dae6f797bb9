/*
 * Checks text search over items: which characters match, that earlier versions of a text count,
 * and what each hit carries. Tests add items through the fixture, which stamps rising times and
 * remembers ids by content, then compare the hits from search_notes with contents listed newest
 * first. Because items are told apart by their content, each content within a test has to be
 * unique.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "fixtures/repo_fixture.h"
#include "notebook/repo.h"

namespace qv::repo {
namespace {

using test::ItemShape;

class RepoSearch : public test::RepoFixture {
 protected:
  // Items named by their content; created_at rises in insertion order.
  std::map<std::string, std::string> id_of;
  // Becomes the seconds field of created_at, so a test can add up to 60 items before the time
  // stops being a valid one.
  int created = 0;

  // Overrides the content and created_at of the given shape and leaves its other fields alone.
  // Adding the same content twice would make id_of forget the first id.
  std::string add(std::string content, ItemShape shape = {}) {
    shape.content = content;
    shape.created_at = fmt::format("2026-09-01T08:00:{:02}.000Z", created++);
    return id_of[content] = put_item(shape);
  }
  std::vector<std::string> contents_found(std::string_view query) {
    std::vector<std::string> out;
    for (const SearchHit& hit : search_notes(conn, query)) out.push_back(hit.content);
    return out;
  }
};

TEST_F(RepoSearch, QueryCharactersMatchOnlyThemselves) {
  // Most contents have a near miss beside them, such as a_b and axb, or C:\temp and C:temp, so a
  // query character treated as a pattern would find one item too many.
  for (const char* content : {"100% 完成", "100 分", "a_b", "axb", "C:\\temp", "C:temp", "Hello World", "ＡＢＣ全角",
                              "abc 半角", "café", "CAFÉ"})
    add(content);
  struct Case {
    const char* query;
    std::vector<std::string> found;  // newest first
  };
  // In a LIKE pattern % and _ are wildcards, so each has to be escaped: a bare _ would match every
  // item here, and 0% would also find 100 分. The backslash must be matched literally too. SQLite's
  // LIKE folds ASCII letters only, which decides the last few cases.
  const std::vector<Case> cases = {
      {"%", {"100% 完成"}},
      {"0%", {"100% 完成"}},
      {"_", {"a_b"}},
      {"a_b", {"a_b"}},
      {"\\", {"C:\\temp"}},
      {":\\t", {"C:\\temp"}},
      {"hello WORLD", {"Hello World"}},  // ASCII letters fold
      {"abc", {"abc 半角"}},              // full-width letters are other characters
      {"ａｂｃ", {}},                    // and do not fold either
      {"É", {"CAFÉ"}},                   // nor do accented ones
      {"不存在", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(contents_found(c.query), c.found) << c.query;
  EXPECT_EQ(search_notes(conn, "").size(), id_of.size());  // "%%" matches every item
}

TEST_F(RepoSearch, EarlierVersionsMatchAndTheHitShowsTheCurrentText) {
  const std::string id = add("旧的说法");
  // The old text moves into the item's history, so the next search can match it only there.
  ASSERT_EQ(update_content(conn, id, "新的说法"), 1);
  auto hits = search_notes(conn, "旧的");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, id);
  EXPECT_EQ(hits[0].content, "新的说法");
  EXPECT_EQ(search_notes(conn, "说法").size(), 1u);  // one hit per item, however many versions match
}

TEST_F(RepoSearch, HitsCarryStatusTopicsAndComeNewestFirst) {
  exec(conn,
       "INSERT INTO board_column (id, title, kind, system, position, created_at) "
       "VALUES ('01HQCCCCCCCCCCCCCCCCCCCCCC', '自定义', 'task', 0, 'a6', '2026-09-01T00:00:00.000Z')");
  const std::string t = "2026-09-02T00:00:00.000Z";
  add("词 inbox");
  add("词 filed", {.stage = "filed"});
  add("词 trashed idea", {.stage = "filed", .archived_at = t});
  add("词 custom task", {.stage = "01HQCCCCCCCCCCCCCCCCCCCCCC", .position = "a0"});
  add("词 trashed task", {.stage = "todo", .position = "a0", .archived_at = t});
  add("词 sealed", {.stage = "done", .position = "a0", .sealed_at = t});
  add("词 sealed in trash", {.stage = "done", .position = "a0", .archived_at = t, .sealed_at = t});

  const std::string second = put_topic("第二", "a1");
  const std::string unkeyed = put_topic("未定序");
  const std::string first = put_topic("第一", "a0");
  // Linked in neither key nor creation order; the hit must still list the titles by key, with the
  // unkeyed topic last.
  for (const auto& topic : {second, unkeyed, first}) link(id_of["词 filed"], topic);
  // Lacks the searched word but shares a topic with a matching item, so it must neither be found
  // nor affect the topics of other hits.
  const std::string other = add("无关 条目");
  link(other, first);

  // Sealed outranks the trash, a trashed idea and a trashed task both read as archived, and a task
  // in a custom column is simply a task.
  std::map<std::string, std::string> expected_status = {
      {"词 inbox", "inbox"},          {"词 filed", "processed"},     {"词 trashed idea", "archived"},
      {"词 custom task", "task"},     {"词 trashed task", "archived"}, {"词 sealed", "sealed"},
      {"词 sealed in trash", "sealed"},
  };
  auto hits = search_notes(conn, "词");
  ASSERT_EQ(hits.size(), expected_status.size());
  // The last matching item added comes first; the unrelated one added after it does not count.
  EXPECT_EQ(hits.front().content, "词 sealed in trash");
  EXPECT_EQ(hits.back().content, "词 inbox");
  for (const SearchHit& hit : hits) {
    EXPECT_EQ(hit.status, expected_status[hit.content]) << hit.content;
    EXPECT_EQ(hit.created_at, query_row(conn, "SELECT created_at FROM items WHERE id = ?1", {hit.id},
                                        [](const Row& r) { return r.text(0); }));
    if (hit.content == "词 filed")
      EXPECT_EQ(hit.topics, (std::vector<std::string>{"第一", "第二", "未定序"}));
    else
      EXPECT_TRUE(hit.topics.empty()) << hit.content;
  }
}

}  // namespace
}  // namespace qv::repo
