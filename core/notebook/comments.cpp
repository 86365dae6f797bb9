/*
 * Pages through an item's comments, counts them per item, and adds or deletes single ones. A page
 * read fetches one row too many, and cut_page turns the result into rows, a has_more flag and the
 * cursor the caller hands back for the next page. A write changes the table first and appends its
 * operation second in the same transaction, so an exception from either step leaves neither
 * behind.
 */
#include "notebook/comments.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "oplog/clock.h"
#include "base/error.h"
#include "notebook/notes.h"
#include "oplog/oplog.h"
#include "oplog/recorders.h"
#include "base/db.h"
#include "base/repo_time.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "base/util/ulid.h"
#include "notebook/write_frame.h"

namespace qv::comments {
namespace {

// One more than a page, to learn whether more follow.
constexpr int64_t kFetchRows = static_cast<int64_t>(kPageRows) + 1;

ItemComment read_comment(const Row& r) { return ItemComment{r.text(0), r.text(1), r.text(2), r.text_or_null(3)}; }

std::vector<ItemComment> fetch_page_rows(const Conn& conn, std::string_view item_id,
                                         const std::optional<CommentCursor>& cursor) {
  if (!cursor)
    return query_rows(conn,
                      "SELECT id, content, created_at, born_device FROM item_comment WHERE item_id = ?1 "
                      "ORDER BY created_at DESC, id DESC LIMIT ?2",
                      {item_id, kFetchRows}, read_comment);
  // The comparison mirrors the sort order and is strict. After the cursor (T, "M") come the rows
  // at T with an id below "M", then everything older than T; the cursor's own row is left out.
  return query_rows(conn,
                    "SELECT id, content, created_at, born_device FROM item_comment WHERE item_id = ?1 "
                    "AND (created_at < ?2 OR (created_at = ?2 AND id < ?3)) "
                    "ORDER BY created_at DESC, id DESC LIMIT ?4",
                    {item_id, cursor->created_at, cursor->id, kFetchRows}, read_comment);
}

// Cuts the fetched rows to a page: the row limit, then the byte budget (never before the first row).
CommentPage cut_page(std::vector<ItemComment> fetched) {
  CommentPage page;
  size_t total = 0;
  for (ItemComment& row : fetched) {
    // With 51 rows fetched, 50 are kept and the last only proves that more follow.
    if (page.rows.size() == kPageRows) {
      page.has_more = true;
      break;
    }
    // The row is counted before it is accepted. Rows of 200000 and 100000 bytes sum to 300000,
    // over the 262144 budget, so the second one waits for the next page.
    total += row.content.size();
    if (!page.rows.empty() && total > kPageContentBytes) {
      page.has_more = true;  // the next page starts with this row
      break;
    }
    page.rows.push_back(std::move(row));
  }
  // Taken from the last row kept, not the first one cut: the query continues strictly after the
  // cursor, so naming the cut row would skip it.
  if (!page.rows.empty()) page.next_cursor = CommentCursor{page.rows.back().created_at, page.rows.back().id};
  return page;
}


}  // namespace

std::map<std::string, int64_t> item_comment_counts(const Conn& conn) {
  return with_storage_text([&] {
    std::map<std::string, int64_t> counts;
    Stmt stmt(conn, "SELECT item_id, COUNT(*) FROM item_comment GROUP BY item_id");
    stmt.bind({});
    while (stmt.step()) counts.emplace(stmt.row().text(0), stmt.row().integer(1));
    return counts;
  });
}

CommentPage list_item_comments(const Conn& conn, std::string_view item_id,
                               const std::optional<CommentCursor>& cursor) {
  return with_storage_text([&] { return cut_page(fetch_page_rows(conn, item_id, cursor)); });
}

std::string add_item_comment(const Conn& conn, clock::Clock& clock, std::string_view item_id,
                             std::string_view content) {
  std::string_view trimmed = util::trim_white_space(content);
  if (trimmed.empty()) throw Error("留言不能为空");
  repo::check_content_len(trimmed.size());
  // An id outside the canonical form could never be sent to another device.
  if (!clock::is_canonical_device_id(item_id))
    throw Error("这条条目的 id 不是规范形,不能给它写留言(它的 id 发不出去)");

  return notes::in_write_transaction(conn, [&] {
    if (query_int(conn, "SELECT COUNT(*) FROM items WHERE id = ?1", {item_id}) == 0)
      throw Error("条目不存在(可能已被删除)");
    // Count and insert share the transaction, so the limit is tested against the state the row
    // goes into. With 499 held the add passes and makes 500; with 500 it is refused.
    int64_t held = query_int(conn, "SELECT COUNT(*) FROM item_comment WHERE item_id = ?1", {item_id});
    if (held >= kMaxCommentsPerItem)
      throw Error(fmt::format("这条已经有 {} 条留言(上限 {}),删掉几条再写", held, kMaxCommentsPerItem));
    std::string id = ulid::mint();
    db::in_step("写留言失败", [&] {
      // The author is read from sync_meta inside the insert itself, so it matches this device's
      // id, which the schema demands outside replay.
      exec(conn,
           "INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
           "VALUES (?1, ?2, ?3, ?4, (SELECT value FROM sync_meta WHERE key = 'device_id'))",
           {id, item_id, trimmed, repo::now_millis_text()});
    });
    // Gets only the id, not the content, so it belongs after the insert, when the row is there to
    // be read.
    oplog::record_comment_create(conn, clock, id);
    return id;
  });
}

void delete_item_comment(const Conn& conn, clock::Clock& clock, std::string_view comment_id) {
  in_write_transaction_if_changed(conn, [&] {
    const int64_t deleted =
        db::in_step("删除留言失败", [&] { return exec(conn, "DELETE FROM item_comment WHERE id = ?1", {comment_id}); });
    if (deleted == 0) return false;  // nothing to delete: rolled back, nothing is recorded
    // The payload is empty because the comment id alone identifies what was deleted.
    oplog::append(conn, clock, "comment", comment_id, "tombstone", nlohmann::json::object());
    return true;
  });
}

}  // namespace qv::comments
