// The repository's two big reads against a bare SQLite statement doing the same row work on the
// same file in the same run:
//   list_ideas_10k  list 10,000 ideas with their topic chips; the reference runs the listing's two
//                   statements (the chips of the listed items, then the item rows) with bare SQL and
//                   keeps every row, as the listing does.
//   search_10k      search 10,000 items with 5 earlier versions each for a word in 1 % of them; the
//                   reference runs the search's two statements (the LIKE scan reading the hit rows,
//                   then the scan of every link keeping the hits' topic titles). Goal: ratio <= 1.3.
// Subject and reference alternate round by round, so drift of the machine hits both alike.
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/db.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "notebook/repo.h"
#include "base/sql.h"
#include "base/util/ulid.h"

namespace {

constexpr int kItems = 10'000;
constexpr int kTopics = 40;
constexpr int kRevisions = 5;
constexpr int kRepoRounds = 20;
constexpr const char* kWord = "鲸鱼";

using qv::bench::ScratchDir;

std::string text_of(int i, bool with_word) {
  return fmt::format("第 {} 条:明天上午十点和设计组对一下新版首页的交互稿{}", i, with_word ? kWord : "");
}

// 10,000 filed ideas, each on up to two of 40 topics; each with kRevisions earlier versions. One item
// in a hundred holds the word, in its current text for half of them and in a revision otherwise.
qv::Conn seeded_space(const ScratchDir& dir) {
  qv::Conn conn = qv::db::open(dir.file("space.sqlite3"));
  qv::exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {qv::ulid::mint()});
  qv::Transaction tx(conn);
  qv::exec(conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
  std::vector<std::string> topics;
  for (int t = 0; t < kTopics; ++t) {
    topics.push_back(qv::ulid::mint());
    qv::exec(conn, "INSERT INTO topics (id, title, created_at, updated_at, position) VALUES (?1, ?2, ?3, ?3, ?4)",
             {topics.back(), fmt::format("标签{}", t), "2026-09-01T00:00:00.000Z", fmt::format("a{}", t % 10)});
  }
  qv::Stmt item(conn,
                "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
                "VALUES (?1, ?2, 'filed', ?3, ?3, 'inbox', 'DEV')");
  qv::Stmt link(conn, "INSERT INTO item_topic (item_id, topic_id) VALUES (?1, ?2)");
  qv::Stmt revision(conn, "INSERT INTO item_revisions (item_id, content, archived_at) VALUES (?1, ?2, ?3)");
  auto run = [](qv::Stmt& stmt, const qv::Params& params) {
    stmt.bind(params);
    stmt.step();
    stmt.reset();
  };
  for (int i = 0; i < kItems; ++i) {
    const std::string id = qv::ulid::mint();
    const bool word = i % 100 == 0;
    const std::string at = fmt::format("2026-09-{:02}T{:02}:{:02}:{:02}.000Z", 1 + i / 3600 % 28, i / 60 % 24,
                                       i % 60, i % 60);
    run(item, {id, text_of(i, word && i % 200 == 0), at});
    if (i % 3 != 0) run(link, {id, topics[static_cast<size_t>(i % kTopics)]});
    if (i % 5 == 0) run(link, {id, topics[static_cast<size_t>((i + 7) % kTopics)]});
    for (int r = 0; r < kRevisions; ++r)
      run(revision, {id, text_of(i * 10 + r, word && i % 200 != 0 && r == 2), at});
  }
  qv::exec(conn, "DELETE FROM sync_replay_active");
  tx.commit();
  return conn;
}

// Steps a bare statement to its end and keeps the first n columns of every row as texts (NULL as an
// empty text); returns the rows kept.
using TextRows = std::vector<std::vector<std::string>>;
TextRows bare_rows(sqlite3* db, const char* sql, int columns, const std::string* param = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  if (param) sqlite3_bind_text(stmt, 1, param->data(), static_cast<int>(param->size()), SQLITE_STATIC);
  TextRows rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      row[static_cast<size_t>(c)].assign(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
    }
  }
  sqlite3_finalize(stmt);
  return rows;
}

// The search's second statement, bare: every link with its topic's title in topic order, the
// titles kept for the hits' items only, as the search keeps them.
std::unordered_map<std::string, std::vector<std::string>> hit_topic_titles(sqlite3* db, const TextRows& hits) {
  std::unordered_set<std::string_view> wanted;
  for (const auto& hit : hits) wanted.insert(hit[0]);
  std::unordered_map<std::string, std::vector<std::string>> titles;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT it.item_id, t.title FROM item_topic it JOIN topics t ON t.id = it.topic_id "
                         "ORDER BY t.position IS NULL, t.position, t.updated_at, t.id",
                         -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string_view item(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    if (wanted.contains(item))
      titles[std::string(item)].emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                                             static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
  }
  sqlite3_finalize(stmt);
  return titles;
}

void BM_list_ideas_10k(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    ScratchDir dir;
    qv::Conn conn = seeded_space(dir);
    size_t listed = 0, read = 0;
    for (int round = 0; round < kRepoRounds; ++round) {
      timer.subject([&] { listed = qv::repo::list_ideas(conn).size(); });
      timer.reference([&] {
        const TextRows chips = bare_rows(
            conn.raw(),
            "SELECT it.item_id, t.id, t.title, t.color FROM item_topic it JOIN topics t ON t.id = it.topic_id "
            "JOIN items i ON i.id = it.item_id WHERE i.stage IN (SELECT id FROM board_column WHERE kind = 'idea') "
            "AND i.archived_at IS NULL ORDER BY t.position IS NULL, t.position, t.updated_at, t.id",
            4);
        const TextRows items = bare_rows(
            conn.raw(),
            "SELECT i.id, i.content, i.created_at, i.stage, i.born_device FROM items i WHERE i.stage IN "
            "(SELECT id FROM board_column WHERE kind = 'idea') AND i.archived_at IS NULL ORDER BY i.created_at DESC",
            5);
        benchmark::DoNotOptimize(chips.data());
        read = items.size();
      });
    }
    if (listed != kItems || read != kItems) state.SkipWithError("wrong row count");
    state.counters["rows"] = static_cast<double>(listed);
  }
  timer.report(state);
}
BENCHMARK(BM_list_ideas_10k)->Name("list_ideas_10k")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_search_10k(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    ScratchDir dir;
    qv::Conn conn = seeded_space(dir);
    const std::string pattern = fmt::format("%{}%", kWord);
    size_t hits = 0, read = 0;
    for (int round = 0; round < kRepoRounds; ++round) {
      timer.subject([&] { hits = qv::repo::search_notes(conn, kWord).size(); });
      timer.reference([&] {
        const TextRows rows =
            bare_rows(conn.raw(),
                      "SELECT i.id, i.content, i.created_at, i.stage, i.archived_at, i.sealed_at FROM items i "
                      "WHERE i.content LIKE ?1 ESCAPE '\\' OR EXISTS (SELECT 1 FROM item_revisions r "
                      "WHERE r.item_id = i.id AND r.content LIKE ?1 ESCAPE '\\') ORDER BY i.created_at DESC",
                      6, &pattern);
        read = rows.size();
        benchmark::DoNotOptimize(hit_topic_titles(conn.raw(), rows));
      });
    }
    if (hits != kItems / 100 || read != hits) state.SkipWithError("wrong hit count");
    state.counters["hits"] = static_cast<double>(hits);
  }
  timer.report(state);
}
BENCHMARK(BM_search_10k)->Name("search_10k")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
