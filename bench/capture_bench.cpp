// Capturing an idea on a space that already holds 100,000 items and their create operations, against
// a bare insert of the same row into a plain table of the same columns in the same file, one
// transaction per row on both sides:
//   capture_write  the capture's two writes (insert the item row, record its create operation)
//   capture_note   the capture operation itself (length check, id and time minted, the same writes)
//   capture_command  a page's "capture_note" through the dispatcher: JSON text in, the foreground
//                  check, the space lookup, "db" then "clock", the capture, the answer out (goal <= 2.0)
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "oplog/clock.h"
#include "base/db.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "oplog/recorders.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "notebook/notes.h"
#include "app/app.h"
#include "app/config.h"
#include "base/rt/runtime.h"
#include "commands/dispatcher.h"
#include "platform/fake_shell.h"

namespace {

constexpr int kExisting = 100'000;
constexpr int kCaptures = 2'000;
constexpr int kCaptureChunk = 100;  // subject and reference alternate in chunks, so drift hits both alike

using qv::bench::ScratchDir;

constexpr const char* kCreatedAt = "2026-09-01T08:00:00.000Z";

std::string content(int i) { return "明天上午十点和设计组对一下新版首页的交互稿 #" + std::to_string(i); }

// 100,000 ideas and their create operations, stamped long before the clock's first tick.
void fill_space(const qv::Conn& conn, const std::string& device) {
  qv::Transaction tx(conn);
  qv::exec(conn,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
           "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
           "SELECT printf('01H%023d', i), '明天上午十点和设计组对一下新版首页的交互稿 #' || i, 'inbox', ?2, ?2, "
           "'inbox', ?3 FROM n",
           {kExisting, kCreatedAt, device});
  qv::exec(conn,
           "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
           "SELECT printf('01G%023d', rowid), printf('%013x-%08x-%s', 1, rowid, born_device), 'item', id, 'create', "
           "json_object('born_device', born_device, 'born_stage', born_stage, 'content', content, "
           "'created_at', created_at, 'due_on', NULL, 'position', NULL, 'priority', NULL, 'stage', stage), rowid "
           "FROM items",
           {});
  qv::exec(conn,
           "CREATE TABLE bare_items (id TEXT PRIMARY KEY, content TEXT, stage TEXT, created_at TEXT, updated_at TEXT, "
           "born_stage TEXT, born_device TEXT)");
  qv::exec(conn,
           "INSERT INTO bare_items SELECT id, content, stage, created_at, updated_at, born_stage, born_device FROM items");
  tx.commit();
}

constexpr const char* kInsertItem =
    "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
    "VALUES (?1, ?2, 'inbox', ?3, ?3, 'inbox', ?4)";

void capture(const qv::Conn& conn, qv::clock::Clock& clock, const std::string& id, int i) {
  qv::Transaction tx(conn);
  qv::exec(conn, kInsertItem, {id, content(i), kCreatedAt, clock.device_id()});
  qv::oplog::record_item_create(conn, clock, id);
  tx.commit();
}

void bare_insert(sqlite3* db, const std::string& id, const std::string& text, const std::string& device) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO bare_items (id, content, stage, created_at, updated_at, born_stage, born_device) "
                     "VALUES (?1, ?2, 'inbox', ?3, ?3, 'inbox', ?4)",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 3, kCreatedAt, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 4, device.data(), static_cast<int>(device.size()), SQLITE_STATIC);
  if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_capture_write(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    ScratchDir dir;
    qv::Conn space = qv::db::open(dir.file("space.sqlite3"));
    qv::clock::Clock clock = qv::clock::Clock::load(space);
    fill_space(space, clock.device_id());

    for (int base = 0; base < kCaptures; base += kCaptureChunk) {
      // Ids are minted outside the timed parts for both sides alike; the content text is built in both.
      std::vector<std::string> ids(kCaptureChunk), bare_ids(kCaptureChunk);
      for (auto& id : ids) id = qv::ulid::mint();
      for (auto& id : bare_ids) id = qv::ulid::mint();
      timer.subject([&] {
        for (int i = 0; i < kCaptureChunk; ++i) capture(space, clock, ids[i], base + i);
      });
      timer.reference([&] {
        for (int i = 0; i < kCaptureChunk; ++i) bare_insert(space.raw(), bare_ids[i], content(base + i), clock.device_id());
      });
    }
    state.counters["captures"] = kCaptures;
    state.counters["items"] = static_cast<double>(qv::query_int(space, "SELECT count(*) FROM items"));
  }
  timer.report(state);
}
BENCHMARK(BM_capture_write)->Name("capture_write")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_capture_note(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    ScratchDir dir;
    qv::Conn space = qv::db::open(dir.file("space.sqlite3"));
    qv::clock::Clock clock = qv::clock::Clock::load(space);
    fill_space(space, clock.device_id());

    for (int base = 0; base < kCaptures; base += kCaptureChunk) {
      // The capture mints its own id; the reference's ids are minted outside its timed part.
      std::vector<std::string> bare_ids(kCaptureChunk);
      for (auto& id : bare_ids) id = qv::ulid::mint();
      timer.subject([&] {
        for (int i = 0; i < kCaptureChunk; ++i) qv::notes::capture_note(space, clock, content(base + i));
      });
      timer.reference([&] {
        for (int i = 0; i < kCaptureChunk; ++i) bare_insert(space.raw(), bare_ids[i], content(base + i), clock.device_id());
      });
    }
    state.counters["captures"] = kCaptures;
  }
  timer.report(state);
}
BENCHMARK(BM_capture_note)->Name("capture_note")->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps the answer's size; a refusal ends the benchmark.
class CountingReply : public qv::platform::PageReply {
 public:
  void resolve(std::string value) override { bytes += value.size(); }
  void reject(std::string text) override { throw std::runtime_error(text); }
  size_t bytes = 0;
};

