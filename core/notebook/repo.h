// The repository: the SQL of the notebook's items, topics, links, revisions and picture rows.
//
// Every function runs on the space's one open connection, which the caller holds exclusively under
// the space's "db" lock. The repository never begins, commits or rolls back a transaction and never
// records an operation: the domain operation around it opens the transaction, calls one or more
// writes, records its operation in the op log and commits. Every statement is prepared for its
// call; nothing is cached.
//
// Failures: a storage failure is the SqlError of the SQLite layer (the schema's constraint and
// trigger refusals included, with their own texts); a write whose guard does not hold changes
// nothing and returns 0; a missing row is an absent answer, never an error. Texts meant for the
// user are qv::Error.
//
// Column sets and item states, as the writes and lists use them:
//   idea columns   board_column rows of kind 'idea' ('inbox', 'filed')
//   task columns   board_column rows of kind 'task' ('todo', 'doing', 'confirming', 'done', custom)
//   live idea      stage in the idea columns, archived_at NULL
//   trashed idea   stage in the idea columns, archived_at set, sealed_at NULL
//   live task      stage in the task columns, archived_at NULL, sealed_at NULL
//   trashed task   stage in the task columns, archived_at set, sealed_at NULL
//   sealed task    sealed_at set (only a live task in 'done' can become one)
//   live card      a row with the column's stage, archived_at NULL and sealed_at NULL
//
// Timestamps are compared as text. Rows this program writes carry the fixed 24-character
// millisecond form (repo_time.h); older rows and rows from other devices may carry a trimmed
// fraction, so nothing here assumes a width.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/repo_time.h"
#include "base/sql.h"

