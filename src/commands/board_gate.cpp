#include "commands/board_gate.h"

#include <optional>
#include <vector>

#include "base/error.h"

namespace qv::board::gate {

namespace {

// The roster is known and lists this device, and every other device on it announced custom columns.
bool peers_ready(sync::supervisor::SpaceRuntime& runtime) {
  std::optional<std::vector<sync::RosterEntry>> roster;
  std::optional<std::string> device_id;
  {
    auto status = runtime.status->lock();
    roster = status->roster;
    device_id = status->device_id;
  }
  if (!roster || !device_id) return false;
  bool listed = false;
  for (const auto& entry : *roster) listed = listed || entry.device == *device_id;
  if (!listed) return false;
  for (const auto& entry : *roster) {
    if (entry.device == *device_id) continue;
    if (!runtime.peer_caps->has(entry.device, sync::transport::kBoardColumnsCapability)) return false;
  }
  return true;
}

}  // namespace

sync::transport::ColumnGateState column_gate_state(sync::supervisor::Supervisor& sup, const std::string& space_id) {
  sync::transport::ColumnGateState state;
  if (!sup.is_not_live(space_id)) {
    std::optional<sync::supervisor::RuntimeRef> runtime;
    try {
      runtime = sup.runtime(space_id);
    } catch (const Error&) {
      // Starting, resetting or gone in between: the space counts as taking part in sync.
    }
    if (!runtime) {
      state.engine_ready = true;
    } else {
      state.engine_ready = (*runtime)->engine_ready->load();
      state.peers_ready = peers_ready(**runtime);
    }
  }
  state.config_transition = sup.config_transition();
  return state;
}

}  // namespace qv::board::gate
