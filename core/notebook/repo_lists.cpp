// Reads of items: the list engines behind the idea, board, trash and archive views, the idea
// statistics and the one-row lookups the domain makes before it writes.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "notebook/repo.h"

namespace qv::repo {
namespace {

// The space's topics in topic order, each with its rank there.
struct TopicOrder {
  std::vector<TopicChip> chips;
  std::unordered_map<std::string_view, uint32_t> rank;  // into chips
};

TopicOrder topic_order(const Conn& conn) {
  TopicOrder order;
  order.chips = query_rows(conn,
                           "SELECT id, title, color FROM topics "
                           "ORDER BY position IS NULL, position, updated_at, id",
                           {}, [](const Row& r) { return TopicChip{r.text(0), r.text(1), r.text_or_null(2)}; });
  order.rank.reserve(order.chips.size());
  for (uint32_t k = 0; k < order.chips.size(); ++k) order.rank.emplace(order.chips[k].id, k);
  return order;
}

// Up to this many rows (the first screen of a list) look their links up by the link table's key:
// one pass over every link would cost what the whole list costs.
constexpr size_t kChipLookupRows = 512;

// Puts one row's chips in topic order, from their ranks.
template <class Record>
void give_chips(Record& row, std::vector<uint32_t>& ranks, const TopicOrder& topics) {
  std::sort(ranks.begin(), ranks.end());
  row.topics.reserve(ranks.size());
  for (uint32_t rank : ranks) row.topics.push_back(topics.chips[rank]);
  ranks.clear();
}

// The listed rows in ascending byte order of their ids, as indexes. Sorted by the ids' first
// sixteen bytes as two big-endian integers held beside each index, and only equal heads by the ids
// themselves: the sort then reads one small array instead of every row's text (an id is 26 bytes).
template <class Record>
std::vector<uint32_t> rows_by_id(const std::vector<Record>& rows) {
  struct Key {
    uint64_t head[2];
    uint32_t row;
  };
  std::vector<Key> keys(rows.size());
  for (uint32_t k = 0; k < rows.size(); ++k) {
    unsigned char bytes[16] = {};
    std::memcpy(bytes, rows[k].id.data(), std::min<size_t>(16, rows[k].id.size()));
    keys[k] = Key{{0, 0}, k};
    for (int b = 0; b < 16; ++b) keys[k].head[b / 8] = keys[k].head[b / 8] << 8 | bytes[b];
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    return rows[a.row].id < rows[b.row].id;
  });
  std::vector<uint32_t> order(rows.size());
  for (size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].row;
  return order;
}

// Gives every listed row its chips in topic order. A long list reads the links in the order of the
// link table's key (item, topic) and walks its own rows in id order beside them, so that each link
// finds its row by one comparison: a hash of the listed ids, looked up at random once per link,
// cost more per row the longer the list (its table outgrows the processor's caches). The cost
// stays proportional to the rows and links. Links of rows not listed are skipped.
template <class Record>
void attach_chips(const Conn& conn, std::vector<Record>& rows) {
  if (rows.empty()) return;
  const TopicOrder topics = topic_order(conn);
  std::vector<uint32_t> ranks;
  const auto rank_of = [&](std::string_view topic_id) {
    auto rank = topics.rank.find(topic_id);
    if (rank != topics.rank.end()) ranks.push_back(rank->second);
  };
  if (rows.size() <= kChipLookupRows) {
    Stmt stmt(conn, "SELECT topic_id FROM item_topic WHERE item_id = ?1");
    for (Record& row : rows) {
      stmt.bind({row.id});
      while (stmt.step()) rank_of(stmt.row().text_view(0));
      stmt.reset();
      give_chips(row, ranks, topics);
    }
    return;
  }
  const std::vector<uint32_t> by_id = rows_by_id(rows);
  Stmt stmt(conn, "SELECT item_id, topic_id FROM item_topic ORDER BY item_id, topic_id");
  stmt.bind({});
  size_t next = 0;  // into by_id: the first row whose id is not below the links read so far
  bool pending = false;  // whether ranks holds the links of by_id[next]
  while (stmt.step()) {
    Row link = stmt.row();
    const std::string_view item = link.text_view(0);
    if (pending && rows[by_id[next]].id != item) {
      give_chips(rows[by_id[next]], ranks, topics);
      pending = false;
      ++next;
    }
    while (next < by_id.size() && rows[by_id[next]].id < item) ++next;
    if (next == by_id.size()) break;  // every listed row is past: the remaining links are others'
    if (rows[by_id[next]].id != item) continue;
    rank_of(link.text_view(1));
    pending = true;
  }
  if (pending) give_chips(rows[by_id[next]], ranks, topics);
}

template <class Record, class ReadRow>
std::vector<Record> run_list(const Conn& conn, std::string_view columns, std::string_view column_set,
                             SqlFragment filter_template, SqlFragment order, ReadRow read_row) {
  const std::string filter = fmt::format(fmt::runtime(filter_template.text()), column_set);
  std::vector<Record> rows = query_rows(
      conn, fmt::format("SELECT {} FROM items i WHERE {} ORDER BY {}", columns, filter, order.text()), {}, read_row);
  attach_chips(conn, rows);
  return rows;
}

constexpr std::string_view kIdeaColumns = "i.id, i.content, i.created_at, i.stage, i.born_device";
constexpr std::string_view kKeyedIdeaColumns = "i.id, i.content, i.created_at, i.stage, i.born_device, i.rowid";

IdeaRow read_idea(const Row& r) { return IdeaRow{r.text(0), r.text(1), r.text(2), r.text(3), r.text_or_null(4), {}, {}}; }
IdeaRow read_keyed_idea(const Row& r) {
  IdeaRow row = read_idea(r);
  row.rowid = r.integer(5);
  return row;
}

// The live ideas of the given columns, newest first by (created_at, rowid), without a sort of the
// whole list: each column's rows come in order along the (stage, created_at) index, whose entries
// end in the rowid, and are merged into the rows before them. (SQLite's sorter writes a list larger
// than its cache to temporary files.) The whole list is read into one vector sized by a count
// first, so that a long list is not moved between growing buffers; the count takes the trash too,
// from the column index alone (counting only the live rows would visit every row of the table once
// more). With a limit, each column gives at most that many of its rows, and the merged rows past
// the limit are dropped.
//
// A page starts after a key (the last row read): the rest of that row's time by rowid, then the
// older times, each a range of the index that begins at the key. A row value (created_at, rowid) <
// (?, ?) would seek by the time alone and step over every row of that time read before, so equal
// times across pages would cost what an offset does.
constexpr std::string_view kLiveIdeas = "i.stage = ?1 AND i.archived_at IS NULL";

struct ColumnReads {
  Stmt all, same_time, older;
  explicit ColumnReads(const Conn& conn)
      : all(conn, fmt::format("SELECT {} FROM items i WHERE {} ORDER BY i.created_at DESC, i.rowid DESC LIMIT ?2",
                              kKeyedIdeaColumns, kLiveIdeas)),
        same_time(conn, fmt::format("SELECT {} FROM items i WHERE {} AND i.created_at = ?3 AND i.rowid < ?4 "
                                    "ORDER BY i.rowid DESC LIMIT ?2",
                                    kKeyedIdeaColumns, kLiveIdeas)),
        older(conn, fmt::format("SELECT {} FROM items i WHERE {} AND i.created_at < ?3 "
                                "ORDER BY i.created_at DESC, i.rowid DESC LIMIT ?2",
                                kKeyedIdeaColumns, kLiveIdeas)) {}
};

// Appends up to `limit` rows (-1: all) of one column, in list order, from after `after`.
void read_column(ColumnReads& reads, const std::string& column, int64_t limit, const std::optional<ListKey>& after,
                 std::vector<IdeaRow>& rows) {
  const auto drain = [&](Stmt& stmt, const Params& params) {
    const size_t before = rows.size();
    stmt.bind(params);
    while (stmt.step()) rows.push_back(read_keyed_idea(stmt.row()));
    stmt.reset();
    return static_cast<int64_t>(rows.size() - before);
  };
  if (!after) {
    drain(reads.all, {column, limit});
    return;
  }
  const int64_t got = drain(reads.same_time, {column, limit, after->created_at, after->rowid});
  if (limit < 0 || got < limit) drain(reads.older, {column, limit < 0 ? limit : limit - got, after->created_at});
}

// Whether a comes before b in the idea list.
bool newer(const IdeaRow& a, const IdeaRow& b) {
  return a.created_at != b.created_at ? a.created_at > b.created_at : *a.rowid > *b.rowid;
}

std::vector<IdeaRow> newest_live_ideas(const Conn& conn, const std::vector<std::string>& columns,
                                       std::optional<size_t> limit, const std::optional<ListKey>& after = {}) {
  std::vector<IdeaRow> rows;
  if (limit) {
    rows.reserve(std::min<size_t>(*limit * columns.size(), 1 << 16));
  } else if (!after) {
    size_t total = 0;
    for (const std::string& column : columns)
      total += static_cast<size_t>(query_int(conn, "SELECT COUNT(*) FROM items WHERE stage = ?1", {column}));
    rows.reserve(total);
  }
  ColumnReads reads(conn);
  for (const std::string& column : columns) {
    const size_t from = rows.size();
    read_column(reads, column, limit ? static_cast<int64_t>(*limit) : int64_t{-1}, after, rows);
    std::inplace_merge(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end(), newer);
  }
  if (limit && rows.size() > *limit) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*limit), rows.end());
  attach_chips(conn, rows);
  return rows;
}

}  // namespace