void BM_capture_command(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    ScratchDir dir;
    qv::rt::Runtime runtime{1, 1};
    auto sup = qv::sync::supervisor::Supervisor::create(
        runtime, 4, nullptr, [](qv::sync::supervisor::SyncTaskInputs) -> qv::rt::Awaitable<std::optional<std::string>> {
          co_return std::nullopt;
        });
    std::string device;
    {
      qv::Conn conn = qv::db::open(dir.file("main.sqlite3"));
      qv::clock::Clock clock = qv::clock::Clock::load(conn);
      device = clock.device_id();
      fill_space(conn, device);
      auto [events, receiver] = qv::rt::unbounded_channel<qv::sync::SyncEvent>();
      sup->activate({.id = "main", .db_path = dir.file("main.sqlite3"), .boot_dir = dir.file(".boot"),
                     .veto = "off for the benchmark", .events = events},
                    std::move(conn), std::move(clock));
    }
    // The reference writes through its own connection to the same file, as a bare program would.
    qv::Conn bare = qv::db::open(dir.file("main.sqlite3"));
    qv::platform::FakeShell shell;
    qv::app::GeneratedContext config = qv::app::build_generated_context();
    qv::app::App app(shell, config, runtime, {"quorvel"});
    app.spaces = std::make_shared<qv::app::AppSpaces>(sup, dir.file(".boot"), std::nullopt);
    app.fg.emplace();
    qv::commands::Dispatcher dispatcher(app, nullptr);
    auto reply = std::make_shared<CountingReply>();

    for (int base = 0; base < kCaptures; base += kCaptureChunk) {
      std::vector<std::string> bare_ids(kCaptureChunk);
      for (auto& id : bare_ids) id = qv::ulid::mint();
      timer.subject([&] {
        for (int i = 0; i < kCaptureChunk; ++i) {
          nlohmann::json args = {{"spaceId", "main"}, {"content", content(base + i)}};
          dispatcher.invoke({"capture", "capture_note", args.dump()}, reply);
        }
      });
      timer.reference([&] {
        for (int i = 0; i < kCaptureChunk; ++i) bare_insert(bare.raw(), bare_ids[i], content(base + i), device);
      });
    }
    state.counters["captures"] = kCaptures;
  }
  timer.report(state);
}
BENCHMARK(BM_capture_command)->Name("capture_command")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
