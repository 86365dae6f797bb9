// Recording a local operation (tick, next number, op id, insert into the constrained, indexed op log)
// against a bare insert of a row of the same size into a plain table, both one transaction per row
// on a file database with the program's connection settings.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "oplog/clock.h"
#include "base/db.h"
#include "oplog/oplog.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "wal_meter.h"
#include "base/sql.h"
#include "base/util/json.h"
#include "base/util/ulid.h"

namespace {

constexpr int kOplogOps = 10'000;
constexpr int kOplogChunk = 100;  // subject and reference alternate in chunks, so drift hits both alike

using qv::bench::ScratchDir;

nlohmann::json sample_payload(int i) {
  return {{"field", "content"}, {"value", "明天上午十点和设计组对一下新版首页的交互稿 #" + std::to_string(i)}};
}

void bare_insert(sqlite3* db, const std::string& op_id, const std::string& hlc, const std::string& payload,
                 int64_t seq) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO plain VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, op_id.data(), static_cast<int>(op_id.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, hlc.data(), static_cast<int>(hlc.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 3, "item", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 4, "01J0000000000000000000ITEM", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 5, "set_field", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 6, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 7, seq);
  if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_oplog_append(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    ScratchDir dir;
    qv::Conn space = qv::db::open(dir.file("space.sqlite3"));
    qv::clock::Clock clock = qv::clock::Clock::load(space);
    qv::Conn plain = qv::db::open(dir.file("plain.sqlite3"), {});
    qv::exec(plain, "CREATE TABLE plain (op_id TEXT, hlc TEXT, entity TEXT, entity_id TEXT, kind TEXT, "
                    "payload TEXT, origin_seq INTEGER)");
    const std::string hlc = qv::clock::Hlc{clock.device_id(), 0x19000000000, 0}.encode();
    qv::bench::WalMeter space_wal(space.raw()), plain_wal(plain.raw());

    for (int base = 0; base < kOplogOps; base += kOplogChunk) {
      timer.subject([&] {
        for (int i = base; i < base + kOplogChunk; ++i) {
          qv::Transaction tx(space);
          qv::oplog::append(space, clock, "item", "01J0000000000000000000ITEM", "set_field", sample_payload(i));
          tx.commit();
        }
      });
      // The reference gets texts of the same sizes, built outside the timed part except the payload,
      // which the subject builds too.
      std::vector<std::string> ids(kOplogChunk);
      for (auto& id : ids) id = qv::ulid::mint();
      timer.reference([&] {
        for (int i = base; i < base + kOplogChunk; ++i)
          bare_insert(plain.raw(), ids[i - base], hlc, qv::json::compact_text(sample_payload(i)), i + 1);
      });
    }
    state.counters["ops"] = kOplogOps;
    state.counters["wal_pages_per_op"] = static_cast<double>(space_wal.frames()) / kOplogOps;
    state.counters["ref_wal_pages_per_op"] = static_cast<double>(plain_wal.frames()) / kOplogOps;
  }
  timer.report(state, kOplogOps * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_oplog_append)->Name("oplog_append")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
