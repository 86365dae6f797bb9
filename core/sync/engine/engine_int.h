// Internal to the engine folder: the one rule by which a SQLite failure becomes an engine error, and the
// small steps several engine files share.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/sql.h"
#include "replay/replay.h"
#include "sync/engine/engine.h"
#include "sync/engine/engine_output.h"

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

// The output that carries one notice.
inline EngineOutput notice(EngineNotice::Kind kind) { return EngineOutput{EngineOutput::Notice{EngineNotice{std::move(kind)}}}; }

// A dead picture leaves the bookkeeping entirely: nothing to ask for, pull or avoid.
void forget_image(SyncEngine& engine, const std::string& image_id);

}  // namespace qv::sync::engine::detail