namespace qv::repo {

// The two column sets as SQL subqueries, written into statement texts after "stage IN".
inline constexpr std::string_view IDEA_COLUMNS_SQL = "(SELECT id FROM board_column WHERE kind = 'idea')";
inline constexpr std::string_view TASK_COLUMNS_SQL = "(SELECT id FROM board_column WHERE kind = 'task')";

// A piece of SQL text that belongs to the program. Only a constant expression (a string literal)
// converts to it, so no outside input can reach a statement through the list engines.
class SqlFragment {
 public:
  consteval SqlFragment(const char* text) : text_(text) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// ---- records ----------------------------------------------------------------------------------

struct TopicChip {
  std::string id, title;
  std::optional<std::string> color;
};

struct IdeaRow {
  std::string id, content, created_at, stage;
  std::optional<std::string> born_device;
  std::vector<TopicChip> topics;  // in topic order
  // The tiebreak of equal times in the idea list, and with created_at the key a page starts after:
  // set by the list engine of live ideas; an answer writes it only when set.
  std::optional<int64_t> rowid;
};

// Where a page of the idea list starts: after the row of this time and rowid.
struct ListKey {
  std::string created_at;
  int64_t rowid = 0;
};

struct TaskRow {
  std::string id;
  std::string content;  // the title
  std::string stage;    // the column
  std::optional<std::string> due_on;
  std::optional<int64_t> priority;
  std::optional<std::string> sealed_at, done_at, born_device;
  std::string created_at;
  std::vector<TopicChip> topics;  // in topic order
};

struct InboxNote {
  std::string id, content, created_at;
};

struct IdeaStats {
  int64_t captured_week = 0, born_inbox = 0, converted = 0;
  IdeaStats& operator+=(const IdeaStats& other) {
    captured_week += other.captured_week;
    born_inbox += other.born_inbox;
    converted += other.converted;
    return *this;
  }
  friend bool operator==(const IdeaStats&, const IdeaStats&) = default;
};

// The items whose rowid lies in (after, upto]: a long count read in steps.
struct RowidSpan {
  int64_t after = std::numeric_limits<int64_t>::min(), upto = std::numeric_limits<int64_t>::max();
};

struct NoteRevision {
  std::string content, archived_at;
};

struct ItemImage {
  std::string id;
  int64_t seq = 0;
  std::string mime;
};

struct ImageData {
  Bytes data;
  std::string mime;
};

struct StageArchived {
  std::string stage;
  std::optional<std::string> archived_at;
};

// Where an item lives; the caller turns it into the view that opens the item.
struct ItemLocation {
  std::string stage;
  bool archived = false;
  bool sealed = false;
};

// One row of the search's hit query.
struct SearchRow {
  std::string id, content, created_at, stage;
  std::optional<std::string> archived_at, sealed_at;
};

// One search result: status is "sealed", "archived", "inbox", "processed" or "task".
struct SearchHit {
  std::string id, content, created_at, status;
  std::vector<std::string> topics;  // titles, in topic order
};

struct TopicRow {
  std::string id, title;
  std::optional<std::string> color, position, kind;
};

// A topic with the live filed ideas linked to it, newest first.
struct TopicNode : TopicRow {
  std::vector<InboxNote> notes;
};

// ---- item lists and lookups -------------------------------------------------------------------
//
// Topic order, wherever topics are listed: keyed topics by key (byte order), then the unkeyed ones
// by updated_at and id.

// The two list engines. filter and order are written into the statement; a "{}" in the filter
// stands for the engine's column set (the idea columns for notes, the task columns for tasks).
// Three queries whatever the number of rows: the items, the topics in topic order and one pass
// over the links, whose chips are grouped by item in memory; the cost grows with the rows and
// links alone.
std::vector<IdeaRow> query_notes(const Conn& conn, SqlFragment filter, SqlFragment order);
std::vector<TaskRow> query_tasks(const Conn& conn, SqlFragment filter, SqlFragment order);

// Live ideas, newest first: by created_at, equal times by rowid, both descending. A limit keeps the
// first rows of that order, no more than it (the first screen of a view); `after` starts the rows
// after that key (the next page of a long list: its last row's key). Pages read one after another
// are the whole list, and a row saved or removed between them neither repeats nor shifts another;
// every page is a range of the (stage, created_at) index, so the last costs what the first does.
std::vector<IdeaRow> list_ideas(const Conn& conn, std::optional<size_t> limit = std::nullopt,
                                const std::optional<ListKey>& after = std::nullopt);
std::vector<IdeaRow> list_processed(const Conn& conn);  // live ideas in 'filed', newest first
std::vector<IdeaRow> list_archived_notes(const Conn& conn);  // trashed ideas, last trashed first
std::vector<TaskRow> list_tasks(const Conn& conn);           // the board: live tasks by key, then id
std::vector<TaskRow> list_archived_tasks(const Conn& conn);  // trashed tasks, last trashed first
std::vector<TaskRow> list_sealed_tasks(const Conn& conn);    // sealed tasks, last finished first

std::vector<InboxNote> list_inbox(const Conn& conn);  // live ideas in 'inbox', oldest first
// Over every row ever captured into 'inbox' (born_stage), whatever its state now; with a span, over
// the rows in it only (the spans of a partition add up to the whole).
IdeaStats idea_stats(const Conn& conn, std::string_view week_start, RowidSpan rows = {});
int64_t last_item_rowid(const Conn& conn);  // 0 when there is no item
std::vector<std::string> list_column_item_ids(const Conn& conn, std::string_view column_id);  // by key, id
std::vector<NoteRevision> list_note_history(const Conn& conn, std::string_view item_id);      // newest first
std::vector<ItemImage> list_item_images(const Conn& conn, std::string_view item_id);          // by seq

std::optional<std::string> select_item_stage(const Conn& conn, std::string_view item_id);
std::optional<StageArchived> select_item_stage_archived(const Conn& conn, std::string_view item_id);
std::optional<std::string> select_item_content(const Conn& conn, std::string_view item_id);
// The stage of a live task; none for a missing, trashed or sealed row and for an idea.
std::optional<std::string> select_live_item_stage(const Conn& conn, std::string_view item_id);
// The key of a live task. A NULL key is the SqlError WrongColumnType.
std::optional<std::string> select_live_task_position(const Conn& conn, std::string_view item_id);
std::optional<ItemLocation> locate_item(const Conn& conn, std::string_view item_id);
std::optional<ImageData> select_image(const Conn& conn, std::string_view image_id);
std::optional<std::string> select_image_item_id(const Conn& conn, std::string_view image_id);

// What moves whenever a list of the space may have changed: the rows written through this
// connection since it was opened (changes made by triggers included, rolled-back ones too) and
// SQLite's data version of the file, which moves when another connection commits to it. Equal
// counts on one connection mean that no table has changed in between.
struct ChangeCount {
  int64_t writes = 0, data_version = 0;
  friend bool operator==(const ChangeCount&, const ChangeCount&) = default;
};
ChangeCount change_count(const Conn& conn);

// ---- search -----------------------------------------------------------------------------------

// Substring search over the current text and every earlier version of every item (ideas and tasks,
// live, trashed or sealed), newest first. The query is used as given; "%", "_" and "\" in it match
// only themselves; SQLite's LIKE folds ASCII letters only. An empty query matches every item (the
// command refuses one before calling).
std::vector<SearchHit> search_notes(const Conn& conn, std::string_view query);

// One page of the same search: the number of every matching item, and at most `limit` hits after
// the first `offset` of them, in the same order with equal times newest row first (so that the
// pages of an unchanged space never repeat or skip a hit). The hits of the page alone are read
// in full and given their topics.
struct SearchPage {
  int64_t total = 0;
  std::vector<SearchHit> hits;
  uint64_t mark = 0;  // the list's mark when a SearchCache answered (search_cache.h); 0 otherwise
};
SearchPage search_notes_page(const Conn& conn, std::string_view query, size_t offset, std::optional<size_t> limit);

// The last step of the search: one hit per row, in row order; each item's titles are moved out of
// topics_by_item (an item without an entry gets an empty list). Cannot fail.
std::vector<SearchHit> collect_search_hits(std::vector<SearchRow> rows,
                                           std::unordered_map<std::string, std::vector<std::string>>& topics_by_item);

// ---- topics -----------------------------------------------------------------------------------

std::vector<TopicRow> list_topics(const Conn& conn);  // in topic order
// ordered: every topic in topic order. Not ordered: only topics holding a live filed idea, the
// topic with the newest idea first (equal newest ideas keep the table's scan order).
std::vector<TopicNode> topic_tree(const Conn& conn, bool ordered);

bool topic_exists(const Conn& conn, std::string_view topic_id);
bool item_has_topic(const Conn& conn, std::string_view item_id, std::string_view topic_id);
bool item_has_any_topic(const Conn& conn, std::string_view item_id);
// A topic with exactly this title (byte comparison); with several, the first row SQLite yields.
std::optional<std::string> select_topic_id_by_title(const Conn& conn, std::string_view title);
std::vector<std::string> list_topic_item_ids(const Conn& conn, std::string_view topic_id);  // ascending
// The topic's key; none for a missing topic and for one without a key.
std::optional<std::string> select_topic_position(const Conn& conn, std::string_view topic_id);
// The greatest key among the topics; none when no topic has one.
std::optional<std::string> select_last_topic_position(const Conn& conn);

// ---- topic and link writes (REQUIRES: inside the caller's transaction) --------------------------

// A new topic with a fresh id; color, position and kind stay NULL. Returns the id.
std::string insert_topic(const Conn& conn, std::string_view title);
int64_t rename_topic(const Conn& conn, std::string_view topic_id, std::string_view title);
int64_t touch_topic(const Conn& conn, std::string_view topic_id);
// An existing pair fails with the primary-key error, a missing item or topic with the foreign key.
int64_t insert_item_topic(const Conn& conn, std::string_view item_id, std::string_view topic_id);
// Moves every link of source to target (items already on target keep one link); returns the
// number of links removed from source. A topic moved onto itself keeps its links and gives 0.
int64_t move_topic_links(const Conn& conn, std::string_view source_topic_id, std::string_view target_topic_id);

// ---- item writes (REQUIRES: inside the caller's transaction) ------------------------------------
//
// Each returns the rows changed: 0 when the guard does not hold. All instants one statement writes
// are the same.

// A new key below the last live card of the column, leaving out item_id (the key of an empty
// column when there is none). Cards without a key do not count. A stored neighbour key that is not
// a valid key is the Error "列内排序键损坏(stage={}):{}".
std::string select_last_position_excluding(const Conn& conn, std::string_view column_id, std::string_view item_id);
// The same above the first live card.
std::string select_first_position_excluding(const Conn& conn, std::string_view column_id, std::string_view item_id);

// A live idea in 'inbox'; returns the new id.
std::string capture_note(const Conn& conn, std::string_view content);
// A live task below the last card of 'todo'; returns the new id.
std::string create_task(const Conn& conn, std::string_view title, std::optional<std::string_view> due_on,
                        std::optional<int64_t> priority);
// The copy of an item moved in from another space, into a built-in column: above the first card of
// a task column, without a key in an idea column. Every failure is an Error with its text.
int64_t insert_moved_item(const Conn& conn, std::string_view id, std::string_view content, std::string_view column_id,
                          std::string_view created_at, std::optional<std::string_view> due_on,
                          std::optional<int64_t> priority);
int64_t insert_image_row(const Conn& conn, std::string_view id, std::string_view item_id, int64_t seq,
                         std::span<const uint8_t> data, std::string_view mime);

int64_t file_note(const Conn& conn, std::string_view item_id);                // 'inbox' -> 'filed', live
int64_t unfile_note(const Conn& conn, std::string_view item_id);              // 'filed' -> 'inbox', live
int64_t update_content(const Conn& conn, std::string_view item_id, std::string_view content);  // no guard
int64_t archive_note(const Conn& conn, std::string_view item_id);             // live idea -> trash
int64_t restore_note(const Conn& conn, std::string_view item_id);             // trashed idea -> live
int64_t promote_note_to_task(const Conn& conn, std::string_view item_id);     // live idea -> top of 'todo'
// A live task in 'todo' back to the given idea column; its key, due day and priority cleared.
int64_t revert_task_to_note(const Conn& conn, std::string_view item_id, std::string_view idea_column_id);
int64_t rename_task(const Conn& conn, std::string_view item_id, std::string_view title);  // live task
int64_t set_task_due(const Conn& conn, std::string_view item_id, std::optional<std::string_view> due_on);
int64_t set_task_priority(const Conn& conn, std::string_view item_id, std::optional<int64_t> priority);
// The key only (updated_at unchanged), of a live card of column_id.
int64_t set_task_position(const Conn& conn, std::string_view item_id, std::string_view column_id,
                          std::string_view position);
// A live card of expected_column to the bottom of target_column; done_at is stamped when the task
// enters 'done' from another column and is never cleared.
int64_t move_task(const Conn& conn, std::string_view item_id, std::string_view expected_column,
                  std::string_view target_column);
int64_t archive_task(const Conn& conn, std::string_view item_id);  // live task -> trash
// A trashed task of column_id back to the bottom of that column.
int64_t restore_task(const Conn& conn, std::string_view item_id, std::string_view column_id);
int64_t seal_task(const Conn& conn, std::string_view item_id);    // live card of 'done' -> sealed
int64_t unseal_task(const Conn& conn, std::string_view item_id);  // sealed -> bottom of 'done'
// Seals every live card of 'done' with one instant; returns their number.
int64_t seal_done_tasks(const Conn& conn);

}  // namespace qv::repo
