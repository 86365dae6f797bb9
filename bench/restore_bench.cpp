// restore_100k: restore_from_file of the backup of the cached 100k-item space (cached_space.h), the
// whole call from opening the file to the link into the data directory. The reference inserts the
// same user-table rows with prepared INSERTs into plain tables of the same columns (no triggers, no
// indexes) in a fresh file, in one transaction: the bare cost of writing such a database.
// Counters: the split of the subject (decrypt_s, checks_s, compact_s with its battery, close_link_s).
#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backup/engine.h"
#include "backup/restore.h"
#include "backup/writer.h"
#include "base/platform/files.h"
#include "base/sql.h"
#include "cached_space.h"
#include "ratio.h"
#include "scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kUserTables[] = {"space_profile", "device_profile", "items",          "topics",
                                       "board_column",  "item_topic",     "item_image_counter",
                                       "item_revisions", "item_comment",  "item_image"};

// One table's column names and its rows, each value copied out of SQLite.
struct TableRows {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<sqlite3_value*>> rows;
  ~TableRows() {
    for (auto& row : rows)
      for (sqlite3_value* v : row) sqlite3_value_free(v);
  }
};

std::vector<TableRows> read_user_tables(const fs::path& db) {
  qv::Conn conn = qv::Conn::open(db.string(), SQLITE_OPEN_READONLY);
  std::vector<TableRows> out(std::size(kUserTables));
  for (size_t t = 0; t < out.size(); ++t) {
    TableRows& table = out[t];
    table.name = kUserTables[t];
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn.raw(), fmt::format("SELECT * FROM {}", table.name).c_str(), -1, &stmt, nullptr);
    const int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; ++c) table.columns.emplace_back(sqlite3_column_name(stmt, c));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<sqlite3_value*> row;
      for (int c = 0; c < n; ++c) row.push_back(sqlite3_value_dup(sqlite3_column_value(stmt, c)));
      table.rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
  }
  return out;
}

void write_reference(const fs::path& file, const std::vector<TableRows>& tables) {
  qv::Conn conn = qv::Conn::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  for (const TableRows& table : tables)
    qv::exec(conn, fmt::format("CREATE TABLE {} ({})", table.name, fmt::join(table.columns, ", ")));
  qv::exec(conn, "BEGIN");
  for (const TableRows& table : tables) {
    std::vector<std::string> marks(table.columns.size(), "?");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(conn.raw(), fmt::format("INSERT INTO {} VALUES ({})", table.name, fmt::join(marks, ", ")).c_str(),
                       -1, &insert, nullptr);
    for (const auto& row : table.rows) {
      for (size_t c = 0; c < row.size(); ++c) sqlite3_bind_value(insert, static_cast<int>(c + 1), row[c]);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  qv::exec(conn, "COMMIT");
}

// The backup file of the cached space, written once per run.
fs::path backup_file(const qv::bench::ScratchDir& dir, const qv::backup::BackupKey& key) {
  const fs::path out = dir.file("space.qvbak");
  std::error_code error;
  auto source = qv::platform::files().open_read(qv::bench::cached_space_100k(), error);
  auto output = qv::platform::files().create_new(out, error);
  qv::backup::Salt salt{};
  salt.fill(7);
  qv::backup::write_backup(*source, *output, key, salt, 262144,
                           {"main", "2025-01-01T00:00:00Z", "bench", std::string("大空间"), 37});
  return out;
}

void BM_restore_100k(benchmark::State& state) {
  qv::bench::ScratchDir dir;
  qv::backup::BackupKey key{};
  key.fill(3);
  const fs::path file = backup_file(dir, key);
  const std::vector<TableRows> tables = read_user_tables(qv::bench::cached_space_100k());

  // The split, from the restore's own step announcements.
  std::mutex mutex;
  std::map<std::string, Clock::time_point> marks;
  qv::backup::engine::set_step_hook_for_tests([&](std::string_view name) {
    if (name == "frame") return;
    std::lock_guard lock(mutex);
    marks[std::string(name)] = Clock::now();
  });
  auto span = [&](const char* from, const char* to) {
    return std::chrono::duration<double>(marks.at(to) - marks.at(from)).count();
  };
  double decrypt = 0, checks = 0, compact = 0, close_link = 0;
  qv::bench::RatioTimer timer;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const fs::path data = dir.file(fmt::format("data{}", round).c_str());
    fs::create_directories(data);
    timer.subject([&] { qv::backup::restore::restore_from_file(file, key, dir.file("staging"), data); });
    decrypt += span("restore:file_key", "restore:decrypted");
    checks += span("restore:open_db", "restore:compact");
    compact += span("restore:compact", "restore:close");
    close_link += span("restore:close", "restore:done");
    timer.reference([&] { write_reference(dir.file(fmt::format("plain{}.sqlite3", round).c_str()), tables); });
  }
  qv::backup::engine::set_step_hook_for_tests({});
  timer.report(state);
  state.counters["decrypt_s"] = decrypt / round;
  state.counters["checks_s"] = checks / round;
  state.counters["compact_s"] = compact / round;
  state.counters["close_link_s"] = close_link / round;
}
BENCHMARK(BM_restore_100k)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
