// Topics (tags) and their links to items: the flat list, the topic tree, the lookups the domain
// makes before it links or orders, and the topic and link writes.
#include <algorithm>

#include "notebook/repo.h"
#include "base/util/ulid.h"

namespace qv::repo {
namespace {

// Columns are read by number, so a query passed to this reader must select id, title, color,
// position, kind in exactly that order. The last three may be NULL and stay empty optionals.
TopicRow read_topic_row(const Row& r) {
  return TopicRow{r.text(0), r.text(1), r.text_or_null(2), r.text_or_null(3), r.text_or_null(4)};
}

}  // namespace

// "position IS NULL" is 0 for a placed topic and 1 for an unplaced one, so unplaced topics come
// last, by updated_at. The id settles remaining ties, which keeps the order the same between
// calls.
std::vector<TopicRow> list_topics(const Conn& conn) {
  return query_rows(conn,
                    "SELECT id, title, color, position, kind FROM topics "
                    "ORDER BY position IS NULL, position, updated_at, id",
                    {}, read_topic_row);
}

// With ordered set, every topic is returned in list_topics order, even one without notes.
// Otherwise topics without notes are dropped and the rest are sorted by their newest note.
std::vector<TopicNode> topic_tree(const Conn& conn, bool ordered) {
  std::vector<TopicRow> topics =
      query_rows(conn,
                 ordered ? "SELECT id, title, color, position, kind FROM topics "
                           "ORDER BY position IS NULL, position, updated_at, id"
                         : "SELECT id, title, color, position, kind FROM topics",
                 {}, read_topic_row);

  // Only live ideas of 'filed' count: tasks and trashed ideas linked to a topic are not listed.
  std::unordered_map<std::string, std::vector<InboxNote>> notes_by_topic;
  // The sort runs across all topics, and appending rows as they arrive leaves each topic's own
  // list newest first. An item linked to two topics gives two rows and so appears under both.
  Stmt stmt(conn, "SELECT it.topic_id, i.id, i.content, i.created_at FROM item_topic it "
                  "JOIN items i ON i.id = it.item_id WHERE i.stage = 'filed' AND i.archived_at IS NULL "
                  "ORDER BY i.created_at DESC");
  stmt.bind({});
  while (stmt.step()) {
    Row r = stmt.row();
    notes_by_topic[r.text(0)].push_back(InboxNote{r.text(1), r.text(2), r.text(3)});
  }

  std::vector<TopicNode> nodes;
  nodes.reserve(topics.size());
  for (TopicRow& topic : topics) {
    auto it = notes_by_topic.find(topic.id);
    // Besides hiding empty topics, this skip guarantees that front() in the sort below always has
    // a note to read.
    if (!ordered && it == notes_by_topic.end()) continue;
    std::vector<InboxNote> notes = it == notes_by_topic.end() ? std::vector<InboxNote>{} : std::move(it->second);
    nodes.push_back(TopicNode{std::move(topic), std::move(notes)});
  }
  if (!ordered) {
    // Each list is newest first, so its first idea is the topic's newest.
    std::stable_sort(nodes.begin(), nodes.end(), [](const TopicNode& a, const TopicNode& b) {
      return a.notes.front().created_at > b.notes.front().created_at;
    });
  }
  return nodes;
}

bool topic_exists(const Conn& conn, std::string_view topic_id) {
  return query_exists(conn, "SELECT 1 FROM topics WHERE id = ?1", {topic_id});
}

bool item_has_topic(const Conn& conn, std::string_view item_id, std::string_view topic_id) {
  return query_exists(conn, "SELECT 1 FROM item_topic WHERE item_id = ?1 AND topic_id = ?2", {item_id, topic_id});
}

bool item_has_any_topic(const Conn& conn, std::string_view item_id) {
  return query_exists(conn, "SELECT 1 FROM item_topic WHERE item_id = ?1 LIMIT 1", {item_id});
}

std::optional<std::string> select_topic_id_by_title(const Conn& conn, std::string_view title) {
  return query_row_opt(conn, "SELECT id FROM topics WHERE title = ?1", {title}, first_text);
}

std::vector<std::string> list_topic_item_ids(const Conn& conn, std::string_view topic_id) {
  return query_rows(conn, "SELECT item_id FROM item_topic WHERE topic_id = ?1 ORDER BY item_id", {topic_id},
                    first_text);
}

// The outer optional says whether the topic exists, the inner one whether its position is set.
// Both cases collapse to nullopt, so a caller that must tell them apart needs topic_exists.
std::optional<std::string> select_topic_position(const Conn& conn, std::string_view topic_id) {
  std::optional<std::optional<std::string>> row = query_row_opt(
      conn, "SELECT position FROM topics WHERE id = ?1", {topic_id}, [](const Row& r) { return r.text_or_null(0); });
  return row ? *row : std::nullopt;
}

// NULL positions are filtered out, so nullopt means that no topic has been placed yet.
std::optional<std::string> select_last_topic_position(const Conn& conn) {
  std::optional<std::optional<std::string>> row =
      query_row_opt(conn, "SELECT position FROM topics WHERE position IS NOT NULL ORDER BY position DESC LIMIT 1", {},
                    [](const Row& r) { return r.text_or_null(0); });
  return row ? *row : std::nullopt;
}

// ---- writes ----

std::string insert_topic(const Conn& conn, std::string_view title) {
  std::string id = ulid::mint();
  // ?3 is bound once and used twice, so both times start out identical. Color, position and kind
  // are left to the table's defaults.
  exec(conn, "INSERT INTO topics (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
       {id, title, now_rfc3339()});
  return id;
}

int64_t rename_topic(const Conn& conn, std::string_view topic_id, std::string_view title) {
  return exec(conn, "UPDATE topics SET title = ?2, updated_at = ?3 WHERE id = ?1", {topic_id, title, now_rfc3339()});
}

// The new time also counts as a sort key: among unplaced topics, the one just touched moves behind
// those with older times.
int64_t touch_topic(const Conn& conn, std::string_view topic_id) {
  return exec(conn, "UPDATE topics SET updated_at = ?2 WHERE id = ?1", {topic_id, now_rfc3339()});
}

int64_t insert_item_topic(const Conn& conn, std::string_view item_id, std::string_view topic_id) {
  return exec(conn, "INSERT INTO item_topic (item_id, topic_id) VALUES (?1, ?2)", {item_id, topic_id});
}

// If the source holds items a and b and the target holds b, only a is copied, then both source
// links are deleted and the target ends with a and b. No transaction is opened here, so a caller
// needing both steps or neither must hold one.
int64_t move_topic_links(const Conn& conn, std::string_view source_topic_id, std::string_view target_topic_id) {
  // A topic moved onto itself keeps its links (the copy would add nothing and the delete take all).
  if (source_topic_id == target_topic_id) return 0;
  exec(conn,
       "INSERT INTO item_topic (item_id, topic_id) SELECT item_id, ?2 FROM item_topic WHERE topic_id = ?1 "
       "AND NOT EXISTS ( SELECT 1 FROM item_topic x WHERE x.item_id = item_topic.item_id AND x.topic_id = ?2 )",
       {source_topic_id, target_topic_id});
  // This must follow the copy, which reads the source's links. The result comes from this delete,
  // so links the target already had are not told apart.
  return exec(conn, "DELETE FROM item_topic WHERE topic_id = ?1", {source_topic_id});
}

}  // namespace qv::repo
