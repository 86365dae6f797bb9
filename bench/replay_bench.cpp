// Replaying 10,000 mixed operations received from another device (creates, field sets, links and
// tombstones), one transaction per op as the engine applies them, into a file database, against a
// bare insert loop with the same transaction pattern into a plain table of the same file.
#include <sqlite3.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "oplog/clock.h"
#include "base/db.h"
#include "ratio.h"
#include "replay_stream.h"
#include "scratch_dir.h"
#include "wal_meter.h"
#include "oplog/remote_op.h"
#include "replay/replay.h"
#include "base/sql.h"
#include "base/util/json.h"

namespace {

constexpr int kReplayOps = qv::bench::kStreamOps;
constexpr int kReplayChunk = 250;  // subject and reference alternate in chunks, so drift hits both alike

using qv::bench::bare_insert;
using qv::bench::make_stream;
using qv::bench::ScratchDir;

void BM_replay_10k(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  const std::vector<qv::RemoteOp> ops = make_stream();
  double subject_s = 0;
  int64_t subject_pages = 0, reference_pages = 0;
  // The WAL pages each kind of op writes, over all its ops: where the subject's pages go.
  std::map<std::string, std::pair<int64_t, int64_t>> pages_by_kind;
  for (auto _ : state) {
    ScratchDir dir;
    qv::Conn space = qv::db::open(dir.file("space.sqlite3"));
    qv::clock::Clock clock = qv::clock::Clock::load(space);
    qv::exec(space, "CREATE TABLE bare_ops (op_id TEXT PRIMARY KEY, hlc TEXT, entity TEXT, entity_id TEXT, payload TEXT)");
    qv::bench::WalMeter wal(space.raw());
    for (size_t base = 0; base < ops.size(); base += kReplayChunk) {
      size_t end = std::min(ops.size(), base + kReplayChunk);
      auto start = std::chrono::steady_clock::now();
      int64_t before = wal.frames();
      timer.subject([&] {
        for (size_t i = base; i < end; ++i) {
          const int64_t op_before = wal.frames();
          qv::replay::apply_remote_op(space, clock, ops[i]);
          auto& [pages, count] = pages_by_kind[ops[i].entity + "_" + ops[i].kind];
          pages += wal.frames() - op_before;
          ++count;
        }
      });
      subject_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      subject_pages += wal.frames() - before;
      before = wal.frames();
      timer.reference([&] {
        for (size_t i = base; i < end; ++i) bare_insert(space.raw(), ops[i], qv::json::compact_text(ops[i].payload));
      });
      reference_pages += wal.frames() - before;
    }
    state.counters["oplog_rows"] = static_cast<double>(qv::query_int(space, "SELECT COUNT(*) FROM oplog"));
  }
  const double ops_run = kReplayOps * static_cast<double>(state.iterations());
  state.counters["ops_per_s"] = subject_s > 0 ? ops_run / subject_s : 0;
  state.counters["wal_pages_per_op"] = static_cast<double>(subject_pages) / ops_run;
  state.counters["ref_wal_pages_per_op"] = static_cast<double>(reference_pages) / ops_run;
  for (const auto& [kind, figures] : pages_by_kind)
    state.counters["pages_" + kind] = static_cast<double>(figures.first) / static_cast<double>(figures.second);
  timer.report(state, ops_run);
}
BENCHMARK(BM_replay_10k)->Name("replay_10k")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
