// The notebook's ideas and topics: every operation an idea goes through (capture, edit, filing
// under topics, the trash, deletion, the crossings to and from the task board) and every operation
// on the topics themselves (create, rename, delete, merge, manual order, colour, kind).
//
// Calling convention: each operation is one synchronous call on the space's one connection and its
// clock. REQUIRES of every operation except set_topic_position: no open transaction on conn, the
// space's "db" and then "clock" locks held by the caller for the whole call. Nothing here starts a
// thread or wakes the sync side: the op log insert does that through the update hook.
//
// The write frame every operation shares:
//   1. checks that need no database run first and touch nothing when they fail;
//   2. one write transaction holds every row change together with the operations recorded for it;
//   3. any failure after BEGIN rolls the whole transaction back, so a refused call leaves neither a
//      row change nor an operation behind;
//   4. COMMIT; a failed COMMIT is rolled back and its text thrown.
// A refusal is a qv::Error with the user's text; a SQLite failure (the schema's trigger and
// constraint refusals included) reaches the caller as a qv::Error carrying SQLite's own message.
//
// Idea stages. An idea lives in 'inbox' (not filed) or 'filed' (filed under a topic):
//   capture                  -> 'inbox'
//   file under a topic       'inbox' -> 'filed'; 'filed' stays 'filed'
//   remove a topic           'filed' with no topic left -> 'inbox'; otherwise unchanged
//   promote                  'inbox'/'filed' -> top of 'todo' (a task)
//   revert (only from todo)  -> 'filed' when the item still has a topic, else 'inbox'
// Deleting or merging topics never changes a stage: an idea whose only topic was deleted stays
// 'filed' without a topic.
//
// Topic titles are trimmed of Unicode white space (U+3000 included) and unique by exact byte
// comparison; the schema has no such constraint, these operations keep it. Idea content is stored
// exactly as typed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/fwd.h"
#include "base/sql.h"
#include "notebook/write_frame.h"

namespace qv::notes {

// ---- the write frame ---------------------------------------------------------------------------

// The text of a missing idea.
const std::string& err_note_not_found();

// The shared write frame of every notebook write (write_frame.h).
using qv::in_write_transaction;

// ---- ideas -------------------------------------------------------------------------------------

// A new idea in 'inbox' holding content exactly as given (empty content included). Returns its id.
// Records: item create.
std::string capture_note(const Conn& conn, clock::Clock& clock, std::string_view content);

// Replaces the content of any item outside the trash (the storage keeps the old text as a
// revision). Refuses content that is blank once trimmed and content equal byte for byte to the
// current one; content is compared and stored untrimmed. Records: set_field content.
void edit_note(const Conn& conn, clock::Clock& clock, std::string_view id, std::string_view content);

// Files a live idea under an existing topic (topic_id) or under a title (new_title, trimmed; an
// existing topic with exactly that title is taken, otherwise a new topic is made at the end of the
// topic order). Exactly one of the two must be given. Returns the topic's id.
// Records: set_field stage (for an 'inbox' idea); topic create and set_field position (new topic);
// link_add.
std::string file_note_to_topic(const Conn& conn, clock::Clock& clock, std::string_view id,
                               std::optional<std::string_view> topic_id, std::optional<std::string_view> new_title);

// Unlinks a live idea from a topic; a link that does not exist is a success that records nothing.
// Records: link_remove; set_field stage when the last topic of a 'filed' idea went.
void remove_note_topic(const Conn& conn, clock::Clock& clock, std::string_view id, std::string_view topic_id);

// Into the trash and back; the stage and topics stay. Records: set_field archived_at.
void archive_note(const Conn& conn, clock::Clock& clock, std::string_view id);
void restore_note(const Conn& conn, clock::Clock& clock, std::string_view id);

// Deletes a trashed idea for good (links, revisions, pictures and comments by cascade).
// Records: item tombstone.
void purge_note(const Conn& conn, clock::Clock& clock, std::string_view id);

// Empties the idea trash; returns the number of ideas deleted. Records one item tombstone per idea,
// the most recently trashed first.
int64_t purge_archived(const Conn& conn, clock::Clock& clock);

// Deletes a live 'inbox' idea outright, without the trash. Records: item tombstone.
void delete_inbox_note(const Conn& conn, clock::Clock& clock, std::string_view id);

// Turns a live idea into a task at the top of 'todo', with the trimmed title as its content.
// Returns the item id. Records: set_field content (only when the title differs from the content),
// set_field stage, set_field position.
std::string promote_note_to_task(const Conn& conn, clock::Clock& clock, std::string_view id, std::string_view title);

// Turns a live task in 'todo' back into an idea ('filed' with topics, else 'inbox'); its key, due
// day and priority are cleared. Records: set_field stage, position, due_on, priority.
void revert_task_to_inbox(const Conn& conn, clock::Clock& clock, std::string_view id);

// ---- topics ------------------------------------------------------------------------------------

// A new topic under the trimmed title, at the end of the topic order. Returns its id.
// Records: topic create, set_field position.
std::string create_topic(const Conn& conn, clock::Clock& clock, std::string_view title);

// Renames (the topic's own current title is allowed). Records: set_field title, set_field updated_at.
void update_topic(const Conn& conn, clock::Clock& clock, std::string_view id, std::string_view title);

// Deletes a topic; its links go by cascade (no link operations), item stages stay.
// Records: topic tombstone.
void delete_topic(const Conn& conn, clock::Clock& clock, std::string_view id);

// Folds the sources into the target: every item of a source ends up linked to the target, the
// sources are deleted, and the target is renamed to the trimmed new_title when one is given (a
// merged source's title is free by then). Returns the target id. Records per source: for each of
// its items link_remove (item, source) and, for an item new to the target, link_add (item,
// target); topic tombstone. Then set_field title (with a title) and set_field updated_at.
std::string merge_topics(const Conn& conn, clock::Clock& clock, const std::vector<std::string>& source_ids,
                         std::string_view target_id, std::optional<std::string_view> new_title);

// Moves a topic between two neighbours (absent: no bound on that side); only its key changes.
// Records: set_field position.
void reorder_topic(const Conn& conn, clock::Clock& clock, std::string_view id, std::optional<std::string_view> prev_id,
                   std::optional<std::string_view> next_id);

// Colour: exactly "#" and six hex digits of either case, stored as passed; absent clears.
// Records: set_field color.
void set_topic_color(const Conn& conn, clock::Clock& clock, std::string_view id, std::optional<std::string_view> color);

// Kind: trimmed; blank or absent clears; otherwise the canonical kind every device accepts.
// Records: set_field kind.
void set_topic_kind(const Conn& conn, clock::Clock& clock, std::string_view id, std::optional<std::string_view> kind);

// Makes a topic under an already checked title at the end of the topic order; returns its id.
// REQUIRES: inside the caller's write transaction; the caller has settled that no topic holds the
// title. Records: topic create, set_field position.
std::string insert_keyed_topic(const Conn& conn, clock::Clock& clock, std::string_view title);

// Gives the topic the key after every key now stored. REQUIRES: inside the caller's write
// transaction (used by every writer that makes a topic). Records: set_field position.
void set_topic_position(const Conn& conn, clock::Clock& clock, std::string_view id);

// Start-up backfill: every topic without a key gets one after all keyed topics, in (updated_at, id)
// order, in one transaction, with a set_field position each so that other devices take the keys
// over. Opens no transaction when every topic has a key. Idempotent.
void heal_legacy_topic_positions(const Conn& conn, clock::Clock& clock);

}  // namespace qv::notes
