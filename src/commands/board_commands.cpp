/*
 * Runs the board column commands by pairing each notebook board operation with the locking form it
 * needs. Writes go through column_write, which adds a gate state to the connection and clock that
 * write_space supplies; the list and the gate view go through read_space and get a const
 * connection without a clock. No state is kept here between calls, so a write is judged on the
 * gate as it stood during that call.
 */
#include "commands/board_commands.h"

#include <string_view>

#include "commands/board_gate.h"
#include "commands/guard.h"

namespace qv::commands {

namespace {

using sync::transport::ColumnGateState;

// The write form with the gate step: the state is read after the restart check, under both locks.
template <class Op>
auto column_write(app::AppSpaces& spaces, const std::string& space_id, Op&& op) {
  return write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) {
    // Must stay inside the callback: column_gate_state requires the db lock to be held, and a
    // state read before write_space could be stale by the time op runs.
    const ColumnGateState gate = board::gate::column_gate_state(*spaces.sup, space_id);
    // The result of op passes through, so create_board_column gets its string while the void
    // operations return nothing.
    return op(conn, clock, gate);
  });
}

}  // namespace

std::vector<board::BoardColumn> list_board_columns(const std::string& space_id, app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [](const Conn& conn) { return board::list_columns(conn); });
}

std::string create_board_column(const std::string& space_id, const std::string& title, app::AppSpaces& spaces) {
  return column_write(spaces, space_id, [&](Conn& conn, clock::Clock& clock, const ColumnGateState& gate) {
    return board::create_column(conn, clock, title, gate);
  });
}

void rename_board_column(const std::string& space_id, const std::string& id, const std::string& title,
                         app::AppSpaces& spaces) {
  column_write(spaces, space_id, [&](Conn& conn, clock::Clock& clock, const ColumnGateState& gate) {
    board::rename_column(conn, clock, id, title, gate);
  });
}

void reorder_board_column(const std::string& space_id, const std::string& id, const std::optional<std::string>& prev_id,
                          const std::optional<std::string>& next_id, app::AppSpaces& spaces) {
  column_write(spaces, space_id, [&](Conn& conn, clock::Clock& clock, const ColumnGateState& gate) {
    board::reorder_column(conn, clock, id, optional_view(prev_id), optional_view(next_id), gate);
  });
}

void delete_board_column(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  column_write(spaces, space_id, [&](Conn& conn, clock::Clock& clock, const ColumnGateState& gate) {
    board::delete_column(conn, clock, id, gate);
  });
}

sync::transport::ColumnGateView board_column_gate(const std::string& space_id, app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [&](const Conn& conn) {
    // Read inside the callback for the same reason as in column_write: the db lock must already be
    // held.
    return sync::transport::board_columns_gate_view(conn, board::gate::column_gate_state(*spaces.sup, space_id));
  });
}

}  // namespace qv::commands
