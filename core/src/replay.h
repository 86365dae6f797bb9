// Replay of received operations.
#pragma once

#include <string>

namespace qv {
class SqlError;
}

namespace qv::replay {

// The text a failed statement is shown with: SQLite's own message for a SQLite failure (for a
// constraint or trigger failure that is SQLite's message, such as a trigger's RAISE text), the
// rendering of the failure otherwise.
std::string sql_error_text(const SqlError& error);

}  // namespace qv::replay
