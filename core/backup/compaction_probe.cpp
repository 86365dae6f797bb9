// The schema probes of the rebuilt op log and the dump of the user tables.
#include <fmt/format.h>

#include <array>

#include "backup/compaction.h"
#include "backup/compaction_readers_int.h"
#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"
#include "base/util/sha256.h"

namespace qv::epoch {
namespace {

// One probe row; origin_seq before the offset is added.
struct Probe {
  // Serves as the last character of op_id and as the counter of the clock. Keep it unique and a
  // single digit, or the ids collide or grow longer.
  uint32_t number;
  std::string_view entity, entity_id, kind, payload;
  uint64_t origin_seq;
  bool offset;  // whether the log's own numbering is added (not for the "origin_seq = 0" probe)
};

// Each probe that must be refused should break just one rule, because expect_refused accepts any
// storage error as the refusal. Here only the payload is wrong; the entity and kind are the same
// as in kItemTombstone, which must be accepted.
constexpr Probe kBadJson{1, "item", "X", "tombstone", "{not json", 1000000, true};
constexpr Probe kBadKind{2, "item", "X", "made_up_kind", "{}", 1000001, true};
constexpr Probe kSpaceCreate{5, "space", "profile", "create", "{}", 1000003, true};
constexpr Probe kSpaceTombstone{6, "space", "profile", "tombstone", "{}", 1000004, true};
constexpr Probe kSpaceSetField{7, "space", "profile", "set_field", "{}", 1000005, true};
// The offset stays out, since adding a non-zero one would turn the 0 under test into an ordinary
// number.
constexpr Probe kSeqZero{3, "item", "X", "tombstone", "{}", 0, false};
// Its number 4 is repeated as a literal op_id in select_probe_origin and in the UPDATE and DELETE
// of run_probes; change them together.
constexpr Probe kItemTombstone{4, "item", "X", "tombstone", "{}", 1000002, true};

// Only the clock is bound, as ?1. The other values are pasted into SQL literals, so a probe
// constant must not contain a single quote. With an offset of 500, kItemTombstone gets an op_id
// ending in 4 and an origin_seq of 1000502. The origin column is not listed because the database
// generates it.
std::string probe_insert(const Probe& p, uint64_t seq_offset) {
  return fmt::format(
      "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES "
      "('01PROBE000000000000000000{}', ?1, '{}', '{}', '{}', '{}', {})",
      p.number, p.entity, p.entity_id, p.kind, p.payload, p.offset ? p.origin_seq + seq_offset : p.origin_seq);
}

void refuse(const Conn& conn, std::string_view device_id, uint64_t seq_offset, const Probe& p,
            std::string_view label) {
  expect_refused(conn, label, probe_insert(p, seq_offset), {probe_hlc(device_id, p.number)});
}

// The probe must be accepted; a refusal is the given text with the storage error.
void accept(const Conn& conn, std::string_view device_id, uint64_t seq_offset, const Probe& p,
            std::string_view refused_text) {
  try {
    exec(conn, probe_insert(p, seq_offset), {probe_hlc(device_id, p.number)});
  } catch (const SqlError& e) {
    // The text is chosen by the caller at run time, hence fmt::runtime. It needs one {} for the
    // storage error, and fmt does not check that at compile time.
    throw Error(fmt::format(fmt::runtime(refused_text), db::sql_error_text(e)));
  }
}

// The first probe that fails throws and ends the sequence. Accepted rows stay in the table until
// the caller rolls back, so this must run inside the savepoint of probe_oplog_schema.
void run_probes(const Conn& conn, std::string_view device_id, uint64_t seq_offset) {
  refuse(conn, device_id, seq_offset, kBadJson, "非法 JSON payload");
  refuse(conn, device_id, seq_offset, kBadKind, "非法 entity/kind");
  refuse(conn, device_id, seq_offset, kSpaceCreate, "space create(寄存器无 create)");
  refuse(conn, device_id, seq_offset, kSpaceTombstone, "space tombstone(寄存器无 tombstone)");
  accept(conn, device_id, seq_offset, kSpaceSetField, "schema 探针:space set_field 合法插入被拒({}),拒绝提交");
  refuse(conn, device_id, seq_offset, kSeqZero, "origin_seq = 0");
  accept(conn, device_id, seq_offset, kItemTombstone, "schema 探针:合法插入被拒({}),拒绝提交");
  // Reads the row that kItemTombstone has just inserted, so it cannot move above that accept.
  std::string origin = with_storage_text([&] { return select_probe_origin(conn); });
  if (origin != device_id)
    throw Error(fmt::format("schema 探针:生成列 origin「{}」≠ HLC 设备后缀「{}」,拒绝提交", origin, device_id));
  // Both statements need row 4 to exist: an UPDATE or DELETE that matches no row succeeds in
  // SQLite, and the probe would then report a lost constraint.
  expect_refused(conn, "UPDATE oplog", "UPDATE oplog SET entity_id = 'Y' WHERE op_id = '01PROBE0000000000000000004'");
  expect_refused(conn, "DELETE FROM oplog", "DELETE FROM oplog WHERE op_id = '01PROBE0000000000000000004'");
}

void exec_or_text(const Conn& conn, std::string_view sql) {
  with_storage_text([&] { exec(conn, sql); });
}

// The queries of the first nine dump entries, in entry order.
constexpr std::array<std::string_view, 9> kDumpQueries = {
    "SELECT key||'|'||quote(name) FROM space_profile ORDER BY key",
    "SELECT device_id||'|'||quote(alias) FROM device_profile ORDER BY device_id",
    "SELECT id||'|'||content||'|'||stage||'|'||created_at||'|'||updated_at ||'|'||COALESCE(archived_at,'∅')"
    "||'|'||COALESCE(due_on,'∅')||'|'||COALESCE(priority,'∅') ||'|'||COALESCE(position,'∅')"
    "||'|'||COALESCE(sealed_at,'∅')||'|'||COALESCE(born_stage,'∅') ||'|'||COALESCE(done_at,'∅')"
    "||'|'||COALESCE(born_device,'∅') FROM items ORDER BY id",
    "SELECT id||'|'||title||'|'||created_at||'|'||updated_at||'|'||COALESCE(color,'∅') "
    "||'|'||COALESCE(position,'∅')||'|'||quote(kind) FROM topics ORDER BY id",
    "SELECT id||'|'||title||'|'||kind||'|'||system||'|'||position||'|'||created_at "
    "||'|'||(tombstoned_at IS NOT NULL) FROM board_column ORDER BY id",
    "SELECT item_id||'|'||topic_id FROM item_topic ORDER BY item_id, topic_id",
    "SELECT item_id||'|'||last_seq FROM item_image_counter ORDER BY item_id",
    "SELECT revision_id||'|'||item_id||'|'||content||'|'||archived_at FROM item_revisions ORDER BY revision_id",
    "SELECT id||'|'||item_id||'|'||content||'|'||created_at||'|'||quote(born_device) FROM item_comment ORDER BY id",
};

}  // namespace

// Reads column 0 only, so a query has to join its columns into one text. In SQL a NULL operand
// makes the whole || result NULL, which is why the dump queries wrap columns in COALESCE or quote.
std::vector<std::string> query_text_rows(const Conn& conn, std::string_view sql) {
  return with_storage_text([&] { return query_rows(conn, sql, {}, [](const Row& r) { return r.text(0); }); });
}

void expect_refused(const Conn& conn, std::string_view label, std::string_view sql,
                    const std::vector<std::string>& params) {
  Params bound(params.begin(), params.end());
  try {
    // Runs without with_storage_text, so the storage error arrives as the SqlError caught below.
    exec(conn, sql, bound);
  } catch (const SqlError&) {
    return;  // refused, whatever the reason: that is all the probe asks
  }
  throw Error(fmt::format("schema 探针:{} 竟被接受(约束丢失),拒绝提交", label));
}

// The finding is held back as text until the savepoint is undone, then thrown again, so the probe
// rows are gone whether the probes passed or failed.
void probe_oplog_schema(const Conn& conn, std::string_view device_id, uint64_t seq_offset) {
  exec_or_text(conn, "SAVEPOINT epoch_probe");
  std::optional<std::string> finding;
  try {
    run_probes(conn, device_id, seq_offset);
  } catch (const Error& e) {
    finding = e.what();
  }
  // The probe rows never reach the commit: a failed rollback or release outranks any finding.
  exec_or_text(conn, "ROLLBACK TO epoch_probe");
  // ROLLBACK TO undoes the rows but leaves the savepoint open; RELEASE then closes it. In the
  // reverse order the release would keep the rows.
  exec_or_text(conn, "RELEASE epoch_probe");
  if (finding) throw Error(*finding);
}

// The position of an entry identifies its table, because rows_equal compares entry by entry: nine
// from kDumpQueries, then item_image. Adding a query means raising the array size and the reserve.
TableDump dump_user_tables(const Conn& conn) {
  TableDump dump;
  dump.reserve(10);
  for (auto sql : kDumpQueries) dump.push_back(query_text_rows(conn, sql));
  // Images are read apart from the list because their data column is hashed in C++, not joined in
  // SQL.
  dump.push_back(with_storage_text([&] {
    return query_rows(conn, "SELECT id, item_id, seq, mime, created_at, data FROM item_image ORDER BY id", {},
                      [](const Row& r) {
                        // The digest stands in for the image bytes, so a changed byte shows up
                        // while the dump keeps only a short text per image.
                        Bytes data = r.bytes(5);
                        return fmt::format("{}|{}|{}|{}|{}|{}", r.text(0), r.text(1), r.integer(2), r.text(3),
                                           r.text(4), util::sha256_hex(data));
                      });
  }));
  return dump;
}

}  // namespace qv::epoch
