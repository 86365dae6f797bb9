/*
 * Every body here reaches its space through one guard call, runs one notebook operation inside the
 * lambda it passes, and returns that lambda's result where there is one. Two local helpers cover
 * the repeated shapes: task_write for operations that need only a task id, move_write for board
 * moves that also need the column gate. The lambdas capture the arguments by reference, so they
 * must finish before the guard call returns and can't be kept for later.
 */
#include "commands/task_commands.h"

#include <string_view>

#include "base/error.h"
#include "commands/board_gate.h"
#include "commands/guard.h"
#include "notebook/task.h"

namespace qv::commands {

namespace {

// The write form with one plain task operation on the task id.
template <void (*Op)(const Conn&, clock::Clock&, std::string_view)>
void task_write(app::AppSpaces& spaces, const std::string& space_id, const std::string& id) {
  // Op is fixed at compile time and must have exactly this shape; an operation with a result or
  // further arguments needs its own lambda. The id passes as a view of the caller's string, which
  // outlives the call.
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) { Op(conn, clock, id); });
}

// The write form of a board move: the gate state is read after the restart check, under both locks.
template <class Op>
void move_write(app::AppSpaces& spaces, const std::string& space_id, Op&& op) {
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) {
    // Must stay inside the lambda: read before write_space, the gate could go stale while the call
    // waits for the locks, and the move would be judged by an old state.
    const sync::transport::ColumnGateState gate = board::gate::column_gate_state(*spaces.sup, space_id);
    op(conn, clock, gate);
  });
}

}  // namespace

void add_task_topic(const std::string& space_id, const std::string& id, const std::string& topic_id,
                    app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id,
              [&](Conn& conn, clock::Clock& clock) { task::add_task_topic(conn, clock, id, topic_id); });
}

std::string add_task_topic_by_title(const std::string& space_id, const std::string& id, const std::string& title,
                                    app::AppSpaces& spaces) {
  return write_space(*spaces.sup, space_id,
                     [&](Conn& conn, clock::Clock& clock) { return task::add_task_topic_by_title(conn, clock, id, title); });
}

void remove_task_topic(const std::string& space_id, const std::string& id, const std::string& topic_id,
                       app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id,
              [&](Conn& conn, clock::Clock& clock) { task::remove_task_topic(conn, clock, id, topic_id); });
}

std::string create_task(const std::string& space_id, const std::string& title, const std::optional<std::string>& due_on,
                        std::optional<int64_t> priority, const std::optional<std::string>& topic_id,
                        app::AppSpaces& spaces, app::ForegroundSpace& fg) {
  // Must come before write_space, not inside its lambda: there the foreground mutex would be taken
  // with the space's locks already held.
  check_foreground(fg, space_id);
  return write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) {
    // No range check on priority here: absent, -1 or 99 all reach the operation as sent.
    return task::create_task(conn, clock, title, optional_view(due_on), priority, optional_view(topic_id));
  });
}

std::vector<repo::TaskRow> list_tasks(const std::string& space_id, app::AppSpaces& spaces) {
  // The read form hands its lambda no clock, and the task operations used in this file all take
  // one, so a list body has no means to call them.
  return read_space(*spaces.sup, space_id, [](const Conn& conn) { return repo::list_tasks(conn); });
}

std::vector<repo::TaskRow> list_archived_tasks(const std::string& space_id, app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [](const Conn& conn) { return repo::list_archived_tasks(conn); });
}

std::vector<repo::TaskRow> list_sealed_tasks(const std::string& space_id, app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [](const Conn& conn) { return repo::list_sealed_tasks(conn); });
}

void rename_task(const std::string& space_id, const std::string& id, const std::string& title, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) { task::rename_task(conn, clock, id, title); });
}

void set_task_due(const std::string& space_id, const std::string& id, const std::optional<std::string>& due_on,
                  app::AppSpaces& spaces) {
  // An absent due_on doesn't skip the write; it takes the same guarded path and is handed to the
  // operation as absent.
  write_space(*spaces.sup, space_id,
              [&](Conn& conn, clock::Clock& clock) { task::set_task_due(conn, clock, id, optional_view(due_on)); });
}

void set_task_priority(const std::string& space_id, const std::string& id, std::optional<int64_t> priority,
                       app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id,
              [&](Conn& conn, clock::Clock& clock) { task::set_task_priority(conn, clock, id, priority); });
}

void archive_task(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  // The task:: prefix is needed: unqualified, archive_task would name this command itself, whose
  // signature doesn't fit Op. The same holds for the four commands below.
  task_write<task::archive_task>(spaces, space_id, id);
}
void restore_task(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  task_write<task::restore_task>(spaces, space_id, id);
}
void purge_task(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  task_write<task::purge_task>(spaces, space_id, id);
}
void seal_task(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  task_write<task::seal_task>(spaces, space_id, id);
}
void unseal_task(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  task_write<task::unseal_task>(spaces, space_id, id);
}

uint64_t purge_archived_tasks(const std::string& space_id, app::AppSpaces& spaces) {
  // The cast relies on a result that is never negative: -1 would reach the caller as
  // 18446744073709551615.
  return static_cast<uint64_t>(write_space(
      *spaces.sup, space_id, [](Conn& conn, clock::Clock& clock) { return task::purge_archived_tasks(conn, clock); }));
}

uint64_t seal_done_tasks(const std::string& space_id, app::AppSpaces& spaces) {
  return static_cast<uint64_t>(write_space(
      *spaces.sup, space_id, [](Conn& conn, clock::Clock& clock) { return task::seal_done_tasks(conn, clock); }));
}

void update_task_status(const std::string& space_id, const std::string& id, const std::string& to,
                        app::AppSpaces& spaces) {
  move_write(spaces, space_id, [&](Conn& conn, clock::Clock& clock, const sync::transport::ColumnGateState& gate) {
    task::update_task_status(conn, clock, id, to, gate);
  });
}

void reorder_task(const std::string& space_id, const std::string& id, const std::string& from_status,
                  const std::string& to_status, const std::vector<std::string>& base_target_ids,
                  const std::vector<std::string>& ordered_ids, app::AppSpaces& spaces) {
  // Both statuses are strings and both id lists are vectors of strings, so a swapped pair still
  // compiles; keep from before to, and the base list before the ordered one.
  move_write(spaces, space_id, [&](Conn& conn, clock::Clock& clock, const sync::transport::ColumnGateState& gate) {
    task::reorder(conn, clock, id, from_status, to_status, base_target_ids, ordered_ids, gate);
  });
}

void reorder_task_visible(const std::string& space_id, const std::string& id, const std::string& from_status,
                          const std::string& to_status, const std::vector<std::string>& base_visible_ids,
                          const std::vector<std::string>& visible_after, app::AppSpaces& spaces) {
  // Takes the same types as reorder_task, so calling task::reorder here by mistake would compile
  // and treat the visible ids as the target column's.
  move_write(spaces, space_id, [&](Conn& conn, clock::Clock& clock, const sync::transport::ColumnGateState& gate) {
    task::reorder_task_visible(conn, clock, id, from_status, to_status, base_visible_ids, visible_after, gate);
  });
}

}  // namespace qv::commands
