// Reads of items: the list engines behind the idea, board, trash and archive views, the idea
// statistics and the one-row lookups the domain makes before it writes.
#include <fmt/format.h>

#include "notebook/repo.h"

namespace qv::repo {
namespace {

using ChipMap = std::unordered_map<std::string, std::vector<TopicChip>>;

// The chips of exactly the items the filter lists, grouped by item in topic order.
ChipMap collect_chips(const Conn& conn, std::string_view filter) {
  Stmt stmt(conn, fmt::format("SELECT it.item_id, t.id, t.title, t.color FROM item_topic it "
                              "JOIN topics t ON t.id = it.topic_id JOIN items i ON i.id = it.item_id "
                              "WHERE {} ORDER BY t.position IS NULL, t.position, t.updated_at, t.id",
                              filter));
  stmt.bind({});
  ChipMap chips;
  while (stmt.step()) {
    Row r = stmt.row();
    chips[r.text(0)].push_back(TopicChip{r.text(1), r.text(2), r.text_or_null(3)});
  }
  return chips;
}

std::vector<TopicChip> take_chips(ChipMap& chips, const std::string& item_id) {
  auto it = chips.find(item_id);
  if (it == chips.end()) return {};
  return std::move(it->second);
}

template <class Record, class ReadRow>
std::vector<Record> run_list(const Conn& conn, std::string_view columns, std::string_view column_set,
                             SqlFragment filter_template, SqlFragment order, ReadRow read_row) {
  const std::string filter = fmt::format(fmt::runtime(filter_template.text()), column_set);
  ChipMap chips = collect_chips(conn, filter);
  std::vector<Record> rows = query_rows(
      conn, fmt::format("SELECT {} FROM items i WHERE {} ORDER BY {}", columns, filter, order.text()), {}, read_row);
  for (Record& row : rows) row.topics = take_chips(chips, row.id);
  return rows;
}

}  // namespace

std::vector<IdeaRow> query_notes(const Conn& conn, SqlFragment filter, SqlFragment order) {
  return run_list<IdeaRow>(conn, "i.id, i.content, i.created_at, i.stage, i.born_device", IDEA_COLUMNS_SQL, filter,
                           order, [](const Row& r) {
                             return IdeaRow{r.text(0), r.text(1), r.text(2), r.text(3), r.text_or_null(4), {}};
                           });
}

std::vector<TaskRow> query_tasks(const Conn& conn, SqlFragment filter, SqlFragment order) {
  return run_list<TaskRow>(
      conn, "i.id, i.content, i.stage, i.due_on, i.priority, i.sealed_at, i.done_at, i.born_device, i.created_at",
      TASK_COLUMNS_SQL, filter, order, [](const Row& r) {
        return TaskRow{r.text(0),         r.text(1),         r.text(2),         r.text_or_null(3), r.integer_or_null(4),
                       r.text_or_null(5), r.text_or_null(6), r.text_or_null(7), r.text(8),         {}};
      });
}

std::vector<IdeaRow> list_ideas(const Conn& conn) {
  return query_notes(conn, "i.stage IN {} AND i.archived_at IS NULL", "i.created_at DESC");
}

std::vector<IdeaRow> list_processed(const Conn& conn) {
  return query_notes(conn, "i.stage = 'filed' AND i.archived_at IS NULL", "i.created_at DESC");
}

std::vector<IdeaRow> list_archived_notes(const Conn& conn) {
  return query_notes(conn, "i.stage IN {} AND i.archived_at IS NOT NULL AND i.sealed_at IS NULL",
                     "i.archived_at DESC");
}

std::vector<TaskRow> list_tasks(const Conn& conn) {
  return query_tasks(conn, "i.stage IN {} AND i.archived_at IS NULL AND i.sealed_at IS NULL",
                     "i.position ASC, i.id ASC");
}

std::vector<TaskRow> list_archived_tasks(const Conn& conn) {
  return query_tasks(conn, "i.stage IN {} AND i.archived_at IS NOT NULL AND i.sealed_at IS NULL",
                     "i.archived_at DESC");
}

std::vector<TaskRow> list_sealed_tasks(const Conn& conn) {
  return query_tasks(conn, "i.sealed_at IS NOT NULL", "COALESCE(i.done_at, i.sealed_at) DESC, i.id DESC");
}

std::vector<InboxNote> list_inbox(const Conn& conn) {
  return query_rows(conn,
                    "SELECT id, content, created_at FROM items WHERE stage = 'inbox' AND archived_at IS NULL "
                    "ORDER BY created_at",
                    {}, [](const Row& r) { return InboxNote{r.text(0), r.text(1), r.text(2)}; });
}

IdeaStats idea_stats(const Conn& conn, std::string_view week_start) {
  return query_row(conn,
                   fmt::format("SELECT COUNT(*) FILTER (WHERE created_at >= ?1), COUNT(*), "
                               "COUNT(*) FILTER (WHERE stage IN {}) FROM items WHERE born_stage = 'inbox'",
                               TASK_COLUMNS_SQL),
                   {week_start}, [](const Row& r) { return IdeaStats{r.integer(0), r.integer(1), r.integer(2)}; });
}

std::vector<std::string> list_column_item_ids(const Conn& conn, std::string_view column_id) {
  return query_rows(conn,
                    "SELECT id FROM items WHERE stage = ?1 AND archived_at IS NULL AND sealed_at IS NULL "
                    "ORDER BY position ASC, id ASC",
                    {column_id}, [](const Row& r) { return r.text(0); });
}

std::vector<NoteRevision> list_note_history(const Conn& conn, std::string_view item_id) {
  return query_rows(conn, "SELECT content, archived_at FROM item_revisions WHERE item_id = ?1 ORDER BY revision_id DESC",
                    {item_id}, [](const Row& r) { return NoteRevision{r.text(0), r.text(1)}; });
}

std::vector<ItemImage> list_item_images(const Conn& conn, std::string_view item_id) {
  return query_rows(conn, "SELECT id, seq, mime FROM item_image WHERE item_id = ?1 ORDER BY seq", {item_id},
                    [](const Row& r) { return ItemImage{r.text(0), r.integer(1), r.text(2)}; });
}

// ---- one-row lookups ----

std::optional<std::string> select_item_stage(const Conn& conn, std::string_view item_id) {
  return query_row_opt(conn, "SELECT stage FROM items WHERE id = ?1", {item_id}, first_text);
}

std::optional<StageArchived> select_item_stage_archived(const Conn& conn, std::string_view item_id) {
  return query_row_opt(conn, "SELECT stage, archived_at FROM items WHERE id = ?1", {item_id},
                       [](const Row& r) { return StageArchived{r.text(0), r.text_or_null(1)}; });
}

std::optional<std::string> select_item_content(const Conn& conn, std::string_view item_id) {
  return query_row_opt(conn, "SELECT content FROM items WHERE id = ?1", {item_id}, first_text);
}

std::optional<std::string> select_live_item_stage(const Conn& conn, std::string_view item_id) {
  return query_row_opt(conn,
                       fmt::format("SELECT stage FROM items WHERE id = ?1 AND archived_at IS NULL "
                                   "AND sealed_at IS NULL AND stage IN {}",
                                   TASK_COLUMNS_SQL),
                       {item_id}, first_text);
}

std::optional<std::string> select_live_task_position(const Conn& conn, std::string_view item_id) {
  return query_row_opt(conn,
                       fmt::format("SELECT position FROM items WHERE id = ?1 AND archived_at IS NULL "
                                   "AND sealed_at IS NULL AND stage IN {}",
                                   TASK_COLUMNS_SQL),
                       {item_id}, first_text);
}

std::optional<ItemLocation> locate_item(const Conn& conn, std::string_view item_id) {
  return query_row_opt(conn,
                       "SELECT stage, archived_at IS NOT NULL, sealed_at IS NOT NULL FROM items WHERE id = ?1",
                       {item_id}, [](const Row& r) { return ItemLocation{r.text(0), r.boolean(1), r.boolean(2)}; });
}

std::optional<ImageData> select_image(const Conn& conn, std::string_view image_id) {
  return query_row_opt(conn, "SELECT data, mime FROM item_image WHERE id = ?1", {image_id},
                       [](const Row& r) { return ImageData{r.bytes(0), r.text(1)}; });
}

std::optional<std::string> select_image_item_id(const Conn& conn, std::string_view image_id) {
  return query_row_opt(conn, "SELECT item_id FROM item_image WHERE id = ?1", {image_id}, first_text);
}

}  // namespace qv::repo
