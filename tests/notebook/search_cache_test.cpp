#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixtures/repo_fixture.h"
#include "notebook/search_cache.h"

namespace qv::repo {
namespace {

using test::ItemShape;

// Counts the scans of the match list that run on a connection.
class ScanCounter {
 public:
  explicit ScanCounter(const Conn& conn) : conn_(conn) {
    sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_STMT, &ScanCounter::on_statement, this);
  }
  ~ScanCounter() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }
  int scans = 0;

 private:
  static int on_statement(unsigned, void* self, void*, void* sql) {
    if (std::string_view(static_cast<const char*>(sql)).starts_with("SELECT i.created_at, i.rowid"))
      ++static_cast<ScanCounter*>(self)->scans;
    return 0;
  }
  const Conn& conn_;
};

class SearchCacheTest : public test::RepoFixture {
 protected:
  SearchCache cache;
  int created = 0;

  // Pairs of items share a time: their order is the row's, newest first.
  std::string add(const std::string& content) {
    const int second = created++ / 2;
    return put_item(ItemShape{.created_at = fmt::format("2026-09-01T08:{:02}:{:02}.000Z", second / 60, second % 60),
                              .content = content});
  }
  static std::vector<std::string> ids(const SearchPage& page) { return test::ids_of(page.hits); }
};

TEST_F(SearchCacheTest, LaterPagesAreSlicesOfOneScanAndEqualAFreshOne) {
  for (int k = 0; k < 23; ++k) add(fmt::format("词 {}", k));
  add("无关");
  ScanCounter counter(conn);
  std::vector<std::string> joined;
  uint64_t mark = 0;
  for (size_t offset = 0; offset < 30; offset += 7) {
    const SearchPage page = cache.page(conn, "词", offset, 7);
    EXPECT_EQ(page.total, 23);
    EXPECT_EQ(ids(page), ids(search_notes_page(conn, "词", offset, 7))) << offset;
    if (offset == 0) mark = page.mark;
    EXPECT_EQ(page.mark, mark);
    for (const std::string& id : ids(page)) joined.push_back(id);
  }
  EXPECT_EQ(counter.scans, 1 + 5);  // the cache's one scan, and the fresh ones it was compared with
  EXPECT_EQ(joined, ids(search_notes_page(conn, "词", 0, std::nullopt)));
  // Another query replaces the list, and going back scans again.
  EXPECT_NE(cache.page(conn, "无关", 0, 7).mark, mark);
  EXPECT_NE(cache.page(conn, "词", 0, 7).mark, mark);
}

// A change between two pages: the page after it is that of a fresh scan, and its mark moves exactly
// when the list of matches did, so the reader knows when its earlier pages no longer line up.
TEST_F(SearchCacheTest, AChangeBetweenPagesScansAgainAndMovesTheMarkOnlyWhenTheListMoved) {
  struct Case {
    const char* name;
    std::function<void(const std::vector<std::string>&)> change;  // given the ids in the list's order
    bool list_moves;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const auto&) {}, false},
      {"an item that does not match", [this](const auto&) { add("无关 的新条目"); }, false},
      {"a matching text edited", [this](const auto& ids) { update_content(conn, ids[12], "词 改过"); },
       false},
      {"a matching item captured", [this](const auto&) { add("词 新的"); }, true},
      {"a matching item purged",
       [this](const auto& ids) { exec(conn, "DELETE FROM items WHERE id = ?1", {ids[3]}); }, true},
      {"a text edited away from the word (its earlier version still matches)",
       [this](const auto& ids) { update_content(conn, ids[5], "别的"); }, false},
      {"a matching item written by another connection",
       [this](const auto&) {
         Conn other = db::open(dir.file("space.sqlite3"));
         exec(other, "INSERT INTO sync_replay_active (flag) VALUES (1)");
         exec(other,
              "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
              "VALUES (?1, '词 别处', 'inbox', '2026-09-02T00:00:00.000Z', '2026-09-02T00:00:00.000Z', 'inbox', ?2)",
              {ulid::mint(), test::kThisDevice});
         exec(other, "DELETE FROM sync_replay_active");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn, "DELETE FROM items");
    created = 0;
    for (int k = 0; k < 20; ++k) add(fmt::format("词 {}", k));
    const SearchPage first = cache.page(conn, "词", 0, 10);
    c.change(ids(search_notes_page(conn, "词", 0, std::nullopt)));
    const SearchPage fresh = search_notes_page(conn, "词", 10, 10);
    const SearchPage second = cache.page(conn, "词", 10, 10);
    EXPECT_EQ(ids(second), ids(fresh)) << c.name;
    EXPECT_EQ(second.total, fresh.total) << c.name;
    EXPECT_EQ(second.mark != first.mark, c.list_moves) << c.name;
    for (size_t k = 0; k < second.hits.size(); ++k) EXPECT_EQ(second.hits[k].content, fresh.hits[k].content) << c.name;
    if (!c.list_moves) {  // the two pages are the whole list, each hit once
      std::set<std::string> seen;
      for (const std::string& id : ids(first)) seen.insert(id);
      for (const std::string& id : ids(second)) EXPECT_TRUE(seen.insert(id).second) << c.name;
      EXPECT_EQ(seen.size(), 20u) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::repo
