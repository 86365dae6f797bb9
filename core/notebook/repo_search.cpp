// The notebook's search: a substring match over current texts and every earlier version.
#include <unordered_set>

#include "notebook/repo.h"

namespace qv::repo {
namespace {

// The query as a LIKE pattern under ESCAPE '\': backslashes doubled first, so that the escapes
// added for "%" and "_" are not doubled again.
std::string like_pattern(std::string_view query) {
  std::string out = "%";
  out.reserve(query.size() + 2);
  for (char c : query) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

std::string_view status_of(const SearchRow& row) {
  if (row.sealed_at) return "sealed";
  if (row.archived_at) return "archived";
  if (row.stage == "inbox") return "inbox";
  if (row.stage == "filed") return "processed";
  return "task";
}

// Titles of the hits' topics in topic order: one scan of every link, matched to hits in memory.
std::unordered_map<std::string, std::vector<std::string>> topic_titles_of(const Conn& conn,
                                                                          const std::vector<SearchRow>& hits) {
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(hits.size());
  for (const SearchRow& hit : hits) wanted.insert(hit.id);
  std::unordered_map<std::string, std::vector<std::string>> titles;
  Stmt stmt(conn, "SELECT it.item_id, t.title FROM item_topic it JOIN topics t ON t.id = it.topic_id "
                  "ORDER BY t.position IS NULL, t.position, t.updated_at, t.id");
  stmt.bind({});
  while (stmt.step()) {
    Row r = stmt.row();
    // Most links are not the hits' ones: look at the id where SQLite holds it.
    const std::string_view item_id = r.text_view(0);
    if (wanted.contains(item_id)) titles[std::string(item_id)].push_back(r.text(1));
  }
  return titles;
}

}  // namespace

std::vector<SearchHit> search_notes(const Conn& conn, std::string_view query) {
  std::vector<SearchRow> rows = query_rows(
      conn,
      "SELECT i.id, i.content, i.created_at, i.stage, i.archived_at, i.sealed_at FROM items i "
      "WHERE i.content LIKE ?1 ESCAPE '\\' OR EXISTS (SELECT 1 FROM item_revisions r WHERE r.item_id = i.id "
      "AND r.content LIKE ?1 ESCAPE '\\') ORDER BY i.created_at DESC",
      {like_pattern(query)}, [](const Row& r) {
        return SearchRow{r.text(0), r.text(1), r.text(2), r.text(3), r.text_or_null(4), r.text_or_null(5)};
      });
  if (rows.empty()) return {};
  auto titles = topic_titles_of(conn, rows);
  return collect_search_hits(std::move(rows), titles);
}

std::vector<SearchHit> collect_search_hits(std::vector<SearchRow> rows,
                                           std::unordered_map<std::string, std::vector<std::string>>& topics_by_item) {
  std::vector<SearchHit> hits;
  hits.reserve(rows.size());
  for (SearchRow& row : rows) {
    SearchHit hit{std::move(row.id), std::move(row.content), std::move(row.created_at), std::string(status_of(row)),
                  {}};
    if (auto it = topics_by_item.find(hit.id); it != topics_by_item.end()) {
      hit.topics = std::move(it->second);
      topics_by_item.erase(it);
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace qv::repo
