// search_page_100k/<word>: the first page of the search view (repo::search_notes_page, 60 hits and the
// count of every hit) on a copy of the cached 100k space, for a word in every idea ("想法", 90,000
// hits) and for a word in one idea ("77777"). The reference is the floor of any substring search of
// the space: one bare LIKE scan counting the items whose current text holds the word. Goal: ratio
// <= 1.5 for the rare word (the search also looks through the earlier versions), <= 3.0 for the word
// in every idea (the page's order needs the time of every match, so each of them is stepped out of
// SQLite, where the bare scan only counts).
#include <filesystem>
#include <string>

#include "base/db.h"
#include "base/sql.h"
#include "cached_space.h"
#include "notebook/repo.h"
#include "notebook/search_cache.h"
#include "ratio.h"
#include "scratch_dir.h"

namespace {

using namespace qv;

constexpr int kRounds = 10;

void search_page_100k(benchmark::State& state, const std::string& word) {
  for (auto _ : state) {
    bench::ScratchDir dir;
    std::filesystem::copy_file(bench::cached_space_100k(), dir.file("big.sqlite3"));
    Conn conn = db::open(dir.file("big.sqlite3"));
    const std::string pattern = "%" + word + "%";
    int64_t total = repo::search_notes_page(conn, word, 0, 60).total, counted = 0;  // warm the pages
    bench::RatioTimer timer;
    for (int round = 0; round < kRounds; ++round) {
      timer.subject([&] { total = repo::search_notes_page(conn, word, 0, 60).total; });
      timer.reference([&] { counted = query_int(conn, "SELECT COUNT(*) FROM items WHERE content LIKE ?1", {pattern}); });
    }
    if (total != counted || total == 0) state.SkipWithError("the search and the bare scan disagree");
    timer.report(state);
    state.counters["hits"] = static_cast<double>(total);
    state.counters["ms_per_search"] = state.counters["subject_s"] * 1e3 / kRounds;
    state.counters["ms_per_scan"] = state.counters["reference_s"] * 1e3 / kRounds;
  }
}
BENCHMARK_CAPTURE(search_page_100k, common, std::string("想法"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_page_100k, rare, std::string("77777"))->Iterations(1)->Unit(benchmark::kMillisecond);

// search_later_page_100k: a later page of 200 hits of the word in every idea, read as the search view
// reads it while the space is unchanged (repo::SearchCache: a slice of the first page's scan, and
// the page's rows), at offsets spread over the list; the reference is the same bare scan as above.
// Goal: ratio <= 0.3 (a page is a slice, not a scan); the first slice after the first page orders the
// whole list once and is timed with the others.
void search_later_page_100k(benchmark::State& state) {
  const std::string word = "想法";
  for (auto _ : state) {
    bench::ScratchDir dir;
    std::filesystem::copy_file(bench::cached_space_100k(), dir.file("big.sqlite3"));
    Conn conn = db::open(dir.file("big.sqlite3"));
    repo::SearchCache cache;
    const int64_t total = cache.page(conn, word, 0, 60).total;
    const std::string pattern = "%" + word + "%";
    int64_t read = 0, counted = 0;
    bench::RatioTimer timer;
    for (int round = 0; round < kRounds; ++round) {
      const size_t offset = 60 + static_cast<size_t>(total - 260) * static_cast<size_t>(round) / kRounds;
      timer.subject([&] { read += static_cast<int64_t>(cache.page(conn, word, offset, 200).hits.size()); });
      timer.reference([&] { counted = query_int(conn, "SELECT COUNT(*) FROM items WHERE content LIKE ?1", {pattern}); });
    }
    if (read != 200 * kRounds || counted != total) state.SkipWithError("the pages and the bare scan disagree");
    timer.report(state);
    state.counters["ms_per_page"] = state.counters["subject_s"] * 1e3 / kRounds;
    state.counters["ms_per_scan"] = state.counters["reference_s"] * 1e3 / kRounds;
  }
}
BENCHMARK(search_later_page_100k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
