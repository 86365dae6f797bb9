// The schema gate, the op log's schema snapshot, the sync_meta readers and checks, and the small
// statements of compaction.
#include <fmt/format.h>

#include <array>
#include <set>

#include "backup/compaction.h"
#include "backup/compaction_readers_int.h"
#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "oplog/clock.h"

namespace qv::epoch {
namespace {

// The keys whose value compaction may change; every other key must keep its value.
constexpr std::array<std::string_view, 4> kWhitelist = {"device_id", "last_hlc", "epoch", "poison_breaker"};

// Exact, case-sensitive match against the four keys. A key that matches skips expect_unchanged, so
// adding one here also means testing its final value in check_sync_meta_after, or a wrong value
// passes unseen.
bool whitelisted(std::string_view key) {
  for (auto k : kWhitelist)
    if (k == key) return true;
  return false;
}

// Used for the refusal text of expect_same_schema; an empty snapshot prints as "[]".
std::string debug_snapshot(const SchemaSnapshot& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {}, {})", util::debug_quoted(rows[i].type), util::debug_quoted(rows[i].name),
                       util::debug_quoted(rows[i].sql));
  }
  return out + "]";
}

// The key's value unless it is missing on one side or differs.
void expect_unchanged(std::string_view key, const MetaSnapshot& before, const MetaSnapshot& after) {
  // Either lookup can miss, because check_sync_meta_after walks the keys of both snapshots: a
  // deleted key is missing in after, an added one in before.
  auto b = before.find(std::string(key));
  auto a = after.find(std::string(key));
  if (b == before.end() || a == after.end() || b->second != a->second)
    throw Error(fmt::format("压实自验收:sync_meta 白名单外的键「{}」被改动(必是 bug),拒绝提交", key));
}

}  // namespace

// ---- readers ----------------------------------------------------------------------------------

int64_t user_version(const Conn& conn) { return pragma_int(conn, std::nullopt, "user_version"); }

std::optional<std::optional<std::string>> select_space_name(const Conn& conn) {
  return query_row_opt(conn, "SELECT name FROM space_profile WHERE key = 'profile'", {},
                       [](const Row& r) { return r.text_or_null(0); });
}

// The literal has to match the op_id that probe_insert builds for number 4, so the row exists only
// between that insert and the rollback of the savepoint.
std::string select_probe_origin(const Conn& conn) {
  return query_row(conn, "SELECT origin FROM oplog WHERE op_id = '01PROBE0000000000000000004'", {},
                   [](const Row& r) { return r.text(0); });
}

int64_t count_quarantine(const Conn& conn) {
  return query_row(conn, "SELECT COUNT(*) FROM sync_quarantine", {}, [](const Row& r) { return r.integer(0); });
}

// The upsert needs a unique constraint on sync_meta.key, since SQLite rejects an ON CONFLICT
// target without one.
void put_meta(const Conn& conn, std::string_view key, std::string_view value) {
  exec(conn,
       "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
       {key, value});
}

// ---- checks -----------------------------------------------------------------------------------

void check_schema_version(const Conn& conn) {
  // Only equality passes: an older and a newer database are both refused.
  int64_t found = with_storage_text([&] { return user_version(conn); });
  if (found != kCompactVersion)
    throw Error(fmt::format("库版本 v{} ≠ 当前 v{}:压实/认证不与 schema 迁移混流,先升级", found, kCompactVersion));
}

// Gives a form for comparison, not for execution. SQLite puts the table name in double quotes when
// ALTER TABLE renames a table, so equal structures can differ in quotes and spacing. For example,
// CREATE, two spaces, TABLE, a line break and "oplog" in quotes becomes CREATE TABLE oplog.
std::string normalise_schema_sql(std::string_view sql) {
  // Split at runs of Unicode white space, join the pieces with one space, drop every double quote.
  // The stored text is UTF-8 (Row::text refuses anything else), so decoding cannot fail.
  std::string out;
  bool pending_space = false;
  size_t pos = 0;
  while (pos < sql.size()) {
    size_t start = pos;
    char32_t c = util::decode_utf8_at(sql, pos);
    if (util::is_unicode_white_space(c)) {
      // White space is only remembered here, never written. At the start out is still empty, so
      // nothing is remembered, and at the end no character follows to flush it; the result is
      // therefore trimmed on both sides.
      pending_space = !out.empty();
      continue;
    }
    // The space is written before the quote test below, so the gap in front of a quoted name
    // survives although the quote itself is dropped.
    if (pending_space) out += ' ';
    pending_space = false;
    // Copies the original bytes from start to pos, which keeps a multi-byte character whole.
    if (c != U'"') out.append(sql.substr(start, pos - start));
  }
  return out;
}

