// Dragging a card in a long column, against the bare SQLite work a drag cannot avoid:
//   reorder_5k  a drag within a column of 5,000 cards (the drag reads the column to check the page's
//               list, computes the card's key between its new neighbours, writes it and records one
//               op); the reference, in one bare transaction, reads the same column's ids and commits
//               one UPDATE of one row of a plain table, so the commit's fsync is on both sides.
//   top_drops   1,000 drags of the bottom card to the top of a column of 100; reports the length of
//               the last key made (counter "key_len"), since a key grows as one gap is split again.
#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>

#include "oplog/clock.h"
#include "base/db.h"
#include "oplog/frindex.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "notebook/repo.h"
#include "base/sql.h"
#include "syncconf/epoch_gate.h"
#include "notebook/task.h"
#include "base/util/ulid.h"

namespace {

constexpr int kCards = 5'000;
constexpr int kBoardRounds = 50;
constexpr int kTopDrops = 1'000;

using qv::bench::ScratchDir;

// A space whose 'doing' column holds n live cards with ascending keys.
qv::Conn seeded_column(const ScratchDir& dir, int n) {
  qv::Conn conn = qv::db::open(dir.file("space.sqlite3"));
  qv::exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {qv::ulid::mint()});
  qv::Transaction tx(conn);
  qv::exec(conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
  qv::Stmt insert(conn,
                  "INSERT INTO items (id, content, stage, created_at, updated_at, position, born_stage, born_device) "
                  "VALUES (?1, ?2, 'doing', ?3, ?3, ?4, 'todo', 'DEV')");
  std::string key = qv::frindex::key_between(std::nullopt, std::nullopt);
  for (int i = 0; i < n; ++i) {
    insert.bind({qv::ulid::mint(), fmt::format("第 {} 张卡:整理下周的发布清单", i), "2026-09-01T08:00:00.000Z", key});
    insert.step();
    insert.reset();
    key = qv::frindex::key_between(key, std::nullopt);
  }
  qv::exec(conn, "DELETE FROM sync_replay_active");
  tx.commit();
  return conn;
}

void bare_exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

sqlite3_stmt* bare_prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  return stmt;
}

// Reads the column's ids (kept, as the drag keeps them) and writes one new key, in one transaction.
size_t bare_drag(sqlite3* db, const std::string& key) {
  bare_exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* select = bare_prepare(
      db,
      "SELECT id FROM items WHERE stage = 'doing' AND archived_at IS NULL AND sealed_at IS NULL "
      "ORDER BY position ASC, id ASC");
  std::vector<std::string> ids;
  while (sqlite3_step(select) == SQLITE_ROW)
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(select, 0)));
  sqlite3_finalize(select);
  sqlite3_stmt* update = bare_prepare(db, "UPDATE bare_cards SET position = ?1 WHERE id = ?2");
  sqlite3_bind_text(update, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text(update, 2, ids.back().data(), static_cast<int>(ids.back().size()), SQLITE_STATIC);
  if (sqlite3_step(update) != SQLITE_DONE || sqlite3_changes(db) != 1) throw std::runtime_error("bare update");
  sqlite3_finalize(update);
  bare_exec(db, "COMMIT");
  return ids.size();
}

// The page's lists for dropping the card at from_index to to_index.
std::pair<std::vector<std::string>, std::string> drop(std::vector<std::string>& after, size_t from_index,
                                                      size_t to_index) {
  std::string card = after[from_index];
  after.erase(after.begin() + static_cast<std::ptrdiff_t>(from_index));
  after.insert(after.begin() + static_cast<std::ptrdiff_t>(to_index), card);
  return {after, card};
}

void BM_reorder_5k(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    ScratchDir dir;
    qv::Conn conn = seeded_column(dir, kCards);
    qv::clock::Clock clock = qv::clock::Clock::load(conn);
    qv::exec(conn, "CREATE TABLE bare_cards (id TEXT PRIMARY KEY, position TEXT)");
    qv::exec(conn, "INSERT INTO bare_cards SELECT id, position FROM items");
    size_t read = 0;
    for (int round = 0; round < kBoardRounds; ++round) {
      const std::vector<std::string> base = qv::repo::list_column_item_ids(conn, "doing");
      std::vector<std::string> after = base;
      // The last card into the middle, then a middle card to the end, and so on.
      const size_t from = round % 2 == 0 ? base.size() - 1 : base.size() / 2;
      const size_t to = round % 2 == 0 ? base.size() / 2 : base.size() - 1;
      auto [ordered, card] = drop(after, from, to);
      timer.subject([&] { qv::task::reorder(conn, clock, card, "doing", "doing", base, ordered, {}); });
      const std::string key = fmt::format("a{}", round);
      timer.reference([&] { read = bare_drag(conn.raw(), key); });
    }
    if (read != kCards) state.SkipWithError("wrong row count");
  }
  timer.report(state);
}
BENCHMARK(BM_reorder_5k)->Name("reorder_5k")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_top_drops(benchmark::State& state) {
  for (auto _ : state) {
    ScratchDir dir;
    qv::Conn conn = seeded_column(dir, 100);
    qv::clock::Clock clock = qv::clock::Clock::load(conn);
    std::string card;
    for (int i = 0; i < kTopDrops; ++i) {
      const std::vector<std::string> base = qv::repo::list_column_item_ids(conn, "doing");
      std::vector<std::string> after = base;
      auto [ordered, moved] = drop(after, base.size() - 1, 0);
      qv::task::reorder(conn, clock, moved, "doing", "doing", base, ordered, {});
      card = moved;
    }
    const std::optional<std::string> key = qv::repo::select_live_task_position(conn, card);
    state.counters["key_len"] = key ? static_cast<double>(key->size()) : 0;
  }
}
BENCHMARK(BM_top_drops)->Name("top_drops_1k")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
