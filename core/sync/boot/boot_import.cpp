/*
 * Fills a joining device's database from a snapshot file attached as "boot". import_snapshot
 * checks the joiner, attaches the file, runs import_attached and detaches again on each way out
 * after the attach. In between, one transaction audits both databases, copies the tables and the
 * operation log, rebuilds from the merged log what is not copied, and audits the result before it
 * commits. A failed check therefore rolls back all copied rows. The step numbers are passed to an
 * optional hook before each step.
 */
#include "sync/boot/boot_import.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>

#include "audit/boot_audit.h"
#include "base/db.h"
#include "base/error.h"
#include "base/repo_time.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "notebook/board.h"
#include "notebook/board_audit.h"
#include "oplog/clock.h"

namespace qv::sync::boot {
namespace {

constexpr std::string_view kOwn = "本机";
constexpr std::string_view kSnapshot = "快照";

// Every statement on its own Stmt, finalized before the step returns: nothing may stay prepared on
// "boot" when it is detached.
int64_t run(const Conn& conn, std::string_view sql, const Params& params = {}) {
  Stmt stmt(conn, sql);
  stmt.bind(params);
  // Rows are thrown away, but stepping to the end makes sure the statement has done all its work.
  while (stmt.step()) {
  }
  // Only copy_tables uses this count; the other callers ignore it.
  return conn.changes();
}

// integrity_check gives one row "ok" for a sound database and otherwise a row for each problem, of
// which only the first is reported.
std::string first_row_text(const Conn& conn, std::string_view sql) {
  Stmt stmt(conn, sql);
  stmt.bind({});
  if (!stmt.step()) throw SqlError::no_row();
  return stmt.row().text(0);
}

// One watch runs through the whole import and each lap starts where the last one ended, so the
// phases leave no gaps. The first lap also covers the precheck and the attach, because the watch
// starts in import_snapshot.
class Stopwatch {
 public:
  // Adds the time since the last lap to *slot (when timings are kept).
  void lap(double BootImportTimings::*slot, BootImportTimings* timings) {
    auto now = std::chrono::steady_clock::now();
    if (timings) timings->*slot += std::chrono::duration<double>(now - last_).count();
    // Restarted even when no timings are kept.
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// counted is null for a table whose row count is not reported.
struct CopyStep {
  const char* sql;
  const char* failure;
  uint64_t BootImportStats::*counted;
};

// The nine copies, in order. board_column's statement gets the built-in ids put in.
const CopyStep kCopies[] = {
    {"INSERT INTO topics (id, title, created_at, updated_at, color, position, kind) SELECT id, title, created_at, "
     "updated_at, color, position, kind FROM boot.topics",
     "导入 topics 失败", &BootImportStats::topics},
    {"INSERT INTO board_column (id, title, kind, system, position, created_at, tombstoned_at) SELECT id, title, kind, "
     "system, position, created_at, tombstoned_at FROM boot.board_column WHERE id NOT IN {}",
     "导入 board_column 失败", nullptr},
    {"INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, due_on, priority, position, "
     "sealed_at, born_stage, done_at, born_device) SELECT id, content, stage, created_at, updated_at, archived_at, "
     "due_on, priority, position, sealed_at, born_stage, done_at, born_device FROM boot.items",
     "导入 items 失败", &BootImportStats::items},
    {"INSERT INTO item_topic (item_id, topic_id) SELECT item_id, topic_id FROM boot.item_topic", "导入 item_topic 失败",
     &BootImportStats::links},
    {"INSERT INTO item_image (id, item_id, seq, data, mime, created_at) SELECT id, item_id, seq, data, mime, created_at "
     "FROM boot.item_image",
     "导入 item_image 失败", &BootImportStats::images},
    {"INSERT INTO item_comment (id, item_id, content, created_at, born_device) SELECT id, item_id, content, "
     "created_at, born_device FROM boot.item_comment",
     "导入 item_comment 失败", nullptr},
    {"INSERT INTO item_image_counter (item_id, last_seq) SELECT item_id, last_seq FROM boot.item_image_counter WHERE "
     "true ON CONFLICT(item_id) DO UPDATE SET last_seq = max(last_seq, excluded.last_seq)",
     "导入 item_image_counter 失败", nullptr},
    {"INSERT INTO item_revisions (item_id, content, archived_at) SELECT item_id, content, archived_at FROM "
     "boot.item_revisions ORDER BY revision_id",
     "导入 item_revisions 失败", &BootImportStats::revisions},
    {"INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) SELECT op_id, hlc, entity, "
     "entity_id, kind, payload, origin_seq FROM boot.oplog",
     "导入 oplog 失败", &BootImportStats::ops},
};

BootImportStats copy_tables(const Conn& conn) {
  BootImportStats stats;
  // Items are copied before the links, images and comments that name them. Revisions are read in
  // revision_id order without copying that id, so the rows get new ids in the same order. An image
  // counter present on both sides keeps the larger value: 3 here and 5 in the snapshot gives 5.
  for (const CopyStep& copy : kCopies) {
    // All statements pass through the formatter, though only board_column's has a placeholder; the
    // others ignore the extra argument. A literal brace in a statement would have to be doubled.
    const std::string sql = fmt::format(fmt::runtime(copy.sql), board::builtin_column_ids_sql());
    const int64_t n = step_or_error(copy.failure, [&] { return run(conn, sql); });
    if (copy.counted) stats.*copy.counted = static_cast<uint64_t>(n);
  }
  return stats;
}

// The space name and the device names from the merged log.
void rebuild_profiles(const Conn& conn) {
  // Reads the log after the copy, so a name set on either side can win. Without a name operation,
  // space_profile is left as it is.
  const auto name = with_storage_text([&] { return select_latest_space_name_op(conn); });
  if (name)
    step_or_error("物化 space_profile 失败", [&] {
      Params params;  // built in place: GCC 12 misreads a braced list's Param here (maybe-uninitialized)
      params.emplace_back(*name);
      return run(conn,
                 "INSERT INTO space_profile (key, name) VALUES ('profile', ?1) ON CONFLICT(key) DO UPDATE SET name "
                 "= excluded.name",
                 params);
    });
  // Each device named in the log gets the value of its latest set_field operation, or a null alias
  // when it has none. The "WHERE true" is there for SQLite's parser, which would otherwise take ON
  // CONFLICT after a SELECT for the ON of a join.
  step_or_error("物化 device_profile 失败", [&] {
    return run(conn,
               "INSERT INTO device_profile (device_id, alias) SELECT o.entity_id, (SELECT json_extract(w.payload, "
               "'$.value') FROM oplog w WHERE w.entity = 'device' AND w.entity_id = o.entity_id AND w.kind = "
               "'set_field' ORDER BY w.hlc DESC LIMIT 1) FROM (SELECT DISTINCT entity_id FROM oplog WHERE entity = "
               "'device') o WHERE true ON CONFLICT(device_id) DO UPDATE SET alias = excluded.alias");
  });
}

// The own database goes first, so when both are bad the error is about the joiner's.
void audit_both(const Conn& conn, void (*audit)(const Conn&, Schema, std::string_view)) {
  audit(conn, Schema::Own, kOwn);
  audit(conn, Schema::Boot, kSnapshot);
}

// Steps 4 to 19 with the snapshot attached. Throws Error with the first failure; a failure inside
// the transaction has rolled it back.
BootImportStats import_attached(const Conn& conn, clock::Clock& clock, const BootImportOptions& options,
                                Stopwatch& watch) {
  auto step = [&](int n) {
    if (options.before_step) options.before_step(n);
  };
  step(4);
  // The copies name the same columns on both sides, so the schema versions must be equal; a newer
  // snapshot is refused just like an older one.
  const int64_t theirs = with_storage_text([&] { return snapshot_user_version(conn); });
  const int64_t ours = with_storage_text([&] { return joiner_user_version(conn); });
  if (theirs != ours)
    throw Error(fmt::format("快照版本不同(对端库 v{},本机 v{}):请两端升级到同一版本后重新引导", theirs, ours));
  step(5);
  const std::optional<std::string> device_id = read_meta(conn, "device_id");
  if (!device_id) throw Error("sync_meta 缺 device_id(库损坏?)");
  step(6);
  const std::optional<std::string> source = with_storage_text([&] { return select_snapshot_device_id(conn); });
  if (!source) throw Error("快照缺 device_id(不是澄屿同步库?)");
  if (*source == *device_id) throw Error("快照来自本机自己(引导编排出错),拒导入");

  step(7);
  // Optional so that it can be opened inside the error wrapper and still live until the function
  // ends. An exception destroys it and rolls back before the caller detaches, which matters
  // because SQLite refuses to detach a database inside a transaction.
  std::optional<Transaction> tx;
  with_storage_text([&] { tx.emplace(conn, Transaction::Mode::Deferred); });
  step(8);
  // The same check as step 1, now inside the transaction, so that what it finds still holds when
  // the rows are written.
  precheck_joiner(conn);
  step(9);
  // These audits need the two logs apart; after the copy, the snapshot's operations are mixed with
  // the joiner's own.
  audit_both(conn, audit_space_profile);
  audit_both(conn, audit_device_profile);
  audit_both(conn, audit_comments);
  audit_both(conn, board::audit_column_log);
  watch.lap(&BootImportTimings::pre_audits, options.timings);

  step(10);
  // The flag row is part of the transaction: step 19 deletes it before the commit and a rollback
  // removes it, so it never stays in the database.
  with_storage_text([&] { return run(conn, "INSERT INTO sync_replay_active (flag) VALUES (1)"); });
  step(11);
  const BootImportStats stats = copy_tables(conn);
  step(12);
  step(13);
  // Profiles and built-in columns are derived from the log, so both steps must come after the copy
  // of oplog.
  rebuild_profiles(conn);
  step(14);
  import_column_tombstones(conn);
  watch.lap(&BootImportTimings::copies, options.timings);

  step(15);
  // From here the audits look at the merged tables. They run before the commit, so a throw still
  // undoes the copy.
  audit_origin_order(conn);
  audit_tombstoned_rows(conn);
  audit_image_counters(conn);
  audit_seq_holes_and_fks(conn);
  step(16);
  // Operations with this device as origin can only come from this device, and the precheck has
  // refused a joiner that was bootstrapped before, so even one in the snapshot stops the import.
  const int64_t forged = with_storage_text([&] { return count_snapshot_ops_of_origin(conn, *device_id); });
  if (forged > 0)
    throw Error(fmt::format("导入后发现 {} 条以本机 device_id 为 origin 的 op(快照伪造本机历史),整体回滚", forged));
  step(17);
  audit_imported_op_shapes(conn);
  audit_semantics(conn);
  watch.lap(&BootImportTimings::post_audits, options.timings);

  step(18);
  // Without a schema name SQLite checks every attached database, the snapshot included.
  const std::string integrity = with_storage_text([&] { return first_row_text(conn, "PRAGMA integrity_check"); });
  if (integrity != "ok") throw Error(fmt::format("导入后 integrity_check 不过(事务内,整体回滚):{}", integrity));
  watch.lap(&BootImportTimings::integrity, options.timings);

  step(19);
  with_storage_text([&] {
    // This key is what precheck_joiner looks for. It is committed together with the data, so a
    // database is marked as bootstrapped exactly when the import is in it.
    run(conn, "INSERT INTO sync_meta (key, value) VALUES ('bootstrapped_at', ?1)", {repo::now_rfc3339()});
    run(conn, "INSERT INTO sync_meta (key, value) VALUES ('epoch', '2') ON CONFLICT(key) DO UPDATE SET value = '2'");
    // The clock is shown the highest hlc of the merged log, so that operations made here later
    // sort after the imported history. An empty log leaves the clock alone.
    if (const std::optional<std::string> max_hlc = select_max_hlc(conn))
      clock::observe(clock, conn, clock::Hlc::parse(*max_hlc));
    run(conn, "DELETE FROM sync_replay_active");
    tx->commit();
  });
  watch.lap(&BootImportTimings::commit, options.timings);
  return stats;
}

BootImportOutcome refused(std::string text) {
  BootImportOutcome out;
  out.kind = BootImportOutcome::Kind::Refused;
  out.text = std::move(text);
  return out;
}

// Escapes the three characters that would change how the URI is read: "%" starts an escape, "?"
// the query and "#" the fragment. "a#b?.db" becomes "a%23b%3F.db". Each input byte is handled
// once, so an escape written here is not escaped again; other bytes pass unchanged.
std::string percent_encoded(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> read_meta(const Conn& conn, std::string_view key) {
  return with_storage_text([&] { return select_meta_value(conn, key); });
}

// Returns quietly only for a device that has never been bootstrapped and whose data is all its own
// and backed by operations. It only reads, so import_snapshot can call it before the attach and
// again in the transaction.
void precheck_joiner(const Conn& conn) {
  if (read_meta(conn, "bootstrapped_at")) throw Error("本机已完成过引导:同步走水位追赶,不再引导");
  const std::optional<std::string> device_id = read_meta(conn, "device_id");
  if (!device_id) throw Error("sync_meta 缺 device_id(库损坏?)");
  constexpr std::string_view kEarlyHistory = "这台设备有早于同步纪元的历史数据,只能作为账户首台,或清空后加入";
  // Operations of another device mean that this database has already synced, which is a different
  // refusal from the early history below.
  if (with_storage_text([&] { return count_foreign_ops(conn, *device_id); }) > 0)
    throw Error("本机已有同步历史(含他人设备的 op):走水位追赶,不再引导");
  // The sum covers all the counted tables, so a single row without an operation behind it is
  // enough to refuse.
  if (with_storage_text([&] { return count_unbacked_rows(conn); }).sum() > 0) throw Error(std::string(kEarlyHistory));
  try {
    audit_op_shapes(conn);
  } catch (const Error& e) {
    // The audit's own text is kept in parentheses after the general reason, so the detail is not
    // lost.
    throw Error(fmt::format("{}(旧形态操作记录:{})", kEarlyHistory, e.what()));
  }
}

std::string snapshot_uri(const std::filesystem::path& snapshot_path) {
  // With the error code, a failure to make the path absolute does not throw; the path is then used
  // as given.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(snapshot_path, ec);
  const std::string text = (ec ? snapshot_path : absolute).string();
  if (!util::is_valid_utf8(text)) throw Error("快照路径不是合法 UTF-8");
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return fmt::format("file:///{}?mode=ro", percent_encoded(rest));
}

// Errors up to the attach return at once, as there is nothing to detach. Later ones become a
// refusal that still goes through step 20. An exception that is not an Error is passed on after a
// detach.
BootImportOutcome import_snapshot(const Conn& conn, clock::Clock& clock, const std::filesystem::path& snapshot_path,
                                  const BootImportOptions& options) {
  auto step = [&](int n) {
    if (options.before_step) options.before_step(n);
  };
  Stopwatch watch;
  try {
    step(1);
    precheck_joiner(conn);
    step(2);
    const std::string uri = snapshot_uri(snapshot_path);
    step(3);
    step_or_error("挂载快照失败", [&] { return run(conn, "ATTACH DATABASE ?1 AS boot", {uri}); });
  } catch (const Error& e) {
    return refused(e.what());
  }

  BootImportOutcome out;
  try {
    out.stats = import_attached(conn, clock, options, watch);
    out.kind = BootImportOutcome::Kind::Imported;
  } catch (const Error& e) {
    // Replaces the whole outcome. The transaction has already been rolled back by the time the
    // error arrives here.
    out = refused(e.what());
  } catch (...) {
    // A panic or an unexpected failure passes on, but never with the snapshot left attached.
    sqlite3_exec(conn.raw(), "DETACH DATABASE boot", nullptr, nullptr, nullptr);
    throw;
  }

  // Step 20, on every way out. After a refusal its own failure is ignored: the first text stands.
  try {
    step(20);
    run(conn, "DETACH DATABASE boot");
  } catch (const std::exception& e) {
    // The import is already committed, so a failed detach cannot turn it into a refusal. It gets a
    // kind of its own, which tells the caller that the data is in but the connection must be
    // replaced.
    if (out.kind == BootImportOutcome::Kind::Imported) {
      out.kind = BootImportOutcome::Kind::ImportedDetachFailed;
      const auto* sql = dynamic_cast<const SqlError*>(&e);
      out.text = fmt::format("卸载快照失败(连接仍挂着引导库,须以新连接重开):{}", sql ? db::sql_error_text(*sql) : e.what());
    }
  }
  return out;
}

// Brings the built-in task columns, which copy_tables skips, in line with the merged log: first
// title and position, then the tombstone. It must run after the log has been copied.
void import_column_tombstones(const Conn& conn) {
  const std::string tasks = board::builtin_task_column_ids_sql();
  // The latest set_field operation wins for each field. The EXISTS test keeps the current value of
  // a column whose field was never set; without it the subquery would write null.
  for (std::string_view field : {"title", "position"}) {
    step_or_error([&] { return fmt::format("物化内置列的 {} 失败", field); }, [&] {
      return run(conn, fmt::format("UPDATE board_column SET {0} = ( SELECT json_extract(w.payload, '$.value') FROM "
                                   "oplog w WHERE w.entity = 'board_column' AND w.entity_id = board_column.id AND "
                                   "w.kind = 'set_field' AND json_extract(w.payload, '$.field') = '{0}' ORDER BY "
                                   "w.hlc DESC LIMIT 1) WHERE id IN {1} AND EXISTS ( SELECT 1 FROM oplog w WHERE "
                                   "w.entity = 'board_column' AND w.entity_id = board_column.id AND w.kind = "
                                   "'set_field' AND json_extract(w.payload, '$.field') = '{0}')",
                                   field, tasks));
    });
  }
  struct Earliest {
    std::string column_id, op_id, hlc;
  };
  // For a deleted column the earliest tombstone wins, unlike the fields above, so repeated
  // deletions agree on one time. The rows are collected first, so the SELECT is finalized before
  // the writes below begin.
  const std::vector<Earliest> earliest = with_storage_text([&] {
    Stmt stmt(conn, fmt::format("SELECT o.entity_id, o.op_id, o.hlc FROM oplog o WHERE o.entity = 'board_column' AND "
                                "o.kind = 'tombstone' AND o.entity_id IN {} AND o.hlc = (SELECT MIN(m.hlc) FROM oplog m "
                                "WHERE m.entity = 'board_column' AND m.kind = 'tombstone' AND m.entity_id = "
                                "o.entity_id)",
                                tasks));
    stmt.bind({});
    std::vector<Earliest> rows;
    while (stmt.step()) rows.push_back({stmt.row().text(0), stmt.row().text(1), stmt.row().text(2)});
    return rows;
  });
  for (const Earliest& e : earliest) {
    const std::optional<std::string> current =
        with_storage_text([&] { return select_column_tombstoned_at(conn, e.column_id); });
    // The column already carries the earliest tombstone, so there is nothing to register or
    // update.
    if (current == e.hlc) continue;
    // from_hlc records the value being replaced, null for a column that is not deleted yet, and
    // to_hlc the new one. If the row holds the later of two tombstones, it moves back to the
    // earlier.
    step_or_error([&] { return fmt::format("登记内置列「{}」的墓碑授权失败", e.column_id); }, [&] {
      return run(conn,
                 "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) VALUES "
                 "(?1, ?2, ?3, ?4, 'apply_min')",
                 {e.column_id, e.op_id, current, e.hlc});
    });
    // The schema's trigger admits this update only against the register row, and consumes it.
    step_or_error([&] { return fmt::format("物化内置列「{}」的墓碑失败", e.column_id); }, [&] {
      return run(conn, "UPDATE board_column SET tombstoned_at = ?1 WHERE id = ?2", {e.hlc, e.column_id});
    });
  }
}

}  // namespace qv::sync::boot
