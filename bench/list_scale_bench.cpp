// list_ideas_per_row: repo::list_ideas on copies of the cached 100k space (90,000 live ideas) and of
// the cached 10k space (9,000 live ideas, the same mix at a tenth), rounds alternating. The figure is
// the time per listed row at 100k against the time per row at 10k: a listing whose cost grows with
// the rows alone stays near 1. Goal: ratio <= 1.2.
//
// It also leaves both cached spaces built for the desktop figures (tests/e2e/bench_desktop.py).
//
// list_ideas_last_page_100k: the notes view's page of 20,000 ideas (repo::list_ideas with a limit and
// the key of the row before it) at the end of the cached 100k space's list, its last 20,000 rows,
// against its first page, rounds alternating. A page read by key starts where its key is, so the
// last page costs what the first does. Goal: ratio <= 1.2.
#include <filesystem>
#include <string>
#include <vector>

#include "base/db.h"
#include "cached_space.h"
#include "notebook/repo.h"
#include "ratio.h"
#include "scratch_dir.h"

namespace {

using namespace qv;

constexpr int kRounds = 5;

void list_ideas_per_row(benchmark::State& state) {
  for (auto _ : state) {
    bench::ScratchDir dir;
    std::filesystem::copy_file(bench::cached_space_100k(), dir.file("big.sqlite3"));
    std::filesystem::copy_file(bench::cached_space_10k(), dir.file("small.sqlite3"));
    Conn big = db::open(dir.file("big.sqlite3"));
    Conn small = db::open(dir.file("small.sqlite3"));
    size_t big_rows = repo::list_ideas(big).size(), small_rows = repo::list_ideas(small).size();  // warm the pages
    bench::RatioTimer timer;
    for (int round = 0; round < kRounds; ++round) {
      timer.subject([&] { big_rows = repo::list_ideas(big).size(); });
      // Ten rounds of the small space per round of the big one: equal rows on both sides.
      timer.reference([&] {
        for (int i = 0; i < 10; ++i) small_rows = repo::list_ideas(small).size();
      });
    }
    if (big_rows != 10 * small_rows || small_rows == 0) state.SkipWithError("the two spaces are not one mix");
    timer.report(state);
    state.counters["rows_big"] = static_cast<double>(big_rows);
    state.counters["rows_small"] = static_cast<double>(small_rows);
    const double listed = static_cast<double>(kRounds) * static_cast<double>(big_rows);
    state.counters["us_per_row_big"] = state.counters["subject_s"] * 1e6 / listed;
    state.counters["us_per_row_small"] = state.counters["reference_s"] * 1e6 / listed;
  }
}
BENCHMARK(list_ideas_per_row)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr size_t kPageRows = 20'000;
constexpr int kPageRounds = 20;  // a page takes a few tens of milliseconds: enough rounds to outlast the noise

void list_ideas_last_page_100k(benchmark::State& state) {
  for (auto _ : state) {
    bench::ScratchDir dir;
    std::filesystem::copy_file(bench::cached_space_100k(), dir.file("big.sqlite3"));
    Conn conn = db::open(dir.file("big.sqlite3"));
    const std::vector<repo::IdeaRow> whole = repo::list_ideas(conn);  // also warms the pages
    if (whole.size() < 2 * kPageRows) {
      state.SkipWithError("the cached space holds fewer ideas than two pages");
      return;
    }
    const repo::IdeaRow& before_last = whole[whole.size() - kPageRows - 1];
    const repo::ListKey last_key{before_last.created_at, *before_last.rowid};
    const std::string first_id = whole.front().id, last_id = whole.back().id;
    size_t first_rows = 0, last_rows = 0;
    bool right = true;
    bench::RatioTimer timer;
    for (int round = 0; round < kPageRounds; ++round) {
      timer.subject([&] {
        const std::vector<repo::IdeaRow> page = repo::list_ideas(conn, kPageRows, last_key);
        last_rows = page.size();
        right = right && !page.empty() && page.back().id == last_id;
      });
      timer.reference([&] {
        const std::vector<repo::IdeaRow> page = repo::list_ideas(conn, kPageRows);
        first_rows = page.size();
        right = right && !page.empty() && page.front().id == first_id;
      });
    }
    if (!right || first_rows != kPageRows || last_rows != kPageRows) state.SkipWithError("a page is not the list's");
    timer.report(state);
    state.counters["rows_listed"] = static_cast<double>(whole.size());
    state.counters["ms_last_page"] = state.counters["subject_s"] * 1e3 / kPageRounds;
    state.counters["ms_first_page"] = state.counters["reference_s"] * 1e3 / kPageRounds;
  }
}
BENCHMARK(list_ideas_last_page_100k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