std::vector<IdeaRow> query_notes(const Conn& conn, SqlFragment filter, SqlFragment order) {
  return run_list<IdeaRow>(conn, kIdeaColumns, IDEA_COLUMNS_SQL, filter, order, read_idea);
}

std::vector<TaskRow> query_tasks(const Conn& conn, SqlFragment filter, SqlFragment order) {
  return run_list<TaskRow>(
      conn, "i.id, i.content, i.stage, i.due_on, i.priority, i.sealed_at, i.done_at, i.born_device, i.created_at",
      TASK_COLUMNS_SQL, filter, order, [](const Row& r) {
        return TaskRow{r.text(0),         r.text(1),         r.text(2),         r.text_or_null(3), r.integer_or_null(4),
                       r.text_or_null(5), r.text_or_null(6), r.text_or_null(7), r.text(8),         {}};
      });
}

std::vector<IdeaRow> list_ideas(const Conn& conn, std::optional<size_t> limit, const std::optional<ListKey>& after) {
  return newest_live_ideas(
      conn, query_rows(conn, "SELECT id FROM board_column WHERE kind = 'idea'", {}, [](const Row& r) { return r.text(0); }),
      limit, after);
}

std::vector<IdeaRow> list_processed(const Conn& conn) { return newest_live_ideas(conn, {"filed"}, std::nullopt); }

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

IdeaStats idea_stats(const Conn& conn, std::string_view week_start, RowidSpan rows) {
  return query_row(conn,
                   fmt::format("SELECT COUNT(*) FILTER (WHERE created_at >= ?1), COUNT(*), "
                               "COUNT(*) FILTER (WHERE stage IN {}) FROM items "
                               "WHERE rowid > ?2 AND rowid <= ?3 AND born_stage = 'inbox'",
                               TASK_COLUMNS_SQL),
                   {week_start, rows.after, rows.upto},
                   [](const Row& r) { return IdeaStats{r.integer(0), r.integer(1), r.integer(2)}; });
}

int64_t last_item_rowid(const Conn& conn) { return query_int(conn, "SELECT COALESCE(MAX(rowid), 0) FROM items"); }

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

ChangeCount change_count(const Conn& conn) {
  return ChangeCount{sqlite3_total_changes64(conn.raw()), pragma_int(conn, std::nullopt, "data_version")};
}

}  // namespace qv::repo
