// The board column commands and the column gate view.
//
// The four column writes take "db" then "clock", are refused while a restart is pending, then read
// the column gate state under both locks (db → clock → live map → sync status → peer caps) and hand
// it to the board operation, which applies the gate first inside its transaction on every call,
// whichever column is named; a LatchNow decision stores the latch in that same transaction, so a
// failing write takes it back.
//
// board_column_gate takes "db" alone (no clock, no restart check), reads the gate state and asks
// the gate's view form, which never writes: the latch stays as it was.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_spaces.h"
#include "notebook/board.h"
#include "syncconf/epoch_gate.h"

namespace qv::commands {

std::vector<board::BoardColumn> list_board_columns(const std::string& space_id, app::AppSpaces& spaces);
std::string create_board_column(const std::string& space_id, const std::string& title, app::AppSpaces& spaces);
void rename_board_column(const std::string& space_id, const std::string& id, const std::string& title,
                         app::AppSpaces& spaces);
void reorder_board_column(const std::string& space_id, const std::string& id, const std::optional<std::string>& prev_id,
                          const std::optional<std::string>& next_id, app::AppSpaces& spaces);
void delete_board_column(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);
sync::transport::ColumnGateView board_column_gate(const std::string& space_id, app::AppSpaces& spaces);

}  // namespace qv::commands
