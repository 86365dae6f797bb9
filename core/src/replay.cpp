/*
 * Chooses the text a failed SQL statement is shown with.
 */
#include "replay.h"

#include "sql.h"

namespace qv::replay {

std::string sql_error_text(const SqlError& error) {
  return error.kind() == SqlErrorKind::Sqlite ? error.message() : error.what();
}

}  // namespace qv::replay
