/*
 * Reads and changes the rows of board_column and keeps the operation log in step with them.
 * Lookups and listings run plain queries on the caller's connection. The writes share one shape:
 * check the title if there is one, open a transaction, pass the gate, check the column's present
 * state, then change the row and log an operation. Row and log entry belong to the same
 * transaction, so a throw at any step leaves neither behind. The listing and the deletion ask the
 * same refusal function, so they agree on which columns are undeletable by nature.
 */
#include "notebook/board.h"
#include "notebook/write_frame.h"

#include <fmt/format.h>

#include "notebook/board_steps_int.h"
#include "base/error.h"
#include "oplog/frindex.h"
#include "oplog/recorders.h"
#include "base/db.h"
#include "base/repo_time.h"
#include "base/sql.h"
#include "syncconf/epoch_gate.h"
#include "base/util/text.h"
#include "base/util/ulid.h"

namespace qv::board {
namespace {

// A null result means that the id is not built in; is_title_overridden relies on that to recognise
// custom columns.
const SeedColumn* find_seed(std::string_view id) {
  for (const SeedColumn& seed : SEED_COLUMNS)
    if (seed.id == id) return &seed;
  return nullptr;
}

// The seed ids in single quotes, in table order, joined by ", " and put in parentheses.
template <class Keep>
std::string seed_ids_sql(Keep keep) {
  std::string out = "(";
  for (const SeedColumn& seed : SEED_COLUMNS) {
    if (!keep(seed)) continue;
    if (out.size() > 1) out += ", ";
    // The id is pasted in without escaping, so a seed id must not contain a single quote.
    out += fmt::format("'{}'", seed.id);
  }
  return out + ")";
}

constexpr std::string_view kEmptyTitle = "列名不能为空";

// A statement step whose database failure is shown in the write's own context.
template <class Step>
int64_t column_step(ColumnWrite write, std::string_view column_id, Step&& step) {
  return db::in_step([&] { return column_write_context(write, column_id); }, std::forward<Step>(step));
}

}  // namespace

// The ids are spelled out here instead of being derived from the system flag in SEED_COLUMNS, so a
// change to the seeds has to be matched here.
bool is_idea_column(std::string_view id) { return id == "inbox" || id == "filed"; }

bool is_title_overridden(std::string_view id, std::string_view title) {
  // Only the present text is compared, not the history: a built-in column renamed and later given
  // back its exact seed title counts as not overridden. A custom column has no seed and is
  // overridden whatever its title.
  const SeedColumn* seed = find_seed(id);
  return seed == nullptr || seed->title != title;
}

std::optional<std::string> system_column_refusal(std::string_view id, bool system) {
  if (system) return fmt::format("「{}」是系统列(灵感),不可删除", id);
  if (id == "todo") return "这一列是新任务的落点(转待办 / 新建任务都落在这里),不可删除;想换个说法可以改名";
  if (id == "done") return "这一列承载「完成」(完成时刻、成就归档都认它),不可删除;想换个说法可以改名";
  return std::nullopt;
}

std::string builtin_column_ids_sql() {
  return seed_ids_sql([](const SeedColumn&) { return true; });
}

std::string builtin_task_column_ids_sql() {
  return seed_ids_sql([](const SeedColumn& seed) { return !seed.system; });
}

// An unknown column id counts 0, the same as an empty column, so a caller that cares about the
// difference must look the column up first, as delete_column does.
int64_t count_live_items(const Conn& conn, std::string_view column_id) {
  return query_int(conn, "SELECT COUNT(*) FROM items WHERE stage = ?1 AND archived_at IS NULL AND sealed_at IS NULL",
                   {column_id});
}

int64_t count_tombstone_apply_rows(const Conn& conn) {
  return query_int(conn, "SELECT COUNT(*) FROM sync_board_column_tombstone_apply");
}

// A deleted column still yields a state, because its row stays; the caller has to look at
// tombstoned and not just at whether there is an answer.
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

// Deleted columns are included because their keys still take part in the order; skipping them
// could give a new column a key that sorts before a deleted one.
std::optional<std::string> select_last_column_position(const Conn& conn) {
  return query_row_opt(conn, "SELECT position FROM board_column ORDER BY position DESC LIMIT 1", {},
                       [](const Row& r) { return r.text(0); });
}

std::string_view schema_prefix(Schema schema) { return schema == Schema::Boot ? "boot." : ""; }

// These words serve both as column names in SQL and as the '$.field' value in set_field payloads.
// The names passed to the recorder by rename_column and reorder_column must stay equal to them, or
// the winner lookup finds nothing.
std::string_view field_name(ColumnField field) { return field == ColumnField::Title ? "title" : "position"; }

// A column name cannot be a bound parameter, so it is formatted into the text; it comes from the
// closed enum, while the id stays bound as ?1.
std::string column_field_sql(Schema schema, ColumnField field) {
  return fmt::format("SELECT {} FROM {}board_column WHERE id = ?1", field_name(field), schema_prefix(schema));
}

// Only set_field operations are considered. A custom column that was never renamed therefore has
// no winner here, although its create operation carries a title.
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

std::optional<std::optional<std::string>> select_column_field_winner(const Conn& conn, Schema schema,
                                                                     std::string_view column_id, ColumnField field) {
  // The outer optional tells whether an operation was found, the inner one whether it has a value.
  // json_extract yields SQL NULL for a JSON null and for a payload without '$.value' alike.
  return query_row_opt(conn, column_field_winner_sql(schema), {column_id, field_name(field)},
                       [](const Row& r) { return r.text_or_null(0); });
}

std::vector<ColumnRow> select_column_rows(const Conn& conn) {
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
    // deletable speaks only of the column's nature. A custom column with 3 live items is listed
    // with deletable true and live_items 3, and delete_column still refuses it until the items are
    // moved.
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

void write_transaction(const Conn& conn, const std::function<bool()>& body) {
  in_write_transaction_if_changed(conn, body);
}

std::vector<BoardColumn> list_columns(const Conn& conn) {
  return with_storage_text([&] { return collect_column_rows(conn, select_column_rows(conn)); });
}

std::string create_column(const Conn& conn, clock::Clock& clock, std::string_view title,
                          const sync::transport::ColumnGateState& gate) {
  const std::string stored(checked_title(title, kEmptyTitle));
  const std::string id = ulid::mint();
  const std::string created_at = repo::now_millis_text();
  write_transaction(conn, [&] {
    sync::transport::board_columns_gate(conn, gate);
    const std::optional<std::string> last = select_last_column_position(conn);
    // No upper bound is given, so the key falls after the last one; in an empty table both bounds
    // are absent.
    const std::string key = frindex::key_between(last, std::nullopt);
    column_step(ColumnWrite::Create, id, [&] { return insert_column_row(conn, id, stored, key, created_at); });
    // The recorder receives only the id, not the title or the key, so the row must already hold
    // its final values at this point.
    oplog::record_board_column_create(conn, clock, id);
    return true;
  });
  return id;
}

void check_column_editable(const Conn& conn, std::string_view column_id, std::string_view action) {
  const std::optional<ColumnSystemTombstone> column = select_column_system_tombstone(conn, column_id);
  if (!column) throw Error(fmt::format("列不存在:{}", column_id));
  if (column->system == 1) throw Error(fmt::format("「{}」是系统列(灵感),不可{}", column_id, action));
  if (column->tombstoned_at) throw Error(fmt::format("这一列已删除,不可{}(已删的列是只读的)", action));
}

void rename_column(const Conn& conn, clock::Clock& clock, std::string_view column_id, std::string_view title,
                   const sync::transport::ColumnGateState& gate) {
  const std::string stored(checked_title(title, kEmptyTitle));
  write_transaction(conn, [&] {
    sync::transport::board_columns_gate(conn, gate);
    check_column_editable(conn, column_id, "改名");
    const int64_t changed =
        column_step(ColumnWrite::Rename, column_id, [&] { return update_column_title(conn, column_id, stored); });
    // The check above found the row, so exactly one must be affected; any other count throws
    // before an operation is logged.
    if (changed != 1) throw Error(fmt::format("改列名失败:影响行数 {}", changed));
    oplog::record_board_column_set_fields(conn, clock, column_id, {"title"});
    return true;
  });
}

void reorder_column(const Conn& conn, clock::Clock& clock, std::string_view column_id,
                    std::optional<std::string_view> previous_id, std::optional<std::string_view> next_id,
                    const sync::transport::ColumnGateState& gate) {
  write_transaction(conn, [&] {
    sync::transport::board_columns_gate(conn, gate);
    check_column_editable(conn, column_id, "排序");
    // Neighbours are named by id and their keys read inside the transaction, so the new key is
    // built from current positions, not from what the caller last saw. Only the moved column's row
    // is rewritten.
    const std::optional<std::string> previous = column_position(conn, "前一个", previous_id);
    const std::optional<std::string> next = column_position(conn, "后一个", next_id);
    const std::string key = frindex::key_between(previous, next);
    const int64_t changed =
        column_step(ColumnWrite::Reorder, column_id,
                    [&] { return execute_column_update(conn, ColumnUpdate::Position, column_id, key); });
    if (changed != 1) throw Error(fmt::format("列排序写入失败:影响行数 {}", changed));
    oplog::record_board_column_set_fields(conn, clock, column_id, {"position"});
    return true;
  });
}

void delete_column(const Conn& conn, clock::Clock& clock, std::string_view column_id,
                   const sync::transport::ColumnGateState& gate) {
  write_transaction(conn, [&] {
    sync::transport::board_columns_gate(conn, gate);
    const std::optional<ColumnSystemTombstone> column = select_column_system_tombstone(conn, column_id);
    if (!column) throw Error(fmt::format("列不存在:{}", column_id));
    if (std::optional<std::string> refusal = system_column_refusal(column_id, column->system == 1))
      throw Error(*refusal);
    if (column->tombstoned_at) throw Error(fmt::format("这一列已经删除了:{}", column_id));
    // Counted in the same transaction that sets the marker. Archived and sealed items do not
    // block: a column with 2 archived items and no live one can be deleted.
    const int64_t live = count_live_items(conn, column_id);
    if (live > 0) throw Error(fmt::format("该列还有 {} 个未归档条目,请先移走再删除", live));
    // The schema accepts the marker only against a register row backed by this very logged op.
    const oplog::Appended op = oplog::record_board_column_tombstone(conn, clock, column_id);
    column_step(ColumnWrite::RegisterTombstone, column_id,
                [&] { return register_column_tombstone(conn, column_id, op.op_id, op.hlc); });
    const int64_t changed = column_step(ColumnWrite::Delete, column_id, [&] {
      // The marker is the logged operation's own stamp, not a fresh clock reading, because the
      // audit compares tombstoned_at with the tombstone stamps in the log.
      return execute_column_update(conn, ColumnUpdate::TombstonedAt, column_id, op.hlc);
    });
    if (changed != 1) throw Error(fmt::format("删列失败:影响行数 {}", changed));
    return true;
  });
}

}  // namespace qv::board
