// Internal to the engine folder: the one rule by which a SQLite failure becomes an engine error.
#pragma once

#include <utility>

#include "base/error.h"
#include "base/sql.h"
#include "replay/replay.h"

namespace qv::sync::engine::detail {

// Runs body; a SqlError becomes qv::Error with the database's text.
template <class Body>
auto sql_step(Body&& body) -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (const SqlError& e) {
    throw Error(replay::sql_error_text(e));
  }
}

}  // namespace qv::sync::engine::detail
