/*
 * Checks that the stored board columns agree with the seed table and with their own operation log,
 * and throws an Error at the first disagreement. Most checks are statements that count offending
 * rows, so zero means agreement; a schema prefix lets the same texts read the space's own database
 * or the attached snapshot. Seeded task columns have no create operation to start from, so they
 * are compared one by one, with the seed values as the starting point. Nothing here writes, so
 * undoing a rejected change is left to whoever catches the Error.
 */
#include "notebook/board_audit.h"
#include "base/util/text.h"

#include <fmt/format.h>

#include "notebook/board_steps_int.h"
#include "base/error.h"
#include "base/db.h"
#include "base/sql.h"
#include "notebook/write_frame.h"

namespace qv::board {
namespace {

std::string system_column_ids_sql() {
  std::string out = "(";
  for (const SeedColumn& seed : SEED_COLUMNS) {
    if (!seed.system) continue;
    if (out.size() > 1) out += ", ";
    out += fmt::format("'{}'", seed.id);
  }
  return out + ")";
}

// Created columns whose field is not the winner of their own log: the newest of the create
// (carrying the field under its own name) and the set_fields of that field. SQL IS: NULL equals NULL.
std::string field_mismatch_sql(std::string_view p, ColumnField field) {
  const std::string_view f = field_name(field);
  // The EXISTS clause limits the count to columns with a create operation; an untouched seed has
  // no operations and would otherwise be compared with NULL and reported. For example, with a
  // create at stamp 1 titled A, a title change to B at 3 and a position change at 5, the title
  // must be B: the operation at 5 is filtered out before the newest is taken.
  return fmt::format(
      "SELECT COUNT(*) FROM {0}board_column r WHERE EXISTS (SELECT 1 FROM {0}oplog c WHERE c.entity = "
      "'board_column' AND c.kind = 'create' AND c.entity_id = r.id) AND r.{1} IS NOT (SELECT CASE WHEN o.kind = "
      "'create' THEN json_extract(o.payload, '$.{1}') ELSE json_extract(o.payload, '$.value') END FROM {0}oplog o "
      "WHERE o.entity = 'board_column' AND o.entity_id = r.id AND (o.kind = 'create' OR (o.kind = 'set_field' AND "
      "json_extract(o.payload, '$.field') = '{1}')) ORDER BY o.hlc DESC LIMIT 1)",
      p, f);
}

std::string audit_sql(Schema schema, AuditCount count) {
  const std::string_view p = schema_prefix(schema);
  switch (count) {
    // In SQL, NULL NOT IN (...) is NULL and not true, so a row with a NULL kind or a set_field
    // without a field name would escape the count. COALESCE turns the NULL into '', which is
    // outside both lists.
    case AuditCount::BadVocabulary:
      return fmt::format(
          "SELECT COUNT(*) FROM {}oplog WHERE entity = 'board_column' AND ( COALESCE(kind, '') NOT IN ('create', "
          "'set_field', 'tombstone') OR (COALESCE(kind, '') = 'set_field' AND COALESCE(json_extract(payload, "
          "'$.field'), '') NOT IN ('title', 'position')))",
          p);
    case AuditCount::SystemColumnOps:
      return fmt::format("SELECT COUNT(*) FROM {}oplog WHERE entity = 'board_column' AND entity_id IN {}", p,
                         system_column_ids_sql());
    case AuditCount::BuiltinCreates:
      return fmt::format(
          "SELECT COUNT(*) FROM {}oplog WHERE entity = 'board_column' AND kind = 'create' AND entity_id IN {}", p,
          builtin_column_ids_sql());
    // DISTINCT makes this a count of columns, not of operations: two create operations for the
    // same missing row count once.
    case AuditCount::CreatedWithoutRow:
      return fmt::format(
          "SELECT COUNT(*) FROM (SELECT DISTINCT entity_id FROM {0}oplog WHERE entity = 'board_column' AND kind = "
          "'create') o WHERE NOT EXISTS (SELECT 1 FROM {0}board_column c WHERE c.id = o.entity_id)",
          p);
    // Where a column was tombstoned at stamps 5 and 8, the marker must be 5. IS also catches a
    // marker without any tombstone operation: MIN is then NULL, and a comparison with = would give
    // NULL and leave the row uncounted.
    case AuditCount::TombstoneNotMinimum:
      return fmt::format(
          "SELECT COUNT(*) FROM {0}board_column c WHERE c.tombstoned_at IS NOT NULL AND NOT (c.tombstoned_at IS "
          "(SELECT MIN(o.hlc) FROM {0}oplog o WHERE o.entity = 'board_column' AND o.kind = 'tombstone' AND "
          "o.entity_id = c.id))",
          p);
    case AuditCount::TitleMismatches:
      return field_mismatch_sql(p, ColumnField::Title);
    case AuditCount::PositionMismatches:
      return field_mismatch_sql(p, ColumnField::Position);
  }
  return {};
}

// Callers format the text before the call, also when n is 0, so building a message must not depend
// on there being a failure.
void fail_on_count(int64_t n, std::string text) {
  if (n > 0) throw Error(text);
}

// The seeded task column against its log, for one field.
void audit_seed_field(const Conn& conn, Schema schema, std::string_view label, const SeedColumn& seed,
                      ColumnField field) {
  const std::string_view f = field_name(field);
  // The seed value is what the column must hold as long as no set_field exists for it; a winner
  // found below replaces it.
  std::string expected(field == ColumnField::Title ? seed.title : seed.position);
  with_storage_text([&] {
    std::optional<std::string> winner;
    // winner is empty both when there is no operation and when the operation's value is null. The
    // flag keeps them apart, since the first is normal and the second is an error.
    bool has_winner = true;
    try {
      winner = audit_distinct_query(conn, column_field_winner_sql(schema), seed.id, f);
    } catch (const SqlError& e) {
      // NoRow is an answer here, not a failure; every other database error goes on to the caller.
      if (e.kind() != SqlErrorKind::NoRow) throw;
      has_winner = false;
    }
    if (has_winner) {
      if (!winner)
        throw Error(fmt::format("看板列语义审计({}):内置列「{}」的 {} 赢家是 null——协议不接受(排序键永不清、标题不可为空),整体回滚",
                                label, seed.id, f));
      expected = *winner;
    }
    // Stays empty when the row is missing. An empty optional never equals a string, so a missing
    // column ends in the mismatch error below and is shown as None.
    std::optional<std::string> current;
    try {
      current = audit_value_query(conn, column_field_sql(schema, field), seed.id);
    } catch (const SqlError& e) {
      if (e.kind() != SqlErrorKind::NoRow) throw;
    }
    if (current != expected)
      throw Error(fmt::format("看板列语义审计({}):内置列「{}」的 {} 是 {},按自身日志应为「{}」(状态与日志矛盾),整体回滚",
                              label, seed.id, f, debug_form(current), expected));
  });
}

}  // namespace

// The Some(...) wrapper keeps an absent value apart from a stored text that happens to read
// "None".
std::string debug_form(const std::optional<std::string>& value) {
  return value ? "Some(" + util::debug_quoted(*value) + ")" : "None";
}

int64_t count_audit_rows(const Conn& conn, Schema schema, AuditCount count) {
  return audit_count_query(conn, audit_sql(schema, count));
}

// Kind, system flag and creation time are compared for every seed, as no column operation may
// change them. Title, position and tombstone are compared only for system columns; task columns
// may legitimately differ from their seed there, and audit_column_log judges their title and
// position by the log.
void audit_seed_columns(const Conn& conn) {
  struct Stored {
    std::string title, kind;
    int64_t system;
    std::string position, created_at;
    std::optional<std::string> tombstoned_at;
  };
  for (const SeedColumn& seed : SEED_COLUMNS) {
    Stored row;
    try {
      row = query_row(conn,
                      "SELECT title, kind, system, position, created_at, tombstoned_at FROM board_column WHERE id = ?1",
                      {seed.id}, [](const Row& r) {
                        return Stored{r.text(0), r.text(1), r.integer(2), r.text(3), r.text(4), r.text_or_null(5)};
                      });
    } catch (const SqlError& e) {
      throw Error(fmt::format("种子列「{}」读不到({})——库结构残缺,整体拒", seed.id, db::sql_error_text(e)));
    }
    // The stored flag is read as an integer and compared with 0 or 1, so a stray value such as 2
    // is reported instead of passing for true.
    const int64_t system = seed.system ? 1 : 0;
    if (row.kind != seed.kind)
      throw Error(fmt::format("种子列「{}」的 kind 是「{}」,应为「{}」(出生字段被改写)", seed.id, row.kind, seed.kind));
    if (row.system != system)
      throw Error(fmt::format("种子列「{}」的 system 是 {},应为 {}(出生字段被改写)", seed.id, row.system, system));
    if (row.created_at != seed.created_at)
      throw Error(fmt::format(
          "种子列「{}」的 created_at 是「{}」,应为「{}」(它是迁移里写死的 canonical 字面量,漂了 = 两端会分叉)", seed.id,
          row.created_at, seed.created_at));
    if (!seed.system) continue;
    if (row.title != seed.title)
      throw Error(fmt::format("系统列「{}」的 title 是「{}」,应为「{}」(系统列不可改名)", seed.id, row.title, seed.title));
    if (row.position != seed.position)
      throw Error(
          fmt::format("系统列「{}」的 position 是「{}」,应为「{}」(系统列不可排序)", seed.id, row.position, seed.position));
    if (row.tombstoned_at) throw Error(fmt::format("系统列「{}」带着墓碑标记——系统列不可删除", seed.id));
  }
}

// A column deletion inserts a register row and consumes it again within one transaction, so this
// must be called outside such a write, where any remaining row is an error.
void audit_tombstone_apply_empty(const Conn& conn) {
  const int64_t n = audit_count_query(conn, "SELECT COUNT(*) FROM sync_board_column_tombstone_apply");
  fail_on_count(n, fmt::format("墓碑授权表残留 {} 行(常态恒空)——有路径绕过了 trg_board_column_tombstone_consume,整体拒;⛔ "
                               "别直接删了事,先查那条路径",
                               n));
}

// The vocabulary check comes first because the later statements select operations by known kinds
// and field names and would pass over an unknown one. schema chooses the database that is read;
// label only appears in the messages.
void audit_column_log(const Conn& conn, Schema schema, std::string_view label) {
  auto count = [&](AuditCount c) { return count_audit_rows(conn, schema, c); };
  int64_t n = count(AuditCount::BadVocabulary);
  fail_on_count(n, fmt::format("看板列语义审计({}):{} 条 board_column op 词汇非法(只认 create/set_field/tombstone,且 "
                               "set_field 只改 title|position),整体回滚",
                               label, n));
  n = count(AuditCount::SystemColumnOps);
  fail_on_count(n, fmt::format("看板列语义审计({}):{} 条 op 打在系统列(灵感两列)身上——它们不可改名、不可删、不可改 "
                               "kind(不变量 2),整体回滚",
                               label, n));
  n = count(AuditCount::BuiltinCreates);
  fail_on_count(n, fmt::format("看板列语义审计({}):{} 条内置列的 create op——六个种子是 schema 提供的,永无 "
                               "create(§7.1a),整体回滚",
                               label, n));
  n = count(AuditCount::CreatedWithoutRow);
  fail_on_count(n, fmt::format("看板列语义审计({}):{} 个有 create op 的列没有行——列行永不物理删除(不变量 5),整体回滚",
                               label, n));
  // Each count is paired with its field so that the message names the one that was actually
  // compared. These two counts cover created columns only.
  for (auto [c, field] : {std::pair{AuditCount::TitleMismatches, ColumnField::Title},
                          std::pair{AuditCount::PositionMismatches, ColumnField::Position}}) {
    n = count(c);
    fail_on_count(n, fmt::format("看板列语义审计({}):{} 个用户列的 {} 与自身日志的 LWW 赢家不符(状态与日志矛盾),整体回滚",
                                 label, n, field_name(field)));
  }
  for (const SeedColumn& seed : SEED_COLUMNS) {
    // Any operation on a system column has already failed the SystemColumnOps count, so only the
    // task seeds have a log to follow.
    if (seed.system) continue;
    audit_seed_field(conn, schema, label, seed, ColumnField::Title);
    audit_seed_field(conn, schema, label, seed, ColumnField::Position);
  }
  // This statement has no condition on a create operation, so it covers seeded and custom columns
  // alike.
  n = count(AuditCount::TombstoneNotMinimum);
  fail_on_count(n, fmt::format("看板列语义审计({}):{} 个列的墓碑标记 ≠ 自身日志里最小的那枚tombstone "
                               "HLC(确定性 min 被破坏,两端会分叉),整体回滚",
                               label, n));
}

}  // namespace qv::board
