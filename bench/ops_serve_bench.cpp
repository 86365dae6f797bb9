// Serving the op log to one peer: a Full plan walking 100,000 ops of 20 origins (next_batch and the
// commit of each credential) against a bare loop that reads the same rows with the same batch
// statement (500 per step, same row bound) and appends the CBOR of each op. Also the Hello pages
// this device sends for 10,000 origins.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/db.h"
#include "base/sql.h"
#include "oplog/clock.h"
#include "oplog/oplog_codec.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "sync/engine/ops_serve.h"

namespace {

namespace serve = qv::sync::ops_serve;

std::string device(uint64_t i) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string tail(22, '0');
  for (int k = 21; k >= 0 && i; --k, i /= 32) tail[k] = kAlphabet[i % 32];
  return "01HQ" + tail;
}

// per_origin ops for each of `origins` origins, one transaction.
void fill(const qv::Conn& conn, int origins, int per_origin) {
  qv::Transaction tx(conn);
  qv::Stmt stmt(conn,
                "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES (?1, ?2, 'item', "
                "?3, 'set_field', ?4, ?5)");
  uint64_t wall = 0x190000000000;
  for (int o = 1; o <= origins; ++o)
    for (int s = 1; s <= per_origin; ++s) {
      ++wall;
      std::string payload =
          fmt::format(R"({{"field":"content","value":"明天上午十点和设计组对一下新版首页的交互稿 #{}"}})", s);
      stmt.bind({fmt::format("01J{:023}", wall), qv::clock::Hlc{device(o), wall, 0}.encode(), device(9999), payload,
                 int64_t{s}});
      while (stmt.step()) {
      }
      stmt.reset();
    }
  tx.commit();
}

// The same rows through the same statement, without the registry.
uint64_t bare_walk(const qv::Conn& conn, int64_t bound) {
  uint64_t bytes = 0;
  std::vector<uint8_t> out;
  qv::Stmt stmt(conn,
                "SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog WHERE origin = ?1 AND "
                "origin_seq >= ?2 AND rowid <= ?3 ORDER BY origin_seq LIMIT ?4");
  for (auto origin = serve::next_origin(conn, std::nullopt, bound); origin;
       origin = serve::next_origin(conn, *origin, bound)) {
    for (int64_t from = 1;;) {
      stmt.bind({*origin, from, bound, int64_t{500}});
      int rows = 0;
      while (stmt.step()) {
        qv::Row r = stmt.row();
        qv::RemoteOp op{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), nlohmann::json::parse(r.text(5)),
                        r.integer(6)};
        out.clear();
        qv::oplog::serialize_remote_op_cbor(op, out);
        bytes += out.size();
        from = op.origin_seq + 1;
        ++rows;
      }
      stmt.reset();
      if (rows < 500) break;
    }
  }
  return bytes;
}

void BM_serve_oplog_100k(benchmark::State& state) {
  qv::bench::ScratchDir dir;
  qv::Conn conn = qv::db::open(dir.file("space.sqlite3"));
  fill(conn, 20, 5000);
  int64_t bound = serve::oplog_rowid_bound(conn);
  serve::SharedWorks works = serve::make_works();
  const std::string peer = device(5000);
  qv::bench::RatioTimer timer;
  uint64_t ops = 0, bytes = 0, batches = 0;
  for (auto _ : state) {
    timer.subject([&] {
      {
        auto g = serve::lock_works(*works);
        serve::ensure_work(*g, peer, 0);
        g->find(peer)->active = serve::ServePlan{serve::Full{}, serve::pos::Start{}, bound};
      }
      for (;;) {
        serve::BatchAnswer answer;
        {
          auto g = serve::lock_works(*works);
          answer = serve::next_batch(*g->find(peer), conn);
        }
        auto* batch = std::get_if<serve::OpsBatch>(&answer);
        if (!batch) break;
        ops += batch->ops.size();
        bytes += batch->bytes;
        ++batches;
        serve::OpsCredential(works, peer, batch->work_id, batch->seq).commit();
      }
    });
    timer.reference([&] { benchmark::DoNotOptimize(bare_walk(conn, bound)); });
  }
  timer.report(state);
  double seconds = state.counters["subject_s"];
  state.counters["ops_per_s"] = static_cast<double>(ops) / seconds;
  state.counters["cbor_MB_per_s"] = static_cast<double>(bytes) / 1e6 / seconds;
  state.counters["batches"] = static_cast<double>(batches) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_serve_oplog_100k)->Name("serve_oplog_100k")->Iterations(3)->Unit(benchmark::kMillisecond);

// One round of Hello pages over 10,000 origins, against reading the same watermarks with one
// grouped query.
void BM_serve_hello_10k(benchmark::State& state) {
  qv::bench::ScratchDir dir;
  qv::Conn conn = qv::db::open(dir.file("space.sqlite3"));
  fill(conn, 10000, 1);
  qv::bench::RatioTimer timer;
  uint64_t pages = 0;
  for (auto _ : state) {
    timer.subject([&] {
      // Pages rotate without end; one round is the pages that together name every origin once.
      std::optional<std::string> slot;
      for (size_t named = 0; named < 10000; ++pages) named += serve::watermark_page(conn, slot, serve::kHelloBytes).size();
    });
    timer.reference([&] {
      auto rows = qv::query_rows(conn, "SELECT origin, MAX(origin_seq) FROM oplog GROUP BY origin", {},
                                 [](const qv::Row& r) { return std::pair(r.text(0), r.integer(1)); });
      benchmark::DoNotOptimize(rows);
    });
  }
  timer.report(state);
  state.counters["pages"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
  state.counters["cycle_ms"] = 1000.0 * state.counters["subject_s"] / static_cast<double>(state.iterations());
}
BENCHMARK(BM_serve_hello_10k)->Name("serve_hello_10k")->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
