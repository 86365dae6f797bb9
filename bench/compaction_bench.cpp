// compact_100k: epoch::compact of a copy of the cached 100k-item space (cached_space.h), the whole
// call from pre-checks to COMMIT. The reference inserts the same number of rows with the same
// payload texts into a plain table in one transaction and then creates the op log's three indexes
// on it: the bare cost of writing such a log.
// Counters: ops_written, battery_s (the strict battery's share of the subject), peak_rss_mb.
#include <sys/resource.h>

#include <fmt/format.h>

#include <filesystem>

#include "audit/boot_audit.h"
#include "backup/compaction.h"
#include "base/db.h"
#include "base/schema/epoch.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "cached_space.h"
#include "ratio.h"
#include "scratch_dir.h"

namespace {

using qv::bench::ScratchDir;

using qv::bench::seconds_of;

void write_reference(const qv::Conn& conn, const std::vector<qv::epoch::BaselineOp>& ops) {
  qv::exec(conn, "CREATE TABLE oplog (op_id TEXT, hlc TEXT, entity TEXT, entity_id TEXT, kind TEXT, payload TEXT, "
                 "origin_seq INTEGER, origin TEXT)");
  qv::exec(conn, "BEGIN");
  qv::Stmt insert(conn, "INSERT INTO oplog VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  int64_t seq = 0;
  const std::string device = qv::ulid::mint();
  for (const auto& op : ops) {
    ++seq;
    insert.bind({qv::ulid::mint(), fmt::format("{:013x}-{:08x}-{}", 1700000000000 + seq, 0, device), op.entity,
                 op.entity_id, op.kind, op.payload, seq, device});
    insert.step();
    insert.reset();
  }
  for (auto sql : qv::epoch::OPLOG_INDEX_DDL) qv::exec(conn, sql);
  qv::exec(conn, "COMMIT");
}

void BM_compact_100k(benchmark::State& state) {
  ScratchDir dir;
  qv::bench::RatioTimer timer;
  double battery = 0;
  uint64_t ops_written = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const auto file = dir.file(fmt::format("space{}.sqlite3", round).c_str());
    std::filesystem::copy_file(qv::bench::cached_space_100k(), file);
    qv::Conn conn = qv::db::open(file);
    std::vector<qv::epoch::BaselineOp> ops = qv::epoch::reemit_state_as_ops(conn);
    qv::epoch::CompactSeams seams;
    seams.battery = [&](const qv::Conn& c) { battery += seconds_of([&] { qv::sync::boot::strict_battery(c); }); };
    timer.subject([&] { ops_written = qv::epoch::compact(conn, seams).ops_written; });
    qv::Conn plain = qv::db::open(dir.file(fmt::format("plain{}.sqlite3", round).c_str()));
    qv::exec(plain, "DROP TABLE oplog");
    timer.reference([&] { write_reference(plain, ops); });
  }
  timer.report(state);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["ops_written"] = static_cast<double>(ops_written);
  state.counters["battery_s"] = battery / round;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_compact_100k)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
