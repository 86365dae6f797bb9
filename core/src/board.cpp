/*
 * Answers questions about board columns from two sources: the fixed SEED_COLUMNS table for the
 * built-in ones and the board_column, items and oplog tables for stored state. collect_column_rows
 * brings both together, turning raw rows into the columns a caller shows. The seed table is also
 * rendered as SQL id lists for statements that must treat built-in columns apart. Queries that
 * take a Schema run the same text against the own database or an attached snapshot.
 */
#include "board.h"

#include <fmt/format.h>

#include "sql.h"

namespace qv::board {
namespace {

const SeedColumn* find_seed(std::string_view id) {
  for (const SeedColumn& seed : SEED_COLUMNS)
    if (seed.id == id) return &seed;
  return nullptr;
}

// The seed ids in single quotes, in table order, joined by ", " and put in parentheses.
template <class Keep>
std::string seed_ids_sql(Keep keep) {
  // A length above 1 means an id already follows the opening parenthesis, so skipped seeds leave
  // no stray comma. Ids are quoted but not escaped, so a seed id must not contain a single quote.
  std::string out = "(";
  for (const SeedColumn& seed : SEED_COLUMNS) {
    if (!keep(seed)) continue;
    if (out.size() > 1) out += ", ";
    out += fmt::format("'{}'", seed.id);
  }
  return out + ")";
}

}  // namespace

bool is_builtin_column(std::string_view id) { return find_seed(id) != nullptr; }

bool is_idea_column(std::string_view id) { return id == "inbox" || id == "filed"; }

// A column outside the seed table always counts as overridden, as there is no default title to
// compare with.
bool is_title_overridden(std::string_view id, std::string_view title) {
  const SeedColumn* seed = find_seed(id);
  return seed == nullptr || seed->title != title;
}

// An absent result means the column may be deleted. The system flag is tested first, so a system
// column gets the system text whatever its id. The answer rests on the arguments alone; items
// still in the column do not matter here.
std::optional<std::string> system_column_refusal(std::string_view id, bool system) {
  if (system) return fmt::format("「{}」是系统列(灵感),不可删除", id);
  if (id == "todo") return "这一列是新任务的落点(转待办 / 新建任务都落在这里),不可删除;想换个说法可以改名";
  if (id == "done") return "这一列承载「完成」(完成时刻、成就归档都认它),不可删除;想换个说法可以改名";
  return std::nullopt;
}

std::string builtin_column_ids_sql() {
  return seed_ids_sql([](const SeedColumn&) { return true; });
}

// Leaves out the seeds marked as system. The boot import uses this list to bring the built-in task
// columns up to date.
std::string builtin_task_column_ids_sql() {
  return seed_ids_sql([](const SeedColumn& seed) { return !seed.system; });
}

int64_t count_live_items(const Conn& conn, std::string_view column_id) {
  return query_int(conn, "SELECT COUNT(*) FROM items WHERE stage = ?1 AND archived_at IS NULL AND sealed_at IS NULL",
                   {column_id});
}

int64_t count_tombstone_apply_rows(const Conn& conn) {
  return query_int(conn, "SELECT COUNT(*) FROM sync_board_column_tombstone_apply");
}

// Absent when there is no such row. A tombstoned column still has its row and is returned with the
// flag set.
std::optional<ColumnKindState> column_kind_state(const Conn& conn, std::string_view column_id) {
  return query_row_opt(conn, "SELECT kind, tombstoned_at IS NOT NULL FROM board_column WHERE id = ?1", {column_id},
                       [](const Row& r) { return ColumnKindState{r.text(0), r.boolean(1)}; });
}

std::optional<ColumnSystemTombstone> select_column_system_tombstone(const Conn& conn, std::string_view column_id) {
  return query_row_opt(conn, "SELECT system, tombstoned_at FROM board_column WHERE id = ?1", {column_id},
                       [](const Row& r) { return ColumnSystemTombstone{r.integer(0), r.text_or_null(1)}; });
}

std::optional<std::string> select_column_position(const Conn& conn, std::string_view column_id) {
  return query_row_opt(conn, "SELECT position FROM board_column WHERE id = ?1", {column_id},
                       [](const Row& r) { return r.text(0); });
}

// Tombstoned columns count too, so the result may be the position of a deleted column. It is
// absent only when the table is empty.
std::optional<std::string> select_last_column_position(const Conn& conn) {
  return query_row_opt(conn, "SELECT position FROM board_column ORDER BY position DESC LIMIT 1", {},
                       [](const Row& r) { return r.text(0); });
}

// The dot is part of the prefix, so it can stand directly before a table name: "boot.board_column"
// or plain "board_column".
std::string_view schema_prefix(Schema schema) { return schema == Schema::Boot ? "boot." : ""; }

std::string_view field_name(ColumnField field) { return field == ColumnField::Title ? "title" : "position"; }

// SQL cannot bind a column name as a parameter, so the field is written into the text. It comes
// from field_name, which returns one of two fixed words.
std::string column_field_sql(Schema schema, ColumnField field) {
  return fmt::format("SELECT {} FROM {}board_column WHERE id = ?1", field_name(field), schema_prefix(schema));
}

// The winner is the set_field operation with the highest hlc for column ?1 and field ?2; older
// values of the same field are ignored.
std::string column_field_winner_sql(Schema schema) {
  return fmt::format(
      "SELECT json_extract(payload, '$.value') FROM {}oplog WHERE entity = 'board_column' AND entity_id = ?1 "
      "AND kind = 'set_field' AND json_extract(payload, '$.field') = ?2 ORDER BY hlc DESC LIMIT 1",
      schema_prefix(schema));
}

std::optional<std::string> select_column_field(const Conn& conn, Schema schema, ColumnField field,
                                               std::string_view column_id) {
  return query_row_opt(conn, column_field_sql(schema, field), {column_id}, [](const Row& r) { return r.text(0); });
}

// The two levels differ: the outer optional is absent when no operation ever set the field, the
// inner one when the winning operation carries a null value.
std::optional<std::optional<std::string>> select_column_field_winner(const Conn& conn, Schema schema,
                                                                     std::string_view column_id, ColumnField field) {
  return query_row_opt(conn, column_field_winner_sql(schema), {column_id, field_name(field)},
                       [](const Row& r) { return r.text_or_null(0); });
}

std::vector<ColumnRow> select_column_rows(const Conn& conn) {
  // The id breaks ties, so columns with equal positions keep a fixed order.
  return query_rows(conn,
                    "SELECT id, title, kind, system, position, tombstoned_at IS NOT NULL FROM board_column "
                    "ORDER BY position, id",
                    {}, [](const Row& r) {
                      return ColumnRow{r.text(0), r.text(1), r.text(2), r.boolean(3), r.text(4), r.boolean(5)};
                    });
}

std::vector<BoardColumn> collect_column_rows(const Conn& conn, const std::vector<ColumnRow>& rows) {
  std::vector<BoardColumn> out;
  out.reserve(rows.size());
  for (const ColumnRow& row : rows) {
    out.push_back(BoardColumn{
        .id = row.id,
        .title = row.title,
        .kind = row.kind,
        .system = row.system,
        .title_overridden = is_title_overridden(row.id, row.title),
        .deleted = row.deleted,
        .live_items = count_live_items(conn, row.id),
        .deletable = !system_column_refusal(row.id, row.system).has_value(),
    });
  }
  return out;
}

}  // namespace qv::board
