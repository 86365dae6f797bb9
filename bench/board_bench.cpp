// Dragging a card in a long column, against reading that column with one plain statement:
//   reorder_5k  a drag within a column of 5,000 cards (the drag reads the column to check the page's
//               list, computes the card's key between its new neighbours, writes it and records one
//               op); the reference reads the same column's ids with one bare SELECT.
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
constexpr int kRounds = 50;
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

size_t bare_ids(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT id FROM items WHERE stage = 'doing' AND archived_at IS NULL AND sealed_at IS NULL "
      "ORDER BY position ASC, id ASC";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  size_t rows = 0;
  std::string id;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    id.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
              static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rows;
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
    size_t read = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::vector<std::string> base = qv::repo::list_column_item_ids(conn, "doing");
      std::vector<std::string> after = base;
      // The last card into the middle, then a middle card to the end, and so on.
      const size_t from = round % 2 == 0 ? base.size() - 1 : base.size() / 2;
      const size_t to = round % 2 == 0 ? base.size() / 2 : base.size() - 1;
      auto [ordered, card] = drop(after, from, to);
      timer.subject([&] { qv::task::reorder(conn, clock, card, "doing", "doing", base, ordered, {}); });
      timer.reference([&] { read = bare_ids(conn.raw()); });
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
