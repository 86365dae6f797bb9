// The notebook's search: a substring match over current texts and every earlier version.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "notebook/repo_search.h"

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

// A match: the current content, or that of one of the item's earlier versions. The versions are
// searched once for the whole statement (the subquery's ids are kept in a set), not once per item.
constexpr std::string_view kMatches =
    "i.content LIKE ?1 ESCAPE '\\' OR i.id IN (SELECT r.item_id FROM item_revisions r "
    "WHERE r.content LIKE ?1 ESCAPE '\\')";

constexpr std::string_view kHitColumns = "i.id, i.content, i.created_at, i.stage, i.archived_at, i.sealed_at";

SearchRow read_search_row(const Row& r) {
  return SearchRow{r.text(0), r.text(1), r.text(2), r.text(3), r.text_or_null(4), r.text_or_null(5)};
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


// Titles of a page's hits in topic order, each hit's links looked up by the link table's key.
std::unordered_map<std::string, std::vector<std::string>> page_topic_titles(const Conn& conn,
                                                                             const std::vector<SearchRow>& hits) {
  std::unordered_map<std::string, std::vector<std::string>> titles;
  Stmt stmt(conn, "SELECT t.title FROM item_topic it JOIN topics t ON t.id = it.topic_id WHERE it.item_id = ?1 "
                  "ORDER BY t.position IS NULL, t.position, t.updated_at, t.id");
  for (const SearchRow& hit : hits) {
    stmt.bind({hit.id});
    while (stmt.step()) titles[hit.id].push_back(stmt.row().text(0));
    stmt.reset();
  }
  return titles;
}

// A 64-bit finalizer (splitmix64's): nearby row numbers give unrelated terms.
uint64_t mixed(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::vector<SearchHit> search_notes(const Conn& conn, std::string_view query) {
  std::vector<SearchRow> rows =
      query_rows(conn, fmt::format("SELECT {} FROM items i WHERE {} ORDER BY i.created_at DESC", kHitColumns, kMatches),
                 {like_pattern(query)}, read_search_row);
  if (rows.empty()) return {};
  auto titles = topic_titles_of(conn, rows);
  return collect_search_hits(std::move(rows), titles);
}

// Every match is read as its time and row number only, unsorted: a slice is put in order in memory,
// and only its rows are read in full. (A sort by SQLite would carry every hit's content through its
// sorter, which spills a long list to temporary files.)
SearchMatches SearchMatches::scan(const Conn& conn, std::string_view query) {
  SearchMatches out;
  out.matches_ = query_rows(conn, fmt::format("SELECT i.created_at, i.rowid FROM items i WHERE {}", kMatches),
                            {like_pattern(query)}, [&out](const Row& r) {
                              const std::string_view created_at = r.text_view(0);
                              Match match{out.times_.size(), static_cast<uint32_t>(created_at.size()), r.integer(1)};
                              out.times_.append(created_at);
                              // A sum of mixed terms does not depend on the order of the scan.
                              out.fingerprint_ += mixed(std::hash<std::string_view>{}(created_at) ^
                                                        mixed(static_cast<uint64_t>(match.rowid)));
                              return match;
                            });
  return out;
}

// The first page of a new list orders only its own rows (a partial sort); any later slice orders
// the whole list once, so that every further page is a plain slice.
void SearchMatches::order_through(size_t from, size_t to) {
  if (to <= ordered_) return;
  const auto time_of = [this](const Match& m) { return std::string_view(times_).substr(m.at, m.size); };
  const auto newer = [&time_of](const Match& a, const Match& b) {
    const std::string_view ta = time_of(a), tb = time_of(b);
    return ta != tb ? ta > tb : a.rowid > b.rowid;
  };
  if (from == 0 && ordered_ == 0) {
    std::partial_sort(matches_.begin(), matches_.begin() + static_cast<std::ptrdiff_t>(to), matches_.end(), newer);
    ordered_ = to;
  } else {
    std::sort(matches_.begin() + static_cast<std::ptrdiff_t>(ordered_), matches_.end(), newer);
    ordered_ = matches_.size();
  }
}

std::vector<int64_t> SearchMatches::slice(size_t from, size_t to) {
  to = std::min(to, matches_.size());
  if (from >= to) return {};
  order_through(from, to);
  std::vector<int64_t> rowids;
  rowids.reserve(to - from);
  for (size_t k = from; k < to; ++k) rowids.push_back(matches_[k].rowid);
  return rowids;
}

SearchPage read_search_page(const Conn& conn, SearchMatches& matches, size_t offset, std::optional<size_t> limit) {
  SearchPage page;
  page.total = static_cast<int64_t>(matches.size());
  const size_t from = std::min(offset, matches.size());
  const size_t to = limit ? from + std::min(*limit, matches.size() - from) : matches.size();
  std::vector<SearchRow> rows;
  rows.reserve(to - from);
  Stmt stmt(conn, fmt::format("SELECT {} FROM items i WHERE i.rowid = ?1", kHitColumns));
  for (int64_t rowid : matches.slice(from, to)) {
    stmt.bind({rowid});
    if (stmt.step()) rows.push_back(read_search_row(stmt.row()));
    stmt.reset();
  }
  if (rows.empty()) return page;
  auto titles = page_topic_titles(conn, rows);
  page.hits = collect_search_hits(std::move(rows), titles);
  return page;
}

SearchPage search_notes_page(const Conn& conn, std::string_view query, size_t offset, std::optional<size_t> limit) {
  SearchMatches matches = SearchMatches::scan(conn, query);
  return read_search_page(conn, matches, offset, limit);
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
