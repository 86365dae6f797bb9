/*
 * Drives the comment commands with JSON arguments against one space and checks order, counts,
 * paging and refusals. The fixture captures one note in "main" as the target; add goes through the
 * command, while add_many writes to the space directly. Paging is checked by page, which fetches
 * one page, and walk, which feeds each next_cursor back until has_more is false.
 */
#include <gtest/gtest.h>

#include <set>

#include "commands/guard.h"
#include "notebook/comments.h"
#include "notebook/notes.h"
#include "space_harness.h"

namespace qv::commands::test {
namespace {

using nlohmann::json;

class CommentCommandsTest : public SpaceCommandTest {
 protected:
  CommentCommandsTest() {
    item = write_space(sup(), "main", [](Conn& c, clock::Clock& k) { return notes::capture_note(c, k, "有评论"); });
  }
  std::string add(const std::string& content, const std::string& on = "") {
    return json::parse(ok("add_item_comment", {{"spaceId", "main"}, {"itemId", on.empty() ? item : on}, {"content", content}}));
  }
  // Adds n comments directly (the cases that need hundreds of them).
  void add_many(int n, const std::string& content) {
    for (int i = 0; i < n; ++i) {
      write_space(sup(), "main", [&](Conn& c, clock::Clock& k) { comments::add_item_comment(c, k, item, content); });
    }
  }
  // A discarded json stands for a request with no cursor key; a json null is sent along as an
  // explicit null.
  json page(const json& cursor) {
    json args = {{"spaceId", "main"}, {"itemId", item}};
    if (!cursor.is_discarded()) args["cursor"] = cursor;
    return ok_json("list_item_comments", args);
  }
  // Every comment of the item, page by page; the sizes of the pages.
  std::vector<size_t> walk(std::set<std::string>& seen) {
    std::vector<size_t> sizes;
    json cursor = json(json::value_t::discarded);
    for (;;) {
      json p = page(cursor);
      sizes.push_back(p["rows"].size());
      // The set lives across pages, so the insert also fails for an id already given on an earlier
      // page.
      for (const json& row : p["rows"]) EXPECT_TRUE(seen.insert(row["id"].get<std::string>()).second) << "repeated";
      if (!p["has_more"]) return sizes;
      cursor = p["next_cursor"];
    }
  }
  std::string item;
};

TEST_F(CommentCommandsTest, AddListDeleteAndCounts) {
  EXPECT_EQ(ok("item_comment_counts", {{"spaceId", "main"}}), "{}");
  EXPECT_EQ(ok("list_item_comments", {{"spaceId", "main"}, {"itemId", item}}),
            R"({"rows":[],"next_cursor":null,"has_more":false})");
  // The command answers the new comment's id, which is what the list and delete calls below use.
  const std::string first = add("  第一条  ");
  EXPECT_EQ(first.size(), 26u);
  const std::string second = add("第二条");
  const std::string other = write_space(sup(), "main", [](Conn& c, clock::Clock& k) { return notes::capture_note(c, k, "另一条"); });
  add("别处", other);

  json p = page(nullptr);
  EXPECT_EQ(p, page(json(json::value_t::discarded)));  // null and missing are the same first page
  ASSERT_EQ(p["rows"].size(), 2u);
  // Newest first: created_at, then id, descending (two comments of one millisecond go by id).
  const json& newer = p["rows"][0];
  const json& older = p["rows"][1];
  // JSON arrays compare element by element, so the ids decide only when both created_at values are
  // equal.
  EXPECT_GT(json::array({newer["created_at"], newer["id"]}), json::array({older["created_at"], older["id"]}));
  EXPECT_EQ((std::set<std::string>{newer["id"], older["id"]}), (std::set<std::string>{first, second}));
  EXPECT_EQ((newer["id"] == first ? newer : older)["content"], "第一条");  // stored trimmed
  // The cursor names the last row even when nothing follows, so a caller has to stop on has_more
  // and not wait for a null cursor.
  EXPECT_EQ(p["next_cursor"], json::array({older["created_at"], older["id"]}));
  EXPECT_EQ(p["has_more"], false);
  EXPECT_EQ(ok_json("item_comment_counts", {{"spaceId", "main"}}), (json{{item, 2}, {other, 1}}));

  // U+3000 is the full-width space: content made only of blanks is refused, not stored as an empty
  // comment.
  EXPECT_FALSE(call("add_item_comment", {{"spaceId", "main"}, {"itemId", item}, {"content", " \u3000 "}}).ok);
  EXPECT_EQ(ok("delete_item_comment", {{"spaceId", "main"}, {"id", first}}), "null");
  EXPECT_EQ(ok("delete_item_comment", {{"spaceId", "main"}, {"id", first}}), "null");  // already gone
  EXPECT_EQ(ok_json("item_comment_counts", {{"spaceId", "main"}}), (json{{item, 1}, {other, 1}}));

  // While a restart waits the reads answer and the writes are refused.
  *main->restart->lock() = "引擎装配失败";
  // One comment of the two is left on this item, and the counts still have one key for each of the
  // two items.
  EXPECT_EQ(page(nullptr)["rows"].size(), 1u);
  EXPECT_EQ(ok_json("item_comment_counts", {{"spaceId", "main"}}).size(), 2u);
  const std::string restart = "此空间需要重启澄屿完成初始同步装配:引擎装配失败";
  EXPECT_EQ(refused("add_item_comment", {{"spaceId", "main"}, {"itemId", item}, {"content", "x"}}), restart);
  EXPECT_EQ(refused("delete_item_comment", {{"spaceId", "main"}, {"id", second}}), restart);
}

TEST_F(CommentCommandsTest, CursorMustBeAPairOfStrings) {
  for (const json& cursor : {json("x"), json::object(), json::array({"a"}), json::array({"a", "b", "c"}),
                             json::array({"a", 1})}) {
    SCOPED_TRACE(cursor.dump());
    const std::string text = refused("list_item_comments", {{"spaceId", "main"}, {"itemId", item}, {"cursor", cursor}});
    // rfind with position 0 can match only at the start, so this is a prefix check; the rest of
    // the text differs by cursor shape.
    EXPECT_EQ(text.rfind("invalid args `cursor` for command `list_item_comments`: ", 0), 0u) << text;
  }
}

TEST_F(CommentCommandsTest, PagesByRowsAndByBytesWithoutRepeats) {
  add_many(120, "短评");
  std::set<std::string> seen;
  EXPECT_EQ(walk(seen), (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(seen.size(), 120u);
}

TEST_F(CommentCommandsTest, PagesStopAtTheByteBound) {
  add_many(3, std::string(100'000, 'x'));  // two fit in 262,144 bytes, three do not
  std::set<std::string> seen;
  // Three rows are far below the 50 of a full page, so here the size alone ends the first page and
  // has_more must still be true.
  EXPECT_EQ(walk(seen), (std::vector<size_t>{2, 1}));
}

TEST_F(CommentCommandsTest, FiveHundredPerItem) {
  add_many(500, "满");
  const std::string text = refused("add_item_comment", {{"spaceId", "main"}, {"itemId", item}, {"content", "再一条"}});
  EXPECT_FALSE(text.empty());
  // The count stays at 500, so the refused comment was not stored.
  EXPECT_EQ(ok_json("item_comment_counts", {{"spaceId", "main"}})[item], 500);
}

}  // namespace
}  // namespace qv::commands::test
