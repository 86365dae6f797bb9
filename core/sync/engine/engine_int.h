// Internal to the engine folder: the small steps several engine files share. A SQLite failure becomes
// an engine error through with_storage_text (base/db.h), as everywhere.
#pragma once

#include <string>
#include <utility>

#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"
#include "replay/replay.h"
#include "sync/engine/engine.h"
#include "sync/engine/engine_output.h"

namespace qv::sync::engine::detail {

// The output that carries one notice.
inline EngineOutput notice(EngineNotice::Kind kind) { return EngineOutput{EngineOutput::Notice{EngineNotice{std::move(kind)}}}; }

// A dead picture leaves the bookkeeping entirely: nothing to ask for, pull or avoid.
void forget_image(SyncEngine& engine, const std::string& image_id);

}  // namespace qv::sync::engine::detail
