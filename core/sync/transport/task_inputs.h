// What the supervisor hands a space's sync task: the space's runtime records, its stop flag and
// request channel, and its seat in the program's one shared LAN state. The supervisor builds these
// when it starts a runtime; the front task and everything it runs read them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/rt/unbounded_channel.h"
#include "spaces/db_hook.h"
#include "spaces/space_runtime.h"
#include "sync/transport/lan_addr.h"

namespace qv::sync::lan_net {
struct LanSeatRequest;  // lan/lan_net.h
}

namespace qv::sync::supervisor {

using SpaceId = std::string;

// What the supervisor and the sync tasks need of the program's one shared LAN state (the LAN
// networking's LanNet, made once by setup). The supervisor only closes seats; each sync task's LAN
// seat opens and releases its own through the same object.
class LanState {
 public:
  virtual ~LanState() = default;
  // The listening port for the space's seat (binding the listener the first time), or the text the
  // space shows as its LAN warning.
  virtual std::variant<uint16_t, std::string> open_runtime_seat(const lan_net::LanSeatRequest& request) = 0;
  // Drops the space's seat when it belongs to this runtime generation and ends its inbound handshakes.
  virtual void release_seats(const SpaceId& space, uint64_t generation) = 0;
  // Records that the seat of this space's runtime of this generation (and every older one) is closed
  // and aborts the LAN link tasks admitted under it.
  virtual void close_runtime_seat(const SpaceId& space, uint64_t generation) = 0;
  // This machine's IPv4 interface addresses (loopback and 0.0.0.0 left out), or the failure text.
  virtual std::variant<std::vector<lan::IfaceNet>, std::string> listen_addrs() = 0;
};

// The space's LAN seat parameters, given to its sync task when the program has a LAN state.
struct LanSeatParams {
  SpaceId space;
  std::shared_ptr<LanState> lan;
};

// Everything a space's sync task is given, in the order the task takes it.
struct SyncTaskInputs {
  std::filesystem::path boot_dir;
  std::optional<LanSeatParams> lan;
  uint64_t generation = 0;
  SharedDb db;
  SharedClock clock;
  StatusCell status;
  rt::UnboundedSender<SyncEvent> events;
  SessionRequestReceiver requests;
  rt::WatchReceiver<bool> stop;
  std::shared_ptr<transport::OplogSignal> oplog;
  SyncTaskCell cell;
  RestartCell restart;
  EngineFlag engine_ready;
  PeerCapsCell peer_caps;
  bool staging_task = false;  // the task runs on a join's staging database rather than a live space
  bool lan_enabled = false;   // the task may bind the space's LAN side (a live start passes true)
};

}  // namespace qv::sync::supervisor
