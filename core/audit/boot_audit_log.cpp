// The strict battery and the audits of the log's own structure.
#include <fmt/format.h>

#include <cctype>

#include "audit/boot_audit.h"
#include "audit/boot_audit_int.h"
#include "base/util/json_strict.h"
#include "base/util/ulid.h"
#include "notebook/board_audit.h"
#include "oplog/clock.h"
#include "oplog/remote_op.h"
#include "replay/replay_shape.h"

namespace qv::sync::boot {
namespace {

using detail::fail_if_any;

// Replay's verdict on one op's shape: nothing, or the refusal's text.
std::optional<std::string> shape_refusal(const RemoteOp& op) {
  // Only an OpError is a verdict on the op and becomes text; any other exception passes through to
  // the caller.
  try {
    replay::validate_op_shape(op);
  } catch (const replay::OpError& refusal) {
    return refusal.text();
  }
  return std::nullopt;
}

}  // namespace

// The shape audit has to come first: later steps run json_extract over the payloads, which fails
// in SQLite on malformed JSON, so they rely on payloads that already parsed. The first step that
// throws ends the battery.
void strict_battery(const Conn& conn) {
  with_storage_text([&] {
    audit_imported_op_shapes(conn);
    audit_origin_order(conn);
    audit_seq_holes_and_fks(conn);
    audit_tombstoned_rows(conn);
    audit_image_counters(conn);
    audit_semantics(conn);
    board::audit_seed_columns(conn);
    board::audit_tombstone_apply_empty(conn);
  });
}

void audit_op_shapes(const Conn& conn) {
  with_storage_text([&] {
    // Streamed in table order: the whole log is never held in memory.
    Stmt stmt(conn, "SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog");
    stmt.bind({});
    while (stmt.step()) {
      const Row r = stmt.row();
      RemoteOp op;
      op.op_id = r.text(0);
      op.hlc = r.text(1);
      op.entity = r.text(2);
      op.entity_id = r.text(3);
      op.kind = r.text(4);
      const std::string payload = r.text(5);
      // A payload that does not parse is reported with the parser's own text; the shape check
      // below is never reached for it.
      try {
        op.payload = json::parse_unique_members(payload);
      } catch (const Error& e) {
        throw Error(fmt::format("oplog payload 非法 JSON:{}", e.what()));
      }
      op.origin_seq = r.integer(6);
      if (std::optional<std::string> refusal = shape_refusal(op))
        throw Error(fmt::format("op {} 形态不过严格校验:{}", op.op_id, *refusal));
    }
  });
}

void audit_imported_op_shapes(const Conn& conn) {
  // This works because audit_op_shapes reports its findings as Error, so one handler adds the
  // prefix and suffix to all of them.
  try {
    audit_op_shapes(conn);
  } catch (const Error& e) {
    throw Error(fmt::format("导入后 op-shape 审计不过:{},整体回滚", e.what()));
  }
}

void audit_origin_order(const Conn& conn) {
  with_storage_text([&] {
    // Sorting by origin and then origin_seq puts each op right after its predecessor, so comparing
    // neighbours is enough. If seq 1, 2, 3 of one origin carry stamps A, C, B, the third row
    // throws because B is not above C.
    Stmt stmt(conn, "SELECT op_id, hlc, origin FROM oplog ORDER BY origin, origin_seq");
    stmt.bind({});
    std::string prev_origin, prev_hlc;
    // The first row has no predecessor, and the first row of another origin is not compared with
    // the last one of the origin before it.
    bool have_prev = false;
    while (stmt.step()) {
      const Row r = stmt.row();
      std::string op_id = r.text(0), hlc = r.text(1), origin = r.text(2);
      if (!ulid::has_shape_any_case(op_id)) throw Error(fmt::format("日志有非法 op_id「{}」,快照损坏?整体回滚", op_id));
      try {
        clock::Hlc::parse(hlc);
      } catch (const Error& e) {
        throw Error(fmt::format("日志有非法 hlc「{}」({}),整体回滚", hlc, e.what()));
      }
      // Byte order of stamp texts is clock order; an equal stamp is no rise either.
      if (have_prev && origin == prev_origin && !(hlc > prev_hlc))
        throw Error(fmt::format("origin {} 双序矛盾(seq 升而 hlc {} → {} 不升),整体回滚", origin, prev_hlc, hlc));
      // The moves come after the last use of these texts in this round.
      prev_origin = std::move(origin);
      prev_hlc = std::move(hlc);
      have_prev = true;
    }
  });
}

void audit_seq_holes_and_fks(const Conn& conn) {
  with_storage_text([&] {
    const int64_t gaps = count_origin_seq_gaps(conn);
    fail_if_any(gaps, fmt::format("{} 个 origin 的 seq 有洞,快照损坏?整体回滚", gaps));
    Stmt stmt(conn, "PRAGMA main.foreign_key_check");
    stmt.bind({});
    int64_t violations = 0;
    while (stmt.step()) ++violations;
    fail_if_any(violations, fmt::format("foreign_key_check 有 {} 条违例,整体回滚", violations));
  });
}

void audit_tombstoned_rows(const Conn& conn) {
  with_storage_text([&] {
    for (Tombstoned of : {Tombstoned::Item, Tombstoned::Topic, Tombstoned::Image, Tombstoned::Comment}) {
      const int64_t n = count_tombstoned_rows(conn, of);
      fail_if_any(n, fmt::format("{} 个已 tombstone 的 {} 仍有行(墓碑不可逆),快照损坏?整体回滚", n, entity_word(of)));
    }
    // Columns need their own check, since a tombstoned column keeps its row and a count of
    // surviving rows would flag it wrongly.
    const int64_t n = count_untombstoned_columns(conn);
    fail_if_any(n, fmt::format("{} 个已 tombstone 的 {} 没盖墓碑标记(列的墓碑是标志位不是删行,marker 空 = "
                               "复活),快照损坏?整体回滚",
                               n, "board_column"));
  });
}

void audit_image_counters(const Conn& conn) {
  with_storage_text([&] {
    const int64_t missing = count_images_without_counter(conn);
    const int64_t lagging = count_counters_below_max_seq(conn);
    // Either count fails the audit, and the text shows both: 2 missing and 0 lagging reads as 2 /
    // 0.
    fail_if_any(missing + lagging,
                fmt::format("「图N」计数器校验不过(缺行 {} / 落后 {}),快照损坏?整体回滚", missing, lagging));
  });
}

}  // namespace qv::sync::boot
