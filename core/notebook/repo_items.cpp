// Writes to the items table and the choice of a task's key in its column.
#include <fmt/format.h>

#include "notebook/board.h"
#include "base/error.h"
#include "oplog/frindex.h"
#include "base/db.h"
#include "notebook/repo.h"
#include "base/util/ulid.h"
#include "notebook/write_frame.h"

namespace qv::repo {
namespace {

// born_device is read inside the INSERT, so a row always names this space's device; without the
// 'device_id' row the value is NULL and the schema refuses the insert.
constexpr std::string_view kBornDevice = "(SELECT value FROM sync_meta WHERE key = 'device_id')";

// The choice sets both the sort direction in edge_position and the side of the neighbour on which
// key_beyond puts the new key, so one call chain must pass the same value to both. Mixing them
// would give a key next to the wrong end, for instance just after the first card, in the middle of
// the column.
enum class Edge { First, Last };

// The key of the column's first or last live card other than item_id. Cards without a key are
// skipped: a field-by-field merge of two devices' edits can leave a task without one, and it must
// not stop every later placement in its column.
std::optional<std::string> edge_position(const Conn& conn, std::string_view column_id, std::string_view item_id,
                                         Edge edge) {
  // ASC or DESC is SQL syntax and cannot be bound as a parameter, so it is formatted in from two
  // fixed words, while the ids stay bound.
  const std::string sql = fmt::format(
      "SELECT position FROM items WHERE stage = ?1 AND archived_at IS NULL AND sealed_at IS NULL "
      "AND position IS NOT NULL AND id <> ?2 ORDER BY position {} LIMIT 1",
      edge == Edge::Last ? "DESC" : "ASC");
  // Empty when the column holds no other live card with a key; key_beyond then starts from
  // nothing.
  return query_row_opt(conn, sql, {column_id, item_id}, [](const Row& r) { return r.text(0); });
}

// A new key just outside the edge card. A stored key that is not a valid key came from a damaged
// peer; it is reported as an error rather than a panic, so that one bad row cannot poison the
// space's lock.
std::string key_beyond(std::string_view column_id, const std::optional<std::string>& neighbour, Edge edge) {
  try {
    // No neighbour means no bound on either side, which gives an empty column its first key.
    if (!neighbour) return frindex::key_between(std::nullopt, std::nullopt);
    // The neighbour is the lower bound for Last and the upper bound for First, and the other side
    // stays open. With cards A, B, C in order, Last yields a key above C's and First one below
    // A's.
    return edge == Edge::Last ? frindex::key_between(*neighbour, std::nullopt)
                              : frindex::key_between(std::nullopt, *neighbour);
  } catch (const Error& e) {
    // Rethrown as the same type with the column id added, since the key error alone does not say
    // which column holds the bad row.
    throw Error(fmt::format("列内排序键损坏(stage={}):{}", column_id, e.what()));
  }
}

// The SQL must contain one {} where the column set belongs, as in "stage IN {}". Any other brace
// in the text would be read as a format field too, and fmt would check it only at run time.
std::string with_idea_columns(std::string_view sql) { return fmt::format(fmt::runtime(sql), IDEA_COLUMNS_SQL); }
std::string with_task_columns(std::string_view sql) { return fmt::format(fmt::runtime(sql), TASK_COLUMNS_SQL); }

}  // namespace

// Leaving item_id out keeps a card from being its own neighbour. In a column A, B, C, placing C
// last gives a key after B, and placing B last gives one after C.
std::string select_last_position_excluding(const Conn& conn, std::string_view column_id, std::string_view item_id) {
  return key_beyond(column_id, edge_position(conn, column_id, item_id, Edge::Last), Edge::Last);
}

std::string select_first_position_excluding(const Conn& conn, std::string_view column_id, std::string_view item_id) {
  return key_beyond(column_id, edge_position(conn, column_id, item_id, Edge::First), Edge::First);
}

// ---- inserts ----

std::string capture_note(const Conn& conn, std::string_view content) {
  std::string id = ulid::mint();
  // ?3 is used for both times, so a new note starts with created_at equal to updated_at. No
  // position is set: the idea lists sort by time, not by key.
  exec(conn,
       fmt::format("INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
                   "VALUES (?1, ?2, 'inbox', ?3, ?3, 'inbox', {})",
                   kBornDevice),
       {id, content, now_rfc3339()});
  return id;
}

std::string create_task(const Conn& conn, std::string_view title, std::optional<std::string_view> due_on,
                        std::optional<int64_t> priority) {
  std::string id = ulid::mint();
  std::string position = select_last_position_excluding(conn, "todo", id);
  exec(conn,
       fmt::format("INSERT INTO items (id, content, stage, created_at, updated_at, due_on, priority, position, "
                   "born_stage, born_device) VALUES (?1, ?2, 'todo', ?3, ?3, ?4, ?5, ?6, 'todo', {})",
                   kBornDevice),
       {id, title, now_rfc3339(), due_on, priority, position});
  return id;
}

// The item keeps its id and created_at from the caller, but updated_at is the time of the move and
// born_stage becomes the target column.
int64_t insert_moved_item(const Conn& conn, std::string_view id, std::string_view content, std::string_view column_id,
                          std::string_view created_at, std::optional<std::string_view> due_on,
                          std::optional<int64_t> priority) {
  // Checked before the database is read, so a column outside the built-in set is refused whatever
  // this space holds.
  if (!board::is_builtin_column(column_id))
    throw Error(fmt::format("跨空间移动的目标列只能是内置列,收到「{}」——列身份不跨空间(§8.3)", column_id));
  return with_storage_text([&] {
    std::optional<board::ColumnKindState> column = board::column_kind_state(conn, column_id);
    if (!column) throw Error(fmt::format("目标空间没有内置列「{}」,库结构残缺,拒绝落行", column_id));
    std::optional<std::string> position;
    // Only a task column orders by key. In any other kind of column position stays empty and is
    // stored as NULL.
    if (column->kind == "task") position = select_first_position_excluding(conn, column_id, id);
    return exec(conn,
                fmt::format("INSERT INTO items (id, content, stage, created_at, updated_at, due_on, priority, "
                            "position, born_stage, born_device) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?3, {})",
                            kBornDevice),
                {id, content, column_id, created_at, now_rfc3339(), due_on, priority, position});
  });
}

int64_t insert_image_row(const Conn& conn, std::string_view id, std::string_view item_id, int64_t seq,
                         std::span<const uint8_t> data, std::string_view mime) {
  return exec(conn,
              "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
              {id, item_id, seq, data, mime, now_rfc3339()});
}

// ---- updates of one item ----

int64_t file_note(const Conn& conn, std::string_view item_id) {
  // The stage is part of the condition, so filing a note twice matches no row the second time and
  // leaves updated_at alone.
  return exec(conn,
              "UPDATE items SET stage = 'filed', updated_at = ?2 WHERE id = ?1 AND stage = 'inbox' "
              "AND archived_at IS NULL",
              {item_id, now_rfc3339()});
}

int64_t unfile_note(const Conn& conn, std::string_view item_id) {
  return exec(conn,
              "UPDATE items SET stage = 'inbox', updated_at = ?2 WHERE id = ?1 AND stage = 'filed' "
              "AND archived_at IS NULL",
              {item_id, now_rfc3339()});
}

// The id is the only condition, so this also reaches archived and sealed rows; rename_task writes
// the same column for live tasks only.
int64_t update_content(const Conn& conn, std::string_view item_id, std::string_view content) {
  return exec(conn, "UPDATE items SET content = ?2, updated_at = ?3 WHERE id = ?1", {item_id, content, now_rfc3339()});
}

// The stage is left as it was, which lets restore_note bring the note back to its column by
// clearing archived_at alone.
int64_t archive_note(const Conn& conn, std::string_view item_id) {
  return exec(conn,
              with_idea_columns("UPDATE items SET archived_at = ?2, updated_at = ?2 WHERE id = ?1 AND stage IN {} "
                                "AND archived_at IS NULL"),
              {item_id, now_rfc3339()});
}

int64_t restore_note(const Conn& conn, std::string_view item_id) {
  return exec(conn,
              with_idea_columns("UPDATE items SET archived_at = NULL, updated_at = ?2 WHERE id = ?1 AND stage IN {} "
                                "AND archived_at IS NOT NULL AND sealed_at IS NULL"),
              {item_id, now_rfc3339()});
}

int64_t promote_note_to_task(const Conn& conn, std::string_view item_id) {
  std::string position = select_first_position_excluding(conn, "todo", item_id);
  return exec(conn,
              with_idea_columns("UPDATE items SET stage = 'todo', updated_at = ?2, position = ?3 WHERE id = ?1 "
                                "AND stage IN {} AND archived_at IS NULL"),
              {item_id, now_rfc3339(), position});
}

// Drops the fields that belong to a task, the key among them, so a later promotion computes a
// fresh one. The caller must pass an idea column, as its kind is not checked here.
int64_t revert_task_to_note(const Conn& conn, std::string_view item_id, std::string_view idea_column_id) {
  return exec(conn,
              "UPDATE items SET stage = ?2, updated_at = ?3, position = NULL, due_on = NULL, priority = NULL "
              "WHERE id = ?1 AND stage = 'todo' AND archived_at IS NULL",
              {item_id, idea_column_id, now_rfc3339()});
}

namespace {
// The guard of the writes that accept any live task.
constexpr std::string_view kLiveTask = "stage IN {} AND archived_at IS NULL AND sealed_at IS NULL";

// The assignment must take its value from ?2, as ?1 is the id and ?3 the time. For rename_task the
// statement becomes "SET content = ?2, updated_at = ?3 WHERE id = ?1 AND stage IN ...", followed
// by the live-task conditions.
int64_t update_live_task(const Conn& conn, std::string_view assignment, std::string_view item_id, Param value) {
  return exec(conn,
              fmt::format("UPDATE items SET {}, updated_at = ?3 WHERE id = ?1 AND {}", assignment,
                          with_task_columns(kLiveTask)),
              {item_id, std::move(value), now_rfc3339()});
}
}  // namespace

int64_t rename_task(const Conn& conn, std::string_view item_id, std::string_view title) {
  return update_live_task(conn, "content = ?2", item_id, title);
}

int64_t set_task_due(const Conn& conn, std::string_view item_id, std::optional<std::string_view> due_on) {
  return update_live_task(conn, "due_on = ?2", item_id, due_on);
}

int64_t set_task_priority(const Conn& conn, std::string_view item_id, std::optional<int64_t> priority) {
  return update_live_task(conn, "priority = ?2", item_id, priority);
}

int64_t set_task_position(const Conn& conn, std::string_view item_id, std::string_view column_id,
                          std::string_view position) {
  // The key has meaning only among the cards of column_id, so a task that has since left that
  // column is not touched. Unlike the other updates here, this one leaves updated_at as it is.
  return exec(conn,
              "UPDATE items SET position = ?3 WHERE id = ?1 AND stage = ?2 AND archived_at IS NULL "
              "AND sealed_at IS NULL",
              {item_id, column_id, position});
}

// A task no longer in expected_column is left alone. Moving within one column sends the card to
// its end, and a move from 'done' to 'done' keeps done_at, as does leaving 'done'; only a new
// entry overwrites it.
int64_t move_task(const Conn& conn, std::string_view item_id, std::string_view expected_column,
                  std::string_view target_column) {
  std::string position = select_last_position_excluding(conn, target_column, item_id);
  // In SET, "stage" is the row's value before the update: done_at marks entering 'done'.
  return exec(conn,
              "UPDATE items SET stage = ?3, updated_at = ?4, position = ?5, "
              "done_at = CASE WHEN stage <> 'done' AND ?3 = 'done' THEN ?4 ELSE done_at END "
              "WHERE id = ?1 AND stage = ?2 AND archived_at IS NULL AND sealed_at IS NULL",
              {item_id, expected_column, target_column, now_rfc3339(), position});
}

int64_t archive_task(const Conn& conn, std::string_view item_id) {
  return exec(conn,
              with_task_columns("UPDATE items SET archived_at = ?2, updated_at = ?2 WHERE id = ?1 AND stage IN {} "
                                "AND archived_at IS NULL AND sealed_at IS NULL"),
              {item_id, now_rfc3339()});
}

int64_t restore_task(const Conn& conn, std::string_view item_id, std::string_view column_id) {
  // A fresh key is needed because archived cards are ignored when keys are chosen, so the column
  // may have changed around the old one.
  std::string position = select_last_position_excluding(conn, column_id, item_id);
  return exec(conn,
              "UPDATE items SET archived_at = NULL, updated_at = ?2, position = ?4 WHERE id = ?1 AND stage = ?3 "
              "AND archived_at IS NOT NULL AND sealed_at IS NULL",
              {item_id, now_rfc3339(), column_id, position});
}

// Sealing requires an unarchived row and archive_task an unsealed one, so neither of the two can
// be applied on top of the other.
int64_t seal_task(const Conn& conn, std::string_view item_id) {
  return exec(conn,
              "UPDATE items SET sealed_at = ?2, updated_at = ?2 WHERE id = ?1 AND stage = 'done' "
              "AND archived_at IS NULL AND sealed_at IS NULL",
              {item_id, now_rfc3339()});
}

int64_t unseal_task(const Conn& conn, std::string_view item_id) {
  // The sealed row was left out of key choices in the meantime, so it returns at the end of 'done'
  // instead of reusing its old key.
  std::string position = select_last_position_excluding(conn, "done", item_id);
  return exec(conn, "UPDATE items SET sealed_at = NULL, updated_at = ?2, position = ?3 WHERE id = ?1 "
                    "AND sealed_at IS NOT NULL",
              {item_id, now_rfc3339(), position});
}

// All rows sealed by one call share one timestamp. list_sealed_tasks sorts by done_at first and
// falls back to sealed_at, so tasks with a done_at still keep their order of completion.
int64_t seal_done_tasks(const Conn& conn) {
  return exec(conn,
              "UPDATE items SET sealed_at = ?1, updated_at = ?1 WHERE stage = 'done' AND archived_at IS NULL "
              "AND sealed_at IS NULL",
              {now_rfc3339()});
}

}  // namespace qv::repo