// Filtering on tbl_name takes in the table's indexes and triggers as well as the table. Indexes
// that SQLite creates itself for UNIQUE or PRIMARY KEY have a NULL sql and are left out; those
// constraints are still compared through the table's own text. The fixed order matters because
// expect_same_schema compares the rows position by position.
SchemaSnapshot oplog_schema_rows(const Conn& conn) {
  return with_storage_text([&] {
    return query_rows(conn,
                      "SELECT type, name, sql FROM sqlite_schema WHERE tbl_name = 'oplog' AND sql IS NOT NULL "
                      "ORDER BY type, name",
                      {}, [](const Row& r) { return SchemaRow{r.text(0), r.text(1), normalise_schema_sql(r.text(2))}; });
  });
}

void expect_same_schema(const SchemaSnapshot& before, const SchemaSnapshot& after) {
  if (before == after) return;
  throw Error(fmt::format("压实自验收:oplog 重建前后 schema 不同构,拒绝提交。\n前:{}\n后:{}", debug_snapshot(before),
                          debug_snapshot(after)));
}

MetaSnapshot meta_snapshot(const Conn& conn) {
  return with_storage_text([&] {
    MetaSnapshot out;
    for (auto& [k, v] : query_rows(conn, "SELECT key, value FROM sync_meta", {},
                                   [](const Row& r) { return std::pair{r.text(0), r.text(1)}; }))
      out.emplace(std::move(k), std::move(v));
    return out;
  });
}

std::optional<std::string> read_meta(const Conn& conn, std::string_view key) {
  return with_storage_text([&] { return clock::read_sync_meta(conn, key); });
}

// All probes share one time value, so the counter, which callers set to the probe's number, is
// what keeps their clocks distinct. The device id goes in because run_probes expects to read it
// back as the generated origin.
std::string probe_hlc(std::string_view device_id, uint32_t counter) {
  return clock::Hlc{std::string(device_id), 0x1FFFFFFFFFFFull, counter}.encode();
}

// REQUIRES: both dumps have the same number of entries, as two results of dump_user_tables do. Row
// order within an entry counts too, which is why the dump queries sort.
bool rows_equal(const TableDump& a, const TableDump& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A missing key is shown as None and an empty value as Some(""), so the two cases stay apart in
// the message.
void expect_meta_value(const MetaSnapshot& snapshot, std::string_view key, std::string_view expected) {
  auto it = snapshot.find(std::string(key));
  if (it != snapshot.end() && it->second == expected) return;
  std::string shown = it == snapshot.end() ? "None" : "Some(" + util::debug_quoted(it->second) + ")";
  throw Error(fmt::format("压实自验收:sync_meta.{} 终值 {} ≠ 期望(轮换被静默吞?),拒绝提交", key, shown));
}

// REQUIRES: before was taken ahead of the first change to sync_meta, and this runs after the last
// one. The first pass finds keys that were changed or deleted, the second finds keys that were
// added.
void check_sync_meta_after(const Conn& conn, const MetaSnapshot& before, std::string_view new_device_id) {
  MetaSnapshot after = meta_snapshot(conn);
  for (const auto& [key, value] : before)
    if (!whitelisted(key)) expect_unchanged(key, before, after);
  for (const auto& [key, value] : after)
    if (!whitelisted(key)) expect_unchanged(key, before, after);
  // Needed besides the comparison above: a configuration key present with the same value in both
  // snapshots would pass as unchanged.
  for (auto key : kConfigKeys)
    if (after.contains(std::string(key)))
      throw Error(fmt::format("压实自验收:未配置压实不得出现配置键「{}」(四元组必须保持全空)", key));
  // The whitelisted keys were skipped above, so their final values are tested one by one from
  // here. The comparison is on text, so an epoch of "02" would be refused.
  expect_meta_value(after, "device_id", new_device_id);
  expect_meta_value(after, "epoch", "2");
  if (after.contains("poison_breaker")) throw Error("压实自验收:poison_breaker 未复位(清除被吞?),拒绝提交");
}

}  // namespace qv::epoch
