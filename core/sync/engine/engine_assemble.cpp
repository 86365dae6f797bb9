/*
 * Builds a SyncEngine from the space database and supplies the small reads, counts and comparisons
 * that the other engine steps share. assemble fills in the device id, the quarantine set, the
 * breaker and the starting marks but leaves the missing-picture list empty; init_missing_images
 * fills that list in a separate step, once per engine. The select_ functions let a SqlError
 * through, so their callers wrap them, as origin_watermark does with with_storage_text.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/sql.h"
#include "base/util/json_strict.h"
#include "notebook/missing_images.h"
#include "oplog/oplog_codec.h"
#include "sync/engine/engine.h"
#include "sync/engine/engine_int.h"
#include "sync/engine/ops_serve.h"

namespace qv::sync::engine {

std::string select_device_id(const Conn& conn) {
  return query_row(conn, "SELECT value FROM sync_meta WHERE key = 'device_id'", {},
                   [](const Row& r) { return r.text(0); });
}

std::optional<std::string> select_poison_breaker(const Conn& conn) {
  return query_row_opt(conn, "SELECT value FROM sync_meta WHERE key = 'poison_breaker'", {},
                       [](const Row& r) { return r.text(0); });
}

// MAX over no rows is NULL, which COALESCE turns into 0, so an origin with nothing in the log is
// expected to start at 1. With a highest seq of 7, drain_origin applies 8 next and treats 9 as a
// gap.
int64_t select_max_origin_seq(const Conn& conn, std::string_view origin) {
  return query_row(conn, "SELECT COALESCE(MAX(origin_seq), 0) FROM oplog WHERE origin = ?1", {origin},
                   [](const Row& r) { return r.integer(0); });
}

int64_t origin_watermark(const Conn& conn, std::string_view origin) {
  return with_storage_text([&] { return select_max_origin_seq(conn, origin); });
}

namespace {

// A statement that cannot even be prepared says which read failed; a failure while stepping it is
// the database's text alone.
std::set<std::string> read_quarantined(const Conn& conn) {
  // Optional so that the statement can be prepared inside the try and still be stepped after it.
  std::optional<Stmt> stmt;
  try {
    stmt.emplace(conn, "SELECT origin FROM sync_quarantine");
  } catch (const SqlError& e) {
    throw Error(fmt::format("引擎装配失败:读 sync_quarantine({})", replay::sql_error_text(e)));
  }
  return with_storage_text([&] {
    std::set<std::string> origins;
    while (stmt->step()) origins.insert(stmt->row().text(0));
    return origins;
  });
}

}  // namespace

SyncEngine assemble(const Conn& conn, bool images_off, ops_serve::SharedWorks works,
                    supervisor::PeerCapsCell peer_caps) {
  SyncEngine engine;
  try {
    engine.device_id = select_device_id(conn);
  } catch (const SqlError& e) {
    throw Error(fmt::format("引擎装配失败:sync_meta 缺 device_id({})", replay::sql_error_text(e)));
  }
  int64_t own = origin_watermark(conn, engine.device_id);
  engine.quarantined = read_quarantined(conn);
  engine.poison_breaker = with_storage_text([&] { return select_poison_breaker(conn); });
  engine.local_registered_upto = own;
  engine.tombstone_scan_upto = own;
  engine.images_off = images_off;
  engine.works = std::move(works);
  engine.peer_caps = std::move(peer_caps);
  return engine;
}

void init_missing_images(SyncEngine& engine, const Conn& conn) {
  if (engine.images_derived)
    throw Error("引擎装配初始化只许一次(重复派生会破坏缺图清单与在飞拉流的互斥)");
  // Set before the query, so a call that fails while reading also uses up the one attempt. With
  // pictures off the flag is set too, and the list stays empty.
  engine.images_derived = true;
  engine.missing_images.clear();
  if (engine.images_off) return;
  engine.missing_images = missing_image_ids(conn);
}

QuarantineSummary quarantine_summary(const SyncEngine& engine) {
  // std::set already orders by bytes.
  return {std::vector<std::string>(engine.quarantined.begin(), engine.quarantined.end()), engine.poison_breaker};
}

// An origin held up by a gap is not counted: drain_origin leaves it without a wait_reason.
uint64_t count_waiting_origins(const SyncEngine& engine) {
  uint64_t n = 0;
  for (const auto& [origin, slot] : engine.slots)
    if (slot.wait_reason) ++n;
  return n;
}

bool same_op(const RemoteOp& a, const RemoteOp& b) {
  return a.op_id == b.op_id && a.hlc == b.hlc && a.entity == b.entity && a.entity_id == b.entity_id &&
         a.kind == b.kind && a.origin_seq == b.origin_seq && json::strict_equal(a.payload, b.payload);
}

}  // namespace qv::sync::engine

namespace qv::sync::ops_serve {

SharedWorks make_works() { return std::make_shared<Mutex<OpsWorks>>("ops works"); }

uint64_t op_cbor_size(const RemoteOp& op) {
  // One buffer per thread: the batch reader sizes every op it reads.
  thread_local std::vector<uint8_t> buffer;
  // clear keeps the capacity, so later calls on the same thread reuse the allocation.
  buffer.clear();
  oplog::serialize_remote_op_cbor(op, buffer);
  return buffer.size();
}

}  // namespace qv::sync::ops_serve
