// The defences against bad data from other devices: quarantine of poisoned ops (kept in the database
// across restarts), frozen origins (memory only, for the life of the engine), and the poison breaker
// that fails closed when either grows past its limit.
#include <fmt/format.h>

#include "base/repo_time.h"
#include "base/sql.h"
#include "base/util/sha256.h"
#include "oplog/oplog_codec.h"
#include "replay/replay_shape.h"
#include "sync/engine/engine.h"
#include "sync/engine/engine_int.h"
#include "sync/engine/ops_serve.h"

namespace qv::sync::engine {

using detail::notice;

// An aggregate yields one row even when the origin has no ops; its NULL becomes nullopt.
std::optional<std::string> select_max_hlc_of_origin(const Conn& conn, std::string_view origin) {
  return query_row(conn, "SELECT MAX(hlc) FROM oplog WHERE origin = ?1", {origin},
                   [](const Row& r) { return r.text_or_null(0); });
}

std::optional<std::string> select_op_id_by_hlc(const Conn& conn, std::string_view hlc) {
  return query_row_opt(conn, "SELECT op_id FROM oplog WHERE hlc = ?1", {hlc}, [](const Row& r) { return r.text(0); });
}

// Expects a row for the origin, as revalidate_quarantine has when it asks for one it has just
// read. The column itself may be NULL, and the caller then substitutes "unknown".
std::optional<std::string> select_quarantine_relay_from_last(const Conn& conn, std::string_view origin) {
  return query_row(conn, "SELECT relay_from_last FROM sync_quarantine WHERE origin = ?1", {origin},
                   [](const Row& r) { return r.text_or_null(0); });
}

// A row whose op was too large to keep has a NULL op_blob and adds just its reason to the sum. The
// outer COALESCE makes an empty table count as 0 bytes instead of NULL.
QuarantineUsage select_quarantine_usage(const Conn& conn) {
  return query_row(conn,
                   "SELECT COUNT(*), COALESCE(SUM(COALESCE(length(op_blob), 0) + length(reason)), 0) FROM "
                   "sync_quarantine",
                   {}, [](const Row& r) { return QuarantineUsage{r.integer(0), r.integer(1)}; });
}

// Rows that hold a digest in place of the op are left out, since there is nothing to parse again.
// A row leaves this selection once mark_examined raises its validator_ver or re-admission deletes
// it, which is how successive batches move forward.
std::vector<QuarantineCandidate> select_revalidation_batch(const Conn& conn, int64_t below_version, int64_t limit) {
  return query_rows(conn,
                    "SELECT origin, op_blob FROM sync_quarantine WHERE validator_ver < ?1 AND op_blob IS NOT NULL "
                    "LIMIT ?2",
                    {below_version, limit}, [](const Row& r) { return QuarantineCandidate{r.text(0), r.bytes(1)}; });
}

RemoteOp remote_op_from_json(std::string_view text) { return oplog::deserialize_remote_op_json(text); }

namespace {

// The longest prefix of at most max bytes that ends on a character boundary.
std::string cut_to_bytes(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte cut off; while it is a UTF-8 continuation byte the cut moves left.
  // For the five bytes of "ab图" and a max of 4, end goes from 4 to 3 to 2, where the character's
  // lead byte stands, and the result is "ab".
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Runs the shape check again to learn where the op failed: an op that passes it must have been
// refused later, during apply. An OpError of whichever kind counts as "shape".
const char* shape_stage(const RemoteOp& op) {
  try {
    replay::validate_op_shape(op);
    return "apply";
  } catch (const replay::OpError&) {
    return "shape";
  }
}

// Leaves the origin in quarantine but records that this validator version has seen it, so the next
// batch does not pick the row up again.
void mark_examined(const Conn& conn, const std::string& origin) {
  with_storage_text([&] {
    exec(conn, "UPDATE sync_quarantine SET validator_ver = ?2 WHERE origin = ?1", {origin, kValidatorVersion});
  });
}

// Whether the current validator still refuses the op as poison.
bool still_invalid(const RemoteOp& op) {
  try {
    replay::validate_op_shape(op);
    return false;
  } catch (const replay::OpError& e) {
    // Other kinds, such as a vocabulary this version lacks, do not count as poison. Such an op is
    // re-admitted, and drain_origin then makes its origin wait.
    return e.kind() == replay::OpErrorKind::InvalidOp;
  }
}

}  // namespace

// The row is written before the sets in memory change, so a failed write leaves quarantined and
// slots as they were. origin and pending must not refer into the origin's slot, because both are
// read after the slot is erased; drain_origin passes a copied name and an extracted node.
void quarantine_op(SyncEngine& engine, const Conn& conn, const std::string& origin, const PendingOp& pending,
                   const std::string& reason_text, EngineOutputs& outputs) {
  const RemoteOp& op = pending.op;
  const char* stage = shape_stage(op);
  const std::string reason = cut_to_bytes(reason_text, kQuarantineReasonMax);
  const std::string json = oplog::serialize_remote_op_json(op);
  std::optional<Bytes> blob;
  std::optional<std::string> digest;
  // Exactly one of blob and digest is set. An op over the limit keeps its hash alone and so cannot
  // be re-validated later.
  if (json.size() > kQuarantineBlobMax)
    digest = util::sha256_hex(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  else
    blob = Bytes(json.begin(), json.end());  // bound as a BLOB: re-validation reads bytes

  QuarantineUsage usage = with_storage_text([&] { return select_quarantine_usage(conn); });
  // The op counts as one more row at its full JSON size, even when it replaces the origin's row or
  // is stored as a digest. Tripping the breaker does not stop the insert below.
  if (usage.rows + 1 > kQuarantineRows || usage.bytes + static_cast<int64_t>(json.size()) > kQuarantineBytes)
    trip_poison_breaker(engine, conn, "隔离额度到顶(行数或总字节)", outputs);

  // There is one row per origin. On a conflict relay_from_first is absent from the update list, so
  // the first relay stays on record while relay_from_last follows the newest op.
  with_storage_text([&] {
    exec(conn,
         "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_blob, op_sha256, reason, error_stage, "
         "relay_from_first, relay_from_last, validator_ver, at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9, ?10) "
         "ON CONFLICT(origin) DO UPDATE SET op_id = excluded.op_id, origin_seq = excluded.origin_seq, op_blob = "
         "excluded.op_blob, op_sha256 = excluded.op_sha256, reason = excluded.reason, error_stage = "
         "excluded.error_stage, relay_from_last = excluded.relay_from_last, validator_ver = excluded.validator_ver, "
         "at = excluded.at",
         {origin, op.op_id, op.origin_seq, blob, digest, reason, stage, pending.relayed_by, kValidatorVersion,
          repo::now_rfc3339()});
  });
  engine.quarantined.insert(origin);
  engine.slots.erase(origin);
  outputs.push_back(notice(EngineNotice::Quarantined{origin, pending.relayed_by, reason}));
}

void freeze_origin(SyncEngine& engine, const Conn& conn, const std::string& origin, const std::string& reason,
                   EngineOutputs& outputs) {
  // An origin that is already frozen passes even at the limit, since updating its reason does not
  // grow the map. A new one at the limit loses its buffered ops but is not entered as frozen; the
  // breaker takes over from there.
  if (engine.frozen.size() >= kMaxFrozen && !engine.frozen.contains(origin)) {
    trip_poison_breaker(engine, conn,
                        fmt::format("冻结 origin 数达上限 {}(分叉风暴/伪造 origin):此后拒收一切尚未冻结/隔离在册的 "
                                    "origin 的帧",
                                    kMaxFrozen),
                        outputs);
    engine.slots.erase(origin);
    return;
  }
  // origin must not be the slot's own key: it is still read after this erase.
  engine.slots.erase(origin);
  engine.frozen[origin] = reason;
  outputs.push_back(notice(EngineNotice::Frozen{origin, reason}));
}

void trip_poison_breaker(SyncEngine& engine, const Conn& conn, const std::string& reason, EngineOutputs& outputs) {
  // The first reason stands; later trips change neither the row nor the notice.
  if (engine.poison_breaker) return;
  with_storage_text([&] {
    exec(conn,
         "INSERT INTO sync_meta (key, value) VALUES ('poison_breaker', ?1) ON CONFLICT(key) DO UPDATE SET value = "
         "excluded.value",
         {reason});
  });
  // Set after the write, so if the write throws the breaker still reads as untripped and the next
  // call tries again.
  engine.poison_breaker = reason;
  outputs.push_back(notice(EngineNotice::BreakerTripped{reason}));
}

void revalidate_quarantine(SyncEngine& engine, const Conn& conn, clock::Clock& clock, EngineOutputs& outputs) {
  // Set first, so an exception anywhere below leaves the work marked as outstanding.
  engine.revalidate_pending = true;
  std::vector<QuarantineCandidate> batch =
      with_storage_text([&] { return select_revalidation_batch(conn, kValidatorVersion, kRevalidateBatch); });
  for (const QuarantineCandidate& row : batch) {
    RemoteOp op;
    try {
      op = remote_op_from_json(std::string_view(reinterpret_cast<const char*>(row.op_blob.data()), row.op_blob.size()));
    } catch (const Error&) {
      // Unparsable bytes stay in quarantine and are marked, or they would take up a place in each
      // later batch.
      mark_examined(conn, row.origin);
      continue;
    }
    std::optional<std::string> relay =
        with_storage_text([&] { return select_quarantine_relay_from_last(conn, row.origin); });
    if (still_invalid(op)) {
      mark_examined(conn, row.origin);
      continue;
    }
    // Re-admission: the op goes back into the pipeline, and the frames dropped while the origin was
    // quarantined are asked for again.
    int64_t watermark = origin_watermark(conn, row.origin);
    // Measured here because the next statement moves op away.
    uint64_t size = ops_serve::op_cbor_size(op);
    origin_slot(engine, conn, row.origin, PendingOp{std::move(op), relay.value_or("unknown"), size}, outputs);
    // Raised before the row is deleted: if the delete throws, the next call still drains the op
    // that is already buffered.
    engine.reapply_needed = true;
    with_storage_text([&] { exec(conn, "DELETE FROM sync_quarantine WHERE origin = ?1", {row.origin}); });
    engine.quarantined.erase(row.origin);
    // The request starts right after the log's end: with a watermark of 41, every peer is asked
    // for ops from 42 on.
    engine.slots[row.origin].want_from = watermark + 1;
    outputs.push_back(
        EngineOutput{EngineOutput::Send{"*", Msg{Msg::Want{row.origin, watermark + 1}}, false, PeerLane::Unset}});
  }
  // May also be left over from an earlier call that threw. It is cleared after both steps return,
  // so a failure in either repeats them next time.
  if (engine.reapply_needed) {
    apply_pending(engine, conn, clock, outputs);
    ops_serve::register_local_outbound(engine, conn, outputs);
    engine.reapply_needed = false;
  }
  // A full batch may have left rows behind. If it happened to take the last ones, one more call
  // finds an empty batch and clears the flag.
  engine.revalidate_pending = batch.size() == static_cast<size_t>(kRevalidateBatch);
}

// --- BlobWant batches ----------------------------------------------------------------------------

std::vector<std::string> collect_range(const std::vector<std::string>& sorted, uint64_t start, size_t n) {
  // Takes up to n ids from start, wrapping round the end. With five ids, start 9 and n 3, first is
  // 4 and the result is ids 4, 0 and 1; an n above five is cut to five, so no position is taken
  // twice.
  std::vector<std::string> out;
  if (sorted.empty()) return out;
  const size_t size = sorted.size();
  const size_t first = static_cast<size_t>(start % size);
  for (size_t i = 0; i < std::min(n, size); ++i) out.push_back(sorted[(first + i) % size]);
  return out;
}

EngineOutputs collect_refs(const std::vector<std::string>& image_ids) {
  EngineOutputs out;
  for (const std::string& id : image_ids)
    out.emplace_back(EngineOutput::Send{"*", Msg{Msg::BlobWant{id}}, false, PeerLane::Unset});
  return out;
}

// Drops the BlobWants for pictures already in asked; outputs of other kinds pass through
// untouched.
EngineOutputs retain_unlisted(EngineOutputs batch, const std::set<std::string>& asked) {
  if (asked.empty()) return batch;
  std::erase_if(batch, [&](const EngineOutput& out) {
    auto* send = std::get_if<EngineOutput::Send>(&out.kind);
    if (!send) return false;
    auto* want = std::get_if<Msg::BlobWant>(&send->msg.kind);
    return want && asked.contains(want->image_id);
  });
  return batch;
}

EngineOutputs blob_want_round(SyncEngine& engine) {
  // Nothing is asked while a pull is in flight, because start_pull would ignore the BlobHave
  // answers anyway.
  if (engine.missing_images.empty() || !engine.pulls.empty()) return {};
  std::vector<std::string> sorted(engine.missing_images.begin(), engine.missing_images.end());
  std::vector<std::string> taken = collect_range(sorted, engine.want_offset, kBlobWantBatch);
  // Moves the window on so that later rounds reach the rest of the list. Were the batch 4 and the
  // list ten ids long, the rounds would start at 0, 4 and 8, the third wrapping to 0 and 1. The
  // offset is a position, not an id, so it shifts meaning as the list changes.
  engine.want_offset += taken.size();
  return collect_refs(taken);
}

// Skips pictures that outputs already asks for, for instance after an abandoned pull. The offset
// has advanced past them all the same.
void queue_blob_wants(SyncEngine& engine, EngineOutputs& outputs) {
  EngineOutputs batch = blob_want_round(engine);
  if (batch.empty()) return;
  std::set<std::string> asked;
  for (const EngineOutput& out : outputs)
    if (auto* send = std::get_if<EngineOutput::Send>(&out.kind))
      if (auto* want = std::get_if<Msg::BlobWant>(&send->msg.kind)) asked.insert(want->image_id);
  for (EngineOutput& out : retain_unlisted(std::move(batch), asked)) outputs.push_back(std::move(out));
}

}  // namespace qv::sync::engine
