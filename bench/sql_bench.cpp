// The query step against a bare bind/step/reset of the same statement, kept prepared.
#include <sqlite3.h>

#include "ratio.h"
#include "base/sql.h"

namespace {

void BM_query_row(benchmark::State& state) {
  qv::Conn conn = qv::Conn::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  qv::exec_batch(conn, "CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT); "
                       "INSERT INTO t VALUES ('01ARYZ6S41TSV4RRFFQ69G5FAV', 'some content of an idea');");
  const char* sql = "SELECT v FROM t WHERE id = ?1";
  const std::string id = "01ARYZ6S41TSV4RRFFQ69G5FAV";
  // The query step takes its statement from the connection's cache, so the reference keeps its
  // own prepared too and only binds, steps, reads and resets it.
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn.raw(), sql, -1, &stmt, nullptr);
  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    timer.subject([&] {
      benchmark::DoNotOptimize(qv::query_row(conn, sql, {id}, [](const qv::Row& r) { return r.text(0); }));
    });
    timer.reference([&] {
      sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      std::string v(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      benchmark::DoNotOptimize(v);
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    });
  }
  sqlite3_finalize(stmt);
  timer.report(state);
}
BENCHMARK(BM_query_row);

}  // namespace
