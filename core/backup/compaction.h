// Epoch compaction: a space database becomes the first state of a new history epoch.
//
// In one transaction the space gets a fresh device id, its op log is dropped and replaced by a
// baseline (one fresh op per fact of the current tables, all stamped by the new id above every old
// stamp and numbered from 1), the markers of deleted board columns are re-based onto the new log,
// the quarantine and the poison breaker are cleared and "epoch" becomes "2". Compaction commits only
// after proving its own work: the op log's schema rows are unchanged, probes show the rebuilt table
// still enforces its rules, the strict audit battery passes, every user table is as it was, sync_meta
// changed only where it may, and the device-id freeze holds. Any failure rolls back and leaves the
// database exactly as it was. Only unbound spaces are compacted (the restore unbinds its copy first).
//
// Errors: every operation here fails with qv::Error whose what() is the user text (a failing
// statement's text is db::sql_error_text of it). No other exception leaves these functions, apart
// from qv::Panic, which compaction passes on after rolling back.
//
// Threads and locks: none of their own. REQUIRES of every operation: the caller's connection, that
// nothing else uses meanwhile, with recursive_triggers off (db::apply_base_settings).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {
class Conn;
}
namespace qv::clock {
class Clock;
}

namespace qv::epoch {

// ---- result -----------------------------------------------------------------------------------

struct CompactReport {
  std::string new_device_id;  // canonical ULID
  uint64_t ops_written = 0;   // baseline ops in the new log
};

// Test-only seams: the self-checks must refuse when compaction's own work goes wrong, and the only
// way to show that is to make it go wrong. Production passes the defaults. An empty text or
// function means "the real one".
struct CompactSeams {
  std::string_view oplog_table_ddl;                 // replaces the rendered table text
  std::array<std::string_view, 3> oplog_index_ddl;  // each replaces one index text
  std::array<std::string_view, 2> oplog_trigger_ddl;
  std::string_view device_id_frozen_ddl;
  std::function<void(const Conn&)> battery;        // replaces sync::boot::strict_battery
  std::function<void(const Conn&)> before_checks;  // runs after the rebuild, before the self-checks
};

// The whole compaction. Returns the report after COMMIT; on any failure the database is unchanged.
CompactReport compact(const Conn& conn, const CompactSeams& seams = {});

// ---- baseline (compaction_baseline.cpp) -------------------------------------------------------

// One unstamped op of the baseline. payload is already compact JSON text (members in byte order of
// their names), the text written into the log.
struct BaselineOp {
  std::string entity, entity_id, kind, payload;
  friend bool operator==(const BaselineOp&, const BaselineOp&) = default;
};

// The current state of the user tables as ops, in the order they are to be stamped. Reads only.
std::vector<BaselineOp> reemit_state_as_ops(const Conn& conn);

// Stamps the baseline with clock::tick in list order, inserts it into the (fresh, index-less) op log
// numbered 1..n, then re-bases the marker of every deleted column onto its new tombstone op's stamp.
// REQUIRES: inside the caller's transaction; clock carries the new device id.
void write_baseline(const Conn& conn, clock::Clock& clock, const std::vector<BaselineOp>& baseline);

// ---- probes and dump (compaction_probe.cpp) ---------------------------------------------------

// The ten user tables as row texts, one entry per table in a fixed order (profile, devices, items,
// topics, columns, links, picture counters, revisions, comments, pictures with the digest of their
// bytes). Reads only; deterministic for a given content.
using TableDump = std::vector<std::vector<std::string>>;
TableDump dump_user_tables(const Conn& conn);

// The first column of every row of a parameterless query, as text, in order.
std::vector<std::string> query_text_rows(const Conn& conn, std::string_view sql);

// Runs the statement (with parameters bound as text); any failure passes. Success throws
// "schema 探针:{label} 竟被接受(约束丢失),拒绝提交".
void expect_refused(const Conn& conn, std::string_view label, std::string_view sql,
                    const std::vector<std::string>& params = {});

// Proves that the rebuilt op log refuses bad rows, accepts good ones, derives origin from the stamp
// and stops UPDATE and DELETE, inside a savepoint that is always rolled back. The probe rows carry
// origin_seq above seq_offset (the ops of device_id already in the log are numbered at most that),
// so they never meet a real op at the (origin, origin_seq) index; the "origin_seq = 0" probe keeps 0.
void probe_oplog_schema(const Conn& conn, std::string_view device_id, uint64_t seq_offset);

// ---- schema and metadata checks (compaction_checks.cpp) ----------------------------------------

inline constexpr int64_t kCompactVersion = 37;

// The database's user_version must be the program's own; compaction never migrates.
void check_schema_version(const Conn& conn);

// One sqlite_schema row of the op log, sql with white-space runs collapsed and double quotes gone.
struct SchemaRow {
  std::string type, name, sql;
  friend bool operator==(const SchemaRow&, const SchemaRow&) = default;
};
using SchemaSnapshot = std::vector<SchemaRow>;
SchemaSnapshot oplog_schema_rows(const Conn& conn);
std::string normalise_schema_sql(std::string_view sql);
// Equal snapshots pass; otherwise "压实自验收:oplog 重建前后 schema 不同构,拒绝提交。\n前:{}\n后:{}".
void expect_same_schema(const SchemaSnapshot& before, const SchemaSnapshot& after);

using MetaSnapshot = std::map<std::string, std::string>;
MetaSnapshot meta_snapshot(const Conn& conn);
std::optional<std::string> read_meta(const Conn& conn, std::string_view key);

// The stamp of probe `counter` under device_id: wall 0x1FFFFFFFFFFF, "01fffffffffff-0000000N-<id>".
std::string probe_hlc(std::string_view device_id, uint32_t counter);

// REQUIRES: a.size() == b.size() (the caller compares the entry counts first).
bool rows_equal(const TableDump& a, const TableDump& b);

// The key must be present with exactly the expected value; the text shows the final value as
// None or Some("…").
void expect_meta_value(const MetaSnapshot& snapshot, std::string_view key, std::string_view expected);

// After the rewrite: only device_id, last_hlc, epoch and poison_breaker may differ from before, no
// configuration key, device_id is the new id, epoch "2", no poison_breaker.
void check_sync_meta_after(const Conn& conn, const MetaSnapshot& before, std::string_view new_device_id);

}  // namespace qv::epoch
