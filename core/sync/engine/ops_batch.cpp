// Reading batches of operations from the op log for a serving target. A plan reads only rows at or
// below its row bound, so operations appended while it walks are left to the next plan or to the
// catch-ups, which read without a bound.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/sql.h"
#include "sync/engine/engine_int.h"
#include "sync/engine/ops_serve.h"

namespace qv::sync::ops_serve {

int64_t oplog_rowid_bound(const Conn& conn) {
  return step_or_error("取 oplog 快照边界失败", [&] { return query_int(conn, "SELECT COALESCE(MAX(rowid), 0) FROM oplog"); });
}

std::optional<std::string> next_origin(const Conn& conn, std::optional<std::string_view> after, int64_t row_bound) {
  return with_storage_text([&] {
    return query_row_opt(conn, "SELECT origin FROM oplog WHERE origin > ?1 AND rowid <= ?2 ORDER BY origin LIMIT 1",
                         {after.value_or(std::string_view()), row_bound}, [](const Row& r) { return r.text(0); });
  });
}

namespace {

RemoteOp op_of_row(const Row& r) {
  RemoteOp op{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), nullptr, r.integer(6)};
  std::string payload = r.text(5);
  op.payload = nlohmann::json::parse(payload, nullptr, false);
  if (op.payload.is_discarded()) panic("oplog payload 必须是合法 JSON(0020 CHECK)");
  return op;
}

}  // namespace

OpsBatch read_ops(const Conn& conn, std::string_view origin, int64_t from_seq, int64_t row_bound) {
  OpsBatch batch;
  batch.origin = std::string(origin);
  batch.next_seq = from_seq;
  bool cut = false;
  with_storage_text([&] {
    Stmt stmt(conn,
              "SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog WHERE origin = ?1 AND "
              "origin_seq >= ?2 AND rowid <= ?3 ORDER BY origin_seq LIMIT ?4");
    stmt.bind({origin, from_seq, row_bound, kBatchOps});
    while (stmt.step()) {
      RemoteOp op = op_of_row(stmt.row());
      uint64_t size = op_cbor_size(op);
      if (!batch.ops.empty() && batch.bytes + size > kBatchBytes) {
        cut = true;  // a single larger op still travels, alone
        break;
      }
      if (op.origin_seq == INT64_MAX)
        throw Error(fmt::format("内部错:{} 的 origin_seq 到了 i64::MAX,无法续号", origin));
      batch.next_seq = op.origin_seq + 1;
      batch.bytes += size;
      batch.ops.push_back(std::move(op));
    }
  });
  batch.complete = !cut && static_cast<int64_t>(batch.ops.size()) < kBatchOps;
  return batch;
}

namespace {

struct Read {
  OpsBatch batch;
  BatchSource source;
  PlanCursor start;
  NextPosition next;
};

Read read_queue_front(const ServeWork& work, const Conn& conn) {
  const CatchupEntry& front = work.catchup.front();
  OpsBatch batch = read_ops(conn, front.origin, front.from_seq, kNoRowBound);
  NextPosition next = batch.ops.empty() ? NextPosition(pos::QueueDone{}) : NextPosition(pos::QueueMore{batch.next_seq});
  return {std::move(batch), BatchSource::Queue, pos::InOrigin{front.origin, front.from_seq}, std::move(next)};
}

NextPosition after_read(const OpsBatch& batch) {
  if (batch.complete) return pos::After{batch.origin};
  return pos::InOrigin{batch.origin, batch.next_seq};
}

// Where the plan starts reading origin, or nothing when the peer holds all of it.
std::optional<int64_t> plan_start_seq(const PlanScope& scope, const std::string& origin) {
  const Fine* fine = std::get_if<Fine>(&scope);
  if (!fine) return 1;
  auto it = fine->watermarks.find(origin);
  if (it == fine->watermarks.end()) return 1;
  if (it->second == INT64_MAX) return std::nullopt;
  return it->second + 1;
}

// Walks at most 64 origins from Start or After(o), so a sparse plan moves in bounded steps under the
// lock instead of scanning the whole log.
Read seek_plan(const ServePlan& plan, const Conn& conn) {
  std::optional<std::string> last;
  if (auto* after = std::get_if<pos::After>(&plan.position)) last = after->origin;
  for (int examined = 0; examined < kOriginsPerCall; ++examined) {
    std::optional<std::string> x = next_origin(conn, last, plan.row_bound);
    if (!x) {
      OpsBatch empty;
      empty.origin = last.value_or("");
      empty.complete = true;
      return {std::move(empty), BatchSource::PlanSeek, plan.position, pos::PlanEnd{}};
    }
    last = x;
    std::optional<int64_t> from = plan_start_seq(plan.scope, *x);
    if (!from) continue;
    OpsBatch batch = read_ops(conn, *x, *from, plan.row_bound);
    if (batch.ops.empty()) continue;
    NextPosition next = after_read(batch);
    return {std::move(batch), BatchSource::PlanSeek, plan.position, std::move(next)};
  }
  OpsBatch empty;
  empty.origin = *last;
  empty.complete = true;
  return {std::move(empty), BatchSource::PlanSeek, plan.position, pos::After{*last}};
}

Read read_plan(const ServePlan& plan, const Conn& conn) {
  if (auto* in = std::get_if<pos::InOrigin>(&plan.position)) {
    OpsBatch batch = read_ops(conn, in->origin, in->seq, plan.row_bound);
    NextPosition next = after_read(batch);
    return {std::move(batch), BatchSource::PlanOrigin, *in, std::move(next)};
  }
  return seek_plan(plan, conn);
}

}  // namespace

BatchAnswer next_batch(ServeWork& work, const Conn& conn) {
  if (work.inflight) return BatchInFlight{};
  bool from_plan;
  if (work.catchup.empty()) {
    if (!work.active) return BatchIdle{};
    from_plan = true;
  } else {
    from_plan = work.active && work.plan_turn;
  }
  // Nothing of the work changes before the read has succeeded.
  Read read = from_plan ? read_plan(*work.active, conn) : read_queue_front(work, conn);
  if (work.credential_seq == UINT64_MAX) throw Error("内部错:凭据发号器耗尽");
  uint64_t seq = work.credential_seq++;
  work.inflight = InflightBatch{read.source, std::move(read.start), std::move(read.next), seq};
  read.batch.work_id = work.work_id;
  read.batch.seq = seq;
  return std::move(read.batch);
}

}  // namespace qv::sync::ops_serve
