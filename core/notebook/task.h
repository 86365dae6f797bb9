// The write operations on tasks: creating, moving between board columns, priority, due date, title,
// topics, trash, purge, the achievement archive, and dragging a card within or across columns.
//
// A task is an items row whose stage names a board column of kind 'task'. Each operation takes the
// space's connection and clock (db lock, then clock lock, held by the caller for the whole call),
// runs one transaction that changes the rows and records the matching operations, and throws
// qv::Error with the user's text on any refusal or failure; nothing of a failed call remains, op log
// included. Checks that need no database run before the transaction.
//
// The moves into a column (update_task_status, reorder, reorder_task_visible) take the column gate
// state the caller collected under the same locks; a move into a custom column asks
// sync::transport::board_columns_gate inside the transaction, a move into a built-in column never
// does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fwd.h"

namespace qv {
namespace sync::transport {
struct ColumnGateState;
}
}  // namespace qv

namespace qv::task {

using sync::transport::ColumnGateState;

// ---- one task ----

// A live task at the top of 'todo'; returns its id. A topic given is linked in the same transaction.
std::string create_task(const Conn& conn, clock::Clock& clock, std::string_view title,
                        std::optional<std::string_view> due_on, std::optional<int64_t> priority,
                        std::optional<std::string_view> topic_id);
// To the bottom of another live task column; entering 'done' stamps done_at.
void update_task_status(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view to,
                        const ColumnGateState& gate);
void set_task_priority(const Conn& conn, clock::Clock& clock, std::string_view task_id,
                       std::optional<int64_t> priority);
void set_task_due(const Conn& conn, clock::Clock& clock, std::string_view task_id,
                  std::optional<std::string_view> due_on);
void rename_task(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view title);
// Linking an existing link and unlinking a missing one succeed and record nothing.
void add_task_topic(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view topic_id);
// Links the topic with exactly the trimmed title, made at the end of the topic order when none has
// it; returns the topic's id.
std::string add_task_topic_by_title(const Conn& conn, clock::Clock& clock, std::string_view task_id,
                                    std::string_view title);
void remove_task_topic(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view topic_id);

// ---- trash and archive ----

void archive_task(const Conn& conn, clock::Clock& clock, std::string_view task_id);
// Back to the bottom of its own column, even one deleted meanwhile.
void restore_task(const Conn& conn, clock::Clock& clock, std::string_view task_id);
void purge_task(const Conn& conn, clock::Clock& clock, std::string_view task_id);
// Empties the task trash; returns the number of tasks deleted.
int64_t purge_archived_tasks(const Conn& conn, clock::Clock& clock);
void seal_task(const Conn& conn, clock::Clock& clock, std::string_view task_id);
// Seals every live task of 'done'; returns their number.
int64_t seal_done_tasks(const Conn& conn, clock::Clock& clock);
// Back to the bottom of 'done', keeping done_at.
void unseal_task(const Conn& conn, clock::Clock& clock, std::string_view task_id);

// ---- ordering ----
//
// A drag names the card, the column the page believes it is in (from), the target column (to), the
// page's list of the target column before the drop (base) and the same list after it (after). A
// drag whose base no longer matches the database, or that changes the order of any other card, is
// refused; otherwise only the dragged card gets a new key between its new neighbours (no other card
// is rewritten). A drag to the place the card already has records nothing.

// The page shows every card of the target column.
void reorder(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view from,
             std::string_view to, const std::vector<std::string>& base_target_ids,
             const std::vector<std::string>& ordered_ids, const ColumnGateState& gate);
// A filter hides some cards: base and after list only the visible ones, and hidden cards keep their
// places.
void reorder_task_visible(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view from,
                          std::string_view to, const std::vector<std::string>& base_visible_ids,
                          const std::vector<std::string>& visible_after, const ColumnGateState& gate);

// Steps of the drags, inside the caller's transaction.
// The target is a live task column; a custom one also passes the gate.
void check_target_column(const Conn& conn, std::string_view column_id, const ColumnGateState& gate);
// The key of a live task; none when the task has no key (a merge of two devices' edits can leave
// one without), which sorts before every keyed card. Not a live task: the "看板已变化" Error.
std::optional<std::string> visible_position(const Conn& conn, std::string_view task_id);
// A new key for task_id between the current keys of its neighbours in ids.
// REQUIRES: task_id is in ids.
std::string key_between_neighbours(const Conn& conn, std::string_view task_id, const std::vector<std::string>& ids);

}  // namespace qv::task
