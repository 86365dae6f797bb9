// The board's column gate state: the three facts on which the sync side decides whether custom
// board columns may be used in a space now (transport::board_columns_gate turns them into a yes or
// a refusal).
//
// REQUIRES: the caller holds the space's "db" lock (and, for writes, "clock" after it). Inside, the
// live map's read lock, the "sync status" mutex and the "peer caps" mutex are taken one after the
// other, never two at once. The state is a snapshot: a later Hello or roster takes effect at the next
// call.
#pragma once

#include <string>

#include "sync/supervisor.h"
#include "syncconf/epoch_gate.h"

namespace qv::board::gate {

// Never fails; a poisoned "sync status" mutex panics ("sync status mutex poisoned").
sync::transport::ColumnGateState column_gate_state(sync::supervisor::Supervisor& sup, const std::string& space_id);

}  // namespace qv::board::gate
