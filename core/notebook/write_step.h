// The write step the board and move statement steps share: one statement, run once. The move (a
// higher layer) uses it too, so this is a face, not an internal header.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/sql.h"

namespace qv::step {

// Prepares sql, binds params by position and runs it once; returns the rows it changed. A wrong
// number of parameters is the SqlError WrongParamCount; a statement that yields a row is refused
// as a SQLite misuse failure (a write step never reads).
int64_t write(const Conn& conn, std::string_view sql, const Params& params);

}  // namespace qv::step
