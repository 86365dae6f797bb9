/*
 * Checks comments on items end to end: how text is trimmed, limited and logged on the way in, how
 * a deletion is logged, and how stored rows are counted and paged. Rows arrive by two routes. The
 * functions under test write through the clock and record an operation, while the fixture's own
 * INSERT sets an exact instant, id or size. The paging tests then walk the rows by handing the
 * cursor of one page to the next call. Refusals are compared by their full text together with an
 * unchanged database.
 */
#include "notebook/comments.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oplog/clock.h"
#include "fixtures/repo_fixture.h"
#include "notebook/notes.h"
#include "util/atomicity.h"

namespace qv::comments {
namespace {

using test::refused_unchanged;

// Every test starts with one fresh idea in item. The clock is loaded from the connection of the
// base fixture, which is therefore open before these members are built.
class CommentsTest : public test::RepoFixture {
 protected:
  clock::Clock clock = clock::Clock::load(conn);
  std::string item = put_idea();

  // A comment row with a chosen instant, written as this device would; returns its id.
  std::string put_comment(std::string_view created_at, std::string content = "留言",
                          std::optional<std::string> id = std::nullopt) {
    std::string comment_id = id.value_or(ulid::mint());
    // The direct INSERT skips add_item_comment, so it neither trims the text nor checks its size,
    // and it appends no operation itself.
    exec(conn, "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES (?1, ?2, ?3, ?4, ?5)",
         {comment_id, item, content, created_at, test::kThisDevice});
    return comment_id;
  }
  // n comments one second apart from 2026-09-01T00:00:00, oldest first; returns their ids.
  std::vector<std::string> put_comments(int n, size_t content_bytes = 4) {
    std::vector<std::string> ids;
    // A single transaction spans the whole batch; put_comment opens none of its own.
    Transaction tx(conn);
    // The index is spread over hours, minutes and seconds: i = 75 gives 00:01:15. Instants thus
    // rise with i, and the last id returned is the newest comment.
    for (int i = 0; i < n; ++i)
      ids.push_back(put_comment(fmt::format("2026-09-01T{:02}:{:02}:{:02}.000Z", i / 3600, i / 60 % 60, i % 60),
                                std::string(content_bytes, 'c')));
    tx.commit();
    return ids;
  }
  static std::vector<std::string> ids_of(const CommentPage& page) {
    std::vector<std::string> out;
    for (const ItemComment& row : page.rows) out.push_back(row.id);
    return out;
  }
};

TEST_F(CommentsTest, AddStoresTrimmedContentByThisDeviceAndRecordsItsBirth) {
  // Taken before the call, so that ops_from yields just what the call appended.
  int64_t before = test::op_count(conn);
  const std::string id = add_item_comment(conn, clock, item, "\u3000 好主意\t");
  auto ops = test::ops_from(conn, before);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].entity, "comment");
  EXPECT_EQ(ops[0].entity_id, id);
  EXPECT_EQ(ops[0].kind, "create");
  auto payload = nlohmann::json::parse(ops[0].payload);
  EXPECT_EQ(payload["content"], "好主意");
  EXPECT_EQ(payload["item_id"], item);
  EXPECT_EQ(payload["born_device"], test::kThisDevice);
  // An instant such as 2026-09-01T00:00:00.000Z has 24 characters: 10 for the date, T, 12 for the
  // time with milliseconds, and Z.
  EXPECT_EQ(payload["created_at"].get<std::string>().size(), 24u);

  CommentPage page = list_item_comments(conn, item, std::nullopt);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].content, "好主意");
  EXPECT_EQ(page.rows[0].born_device, test::kThisDevice);
  // Trashed items accept comments too.
  notes::archive_note(conn, clock, item);
  add_item_comment(conn, clock, item, "还在");
}

TEST_F(CommentsTest, AddRefusalsLeaveNothingBehind) {
  // The padded case passes 204803 bytes, yet the text reports 204801: the size is measured after
  // the two spaces are trimmed away.
  const std::string over = "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件";
  struct Case {
    std::string item_id, content, text;
  };
  // Spells the existing item's id in lower case. It has to be refused for its form, with a text
  // other than the one for a missing item. The cast to unsigned char is needed because
  // std::tolower is undefined for negative values.
  std::string lower = item;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {item, " \t\u3000", "留言不能为空"},
      {item, "", "留言不能为空"},
      {item, " " + std::string(204801, 'x') + " ", over},
      {lower, "内容", "这条条目的 id 不是规范形,不能给它写留言(它的 id 发不出去)"},
      {"01J0000000000000000000MSNG", "内容", "条目不存在(可能已被删除)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refused_unchanged(conn, [&] { add_item_comment(conn, clock, c.item_id, c.content); }), c.text);
  EXPECT_EQ(list_item_comments(conn, item, std::nullopt).rows.size(), 0u);
  // Exactly the limit, once trimmed, is accepted.
  add_item_comment(conn, clock, item, " " + std::string(204800, 'x') + "\n");
}

TEST_F(CommentsTest, AnItemHoldsAtMostFiveHundred) {
  // Seeds the item to one below the limit, so the 500th comment still passes through
  // add_item_comment and the 501st is the first to be refused.
  put_comments(499);
  add_item_comment(conn, clock, item, "第 500 条");
  EXPECT_EQ(refused_unchanged(conn, [&] { add_item_comment(conn, clock, item, "第 501 条"); }),
            "这条已经有 500 条留言(上限 500),删掉几条再写");
  EXPECT_EQ(item_comment_counts(conn), (std::map<std::string, int64_t>{{item, 500}}));
}

TEST_F(CommentsTest, DeleteRecordsATombstoneOnlyForARealComment) {
  const std::string id = add_item_comment(conn, clock, item, "删我");
  // Counted after the add, which leaves the deletion as the sole operation looked at.
  int64_t before = test::op_count(conn);
  delete_item_comment(conn, clock, id);
  auto ops = test::ops_from(conn, before);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].brief(), "comment tombstone");
  EXPECT_EQ(ops[0].entity_id, id);
  EXPECT_EQ(ops[0].payload, "{}");
  const test::DbState state = test::db_state(conn);
  // A second deletion of the same id and a deletion of text that is no id both return without an
  // error and change nothing.
  for (std::string gone : {id, std::string("not-a-comment-id")}) delete_item_comment(conn, clock, gone);
  EXPECT_EQ(test::db_state(conn), state);
  // Returning early for a missing row must not leave a transaction open on the connection.
  EXPECT_FALSE(conn.in_transaction());
}

