// Epoch compaction: pre-checks outside any transaction, then the rewrite and its self-checks in one
// transaction that commits only when every check holds.
#include <fmt/format.h>

#include "audit/boot_audit.h"
#include "backup/compaction.h"
#include "backup/compaction_readers_int.h"
#include "base/db.h"
#include "base/error.h"
#include "base/schema/epoch.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "notebook/missing_images.h"
#include "oplog/clock.h"

namespace qv::epoch {
namespace {

constexpr std::array<std::string_view, 4> kPendingKeys = {"pending_device_id", "pending_device_key", "pending_pubkey",
                                                          "pending_state"};

std::string_view or_default(std::string_view seam, std::string_view real) { return seam.empty() ? real : seam; }

// Runs one statement; a failure is its display text, after "{context}:" when a context is given.
void run(const Conn& conn, std::string_view sql, const Params& params = {}, std::string_view context = {}) {
  if (context.empty()) {
    with_storage_text([&] { exec(conn, sql, params); });
  } else {
    step_or_error(context, [&] { exec(conn, sql, params); });
  }
}

// ---- steps 1 to 6: refuse a database compaction must not touch --------------------------------

void check_integrity(const Conn& conn) {
  std::string first = with_storage_text([&] { return sync::boot::read_integrity_check(conn); });
  if (first != "ok") throw Error(fmt::format("压实前 integrity_check 不过:{},先修库", first));
}

void check_pictures_complete(const Conn& conn) {
  size_t missing = sync::engine::missing_image_ids(conn).size();
  if (missing)
    throw Error(fmt::format("压实前有 {} 张图缺字节:先在线补齐(压实丢弃死 add,缺字节图会永失)", missing));
}

void check_unbound(const Conn& conn) {
  int present = 0;
  for (auto key : kConfigKeys) present += read_meta(conn, key).has_value();
  // A bound space is the account's: its epoch switch is not compaction's to make.
  if (present == 4) throw Error("sync_meta 已有完整同步配置(已绑定账户):压实只处理未配置的库,拒绝压实");
  if (present) throw Error(fmt::format("sync_meta 配置键残缺({}/4):不是合法库状态,拒绝压实", present));
  for (auto key : kPendingKeys)
    if (read_meta(conn, key)) throw Error("未配置库不该有 pending 身份(状态残留),拒绝压实");
}

// The new identity, distinct from the old one.
std::string mint_new_identity(const Conn& conn) {
  std::optional<std::string> old_id = read_meta(conn, "device_id");
  if (!old_id) throw Error("sync_meta 缺 device_id");
  std::string new_id = ulid::mint();
  if (new_id == *old_id) throw Error("新 device_id 与旧身份相同(必是 bug),拒绝压实");
  return new_id;
}

// ---- steps 8 to 27, inside the transaction ------------------------------------------------------

struct Before {
  TableDump dump;
  MetaSnapshot meta;
  SchemaSnapshot schema;
};

void switch_identity(const Conn& conn, const std::string& new_id, const CompactSeams& seams) {
  run(conn, "DROP TRIGGER trg_sync_meta_device_id_frozen");
  run(conn, "UPDATE sync_meta SET value = ?1 WHERE key = 'device_id'", {new_id});
  run(conn, or_default(seams.device_id_frozen_ddl, SYNC_META_DEVICE_ID_FROZEN_DDL));
  with_storage_text([&] { put_meta(conn, "epoch", "2"); });
  run(conn, "DELETE FROM sync_quarantine");
  run(conn, "DELETE FROM sync_meta WHERE key = 'poison_breaker'");
}

// The clock of the new identity, moved past every stamp of the old epoch.
clock::Clock clock_of_new_epoch(const Conn& conn, const std::string& new_id) {
  clock::Clock clock = clock::Clock::load(conn);
  if (clock.device_id() != new_id) throw Error("轮换后时钟身份与新 device_id 不符(必是 bug),拒绝提交");
  if (std::optional<std::string> max = sync::boot::select_max_hlc(conn))
    clock::observe(clock, conn, clock::Hlc::parse(*max));
  return clock;
}

void rebuild_oplog(const Conn& conn, clock::Clock& clock, const std::vector<BaselineOp>& baseline,
                   const CompactSeams& seams) {
  run(conn, "DROP TABLE oplog");
  // Created under its final name: a rename would make SQLite re-check the triggers that name oplog.
  std::string table = seams.oplog_table_ddl.empty() ? render_oplog_ddl() : std::string(seams.oplog_table_ddl);
  run(conn, table, {}, "重建 oplog 失败");
  write_baseline(conn, clock, baseline);
  // Indexes and triggers after the bulk insert, with the texts of the last migration.
  for (size_t i = 0; i < OPLOG_INDEX_DDL.size(); ++i)
    run(conn, or_default(seams.oplog_index_ddl[i], OPLOG_INDEX_DDL[i]), {}, "重建 oplog 索引/触发器失败");
  for (size_t i = 0; i < OPLOG_TRIGGER_DDL.size(); ++i)
    run(conn, or_default(seams.oplog_trigger_ddl[i], OPLOG_TRIGGER_DDL[i]), {}, "重建 oplog 索引/触发器失败");
}

void run_battery(const Conn& conn, const CompactSeams& seams) {
  with_storage_text([&] {
    if (seams.battery)
      seams.battery(conn);
    else
      sync::boot::strict_battery(conn);
  });
}

void check_freeze_holds(const Conn& conn) {
  run(conn, "SAVEPOINT epoch_meta_probe");
  bool changed = true;
  try {
    exec(conn, "UPDATE sync_meta SET value = 'PROBE' WHERE key = 'device_id'");
  } catch (const SqlError&) {
    changed = false;  // refused, as it must be
  }
  run(conn, "ROLLBACK TO epoch_meta_probe");
  run(conn, "RELEASE epoch_meta_probe");
  if (changed) throw Error("压实自验收:device_id 冻结触发器失效(改得动),拒绝提交");
}

void self_check(const Conn& conn, const Before& before, const std::string& new_id, uint64_t ops_written,
                const CompactSeams& seams) {
  expect_same_schema(before.schema, oplog_schema_rows(conn));
  probe_oplog_schema(conn, new_id, ops_written);
  run_battery(conn, seams);
  TableDump after = dump_user_tables(conn);
  if (after.size() != before.dump.size() || !rows_equal(before.dump, after))
    throw Error("压实自验收:用户数据表与压实前不相等(必是 bug),拒绝提交");
  check_sync_meta_after(conn, before.meta, new_id);
  int64_t left = with_storage_text([&] { return count_quarantine(conn); });
  if (left) throw Error(fmt::format("压实自验收:sync_quarantine 仍余 {} 行(清除被吞?),拒绝提交", left));
  check_freeze_holds(conn);
}

CompactReport compact_in_transaction(const Conn& conn, const std::string& new_id, const CompactSeams& seams) {
  Before before{dump_user_tables(conn), meta_snapshot(conn), oplog_schema_rows(conn)};
  switch_identity(conn, new_id, seams);
  clock::Clock clock = clock_of_new_epoch(conn, new_id);
  std::vector<BaselineOp> baseline = reemit_state_as_ops(conn);
  rebuild_oplog(conn, clock, baseline, seams);
  uint64_t ops_written = baseline.size();
  std::vector<BaselineOp>().swap(baseline);  // the checks hold two dumps; the baseline is done with
  if (seams.before_checks) seams.before_checks(conn);
  self_check(conn, before, new_id, ops_written, seams);
  // A failed COMMIT leaves the transaction open: the caller's rollback runs while still in it.
  with_storage_text([&] { exec(conn, "COMMIT"); });
  return {new_id, ops_written};
}

// A failed rollback is ignored: the error that led here is the one to report.
void rollback_if_open(const Conn& conn) noexcept {
  if (conn.in_transaction()) run_cleanup([&] { exec(conn, "ROLLBACK"); });
}

// Every failure as its user text; a storage or library error never escapes as such.
template <class Body>
auto as_user_error(Body&& body) {
  try {
    return with_storage_text(body);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace

CompactReport compact(const Conn& conn, const CompactSeams& seams) {
  return as_user_error([&] {
    check_schema_version(conn);
    check_integrity(conn);
    check_pictures_complete(conn);
    check_unbound(conn);
    std::string new_id = mint_new_identity(conn);
    run(conn, "BEGIN IMMEDIATE");
    try {
      return as_user_error([&] { return compact_in_transaction(conn, new_id, seams); });
    } catch (...) {
      rollback_if_open(conn);
      throw;
    }
  });
}

}  // namespace qv::epoch
