/*
 * Writes local and received operations to the oplog table through one insert helper. A local
 * append ticks the clock, looks up the next number for the device in the stamp, mints an id and
 * inserts; a received operation keeps its own id, stamp and number.
 */
#include "oplog/oplog.h"

#include <nlohmann/json.hpp>

#include "oplog/clock.h"
#include "oplog/remote_op.h"
#include "base/sql.h"
#include "base/util/json.h"
#include "base/util/ulid.h"

namespace qv::oplog {
namespace {

void insert_op(const Conn& conn, std::string_view op_id, std::string_view hlc, std::string_view entity,
               std::string_view entity_id, std::string_view kind, const std::string& payload_text, int64_t origin_seq) {
  exec(conn,
       "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
       {op_id, hlc, entity, entity_id, kind, payload_text, origin_seq});
}

}  // namespace

Appended append(const Conn& conn, clock::Clock& clock, std::string_view entity, std::string_view entity_id,
                std::string_view kind, nlohmann::json payload) {
  const clock::Hlc stamp = clock::tick(clock, conn);
  // Has to run before the insert, which would otherwise count toward the maximum.
  const int64_t origin_seq = select_next_origin_seq(conn, stamp.device_id);
  Appended out{ulid::mint(), stamp.encode()};
  insert_op(conn, out.op_id, out.hlc, entity, entity_id, kind, json::compact_text(payload), origin_seq);
  return out;
}

void append_remote(const Conn& conn, const RemoteOp& op) {
  insert_op(conn, op.op_id, op.hlc, op.entity, op.entity_id, op.kind, json::compact_text(op.payload), op.origin_seq);
}

int64_t select_next_origin_seq(const Conn& conn, std::string_view origin) {
  // MAX over no rows is NULL, which COALESCE turns into 0, so an origin's first number is 1; after
  // 7 comes 8.
  return query_int(conn, "SELECT COALESCE(MAX(origin_seq), 0) + 1 FROM oplog WHERE origin = ?1", {origin});
}

}  // namespace qv::oplog