// Items without comments have no entry at all instead of a zero, hence the empty map at the start.
// Sealed items are counted like others.
TEST_F(CommentsTest, CountsCoverEveryItemWithComments) {
  EXPECT_TRUE(item_comment_counts(conn).empty());
  const std::string other = put_item({.stage = "done", .position = "a0", .sealed_at = "2026-09-02T00:00:00.000Z",
                                      .done_at = "2026-09-02T00:00:00.000Z"});
  add_item_comment(conn, clock, item, "一");
  add_item_comment(conn, clock, item, "二");
  add_item_comment(conn, clock, other, "封存的也算");
  EXPECT_EQ(item_comment_counts(conn), (std::map<std::string, int64_t>{{item, 2}, {other, 1}}));
}

TEST_F(CommentsTest, PagesHoldFiftyRowsNewestFirst) {
  std::vector<std::string> fifty = put_comments(50);
  CommentPage first = list_item_comments(conn, item, std::nullopt);
  EXPECT_EQ(first.rows.size(), 50u);
  EXPECT_FALSE(first.has_more);
  EXPECT_EQ(first.rows.front().id, fifty.back());
  // A full page carries a cursor to its last row even though nothing follows. Whether more rows
  // exist is told by has_more, not by the presence of a cursor; following this one gives an empty
  // page without a cursor.
  ASSERT_TRUE(first.next_cursor);
  EXPECT_EQ(first.next_cursor->id, fifty.front());  // the oldest
  CommentPage after = list_item_comments(conn, item, first.next_cursor);
  EXPECT_TRUE(after.rows.empty());
  EXPECT_FALSE(after.has_more);
  EXPECT_EQ(after.next_cursor, std::nullopt);

  // A 51st, older than all: the first page keeps the newest 50, the second holds it.
  const std::string oldest = put_comment("2026-08-31T00:00:00.000Z");
  first = list_item_comments(conn, item, std::nullopt);
  EXPECT_EQ(first.rows.size(), 50u);
  EXPECT_TRUE(first.has_more);
  // The first page still ends at the same row as before, so its cursor leads to just the 51st
  // comment.
  CommentPage second = list_item_comments(conn, item, first.next_cursor);
  EXPECT_EQ(ids_of(second), std::vector<std::string>{oldest});
  EXPECT_FALSE(second.has_more);
  // An item that does not exist reads as one without comments and is not refused.
  EXPECT_EQ(list_item_comments(conn, "01J0000000000000000000NONE", std::nullopt).rows.size(), 0u);
}

TEST_F(CommentsTest, TheByteBudgetCutsAPageBeforeTheRowThatOverflows) {
  std::vector<std::string> big = put_comments(3, 200000);
  std::optional<CommentCursor> cursor;
  std::vector<std::string> seen;
  // Any two of these comments come to 400000 bytes, so each page stops after one row. The walk
  // gives big[2], big[1], big[0], with has_more true, true and false.
  for (int page_no = 0; page_no < 3; ++page_no) {
    CommentPage page = list_item_comments(conn, item, cursor);
    // Must be an ASSERT, since rows[0] is read below.
    ASSERT_EQ(page.rows.size(), 1u) << page_no;
    EXPECT_EQ(page.has_more, page_no < 2) << page_no;
    seen.push_back(page.rows[0].id);
    cursor = page.next_cursor;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{big[2], big[1], big[0]}));
  // A single comment larger than the budget still forms a page.
  put_comment("2026-09-02T00:00:00.000Z", std::string(204800, 'x'));
  put_comment("2026-09-03T00:00:00.000Z", std::string(204800, 'y'));
  EXPECT_EQ(list_item_comments(conn, item, std::nullopt).rows.size(), 1u);
}

// Rows run by instant and then by id, both descending, so ZZZ comes before AAA. The cursor needs
// both parts: resuming after the instant alone would lose the lower row, and resuming at it would
// repeat the higher one.
TEST_F(CommentsTest, EqualInstantsAreOrderedByIdAndPagedWithoutLossOrRepeat) {
  const std::string low = put_comment("2026-09-01T00:00:00.000Z", "低", "01J00000000000000000000AAA");
  const std::string high = put_comment("2026-09-01T00:00:00.000Z", "高", "01J00000000000000000000ZZZ");
  CommentPage page = list_item_comments(conn, item, std::nullopt);
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{high, low}));
  CommentPage resumed = list_item_comments(conn, item, CommentCursor{"2026-09-01T00:00:00.000Z", high});
  EXPECT_EQ(ids_of(resumed), std::vector<std::string>{low});
}

}  // namespace
}  // namespace qv::comments
