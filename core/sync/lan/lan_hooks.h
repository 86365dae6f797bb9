// The LAN side of a space's sync task joined up: the seat in the program's LanNet whose dial passes
// run a DialPlanner, and the relay session with this device's adverts in its Hellos, the intake of
// the peers' adverts and the planner's presence and revocation side.
//
// The planner takes the place of the space's idle dial table at the first dial pass (the front task
// makes the table before any seat exists); its dial tasks are run_outbound tasks on the given
// executor. The session side is made afresh for every relay session, next to that session's
// AdRecord, and refers to the space's records only through the session's arguments.
#pragma once

#include <memory>

#include "base/rt/fwd.h"
#include "sync/lan/dial_planner.h"
#include "sync/lan/lan_net.h"
#include "sync/session/session_ctx.h"
#include "sync/transport/front_shared.h"

namespace qv::sync::lan_net {

struct LanHookOptions {
  LanTimings dial_timings;  // the dial tasks' deadlines
  AddrPolicy accept_addr;   // which advertised addresses are dialled; none: neighbour_policy
};

// The front task's LanSeatMaker with dial planning. REQUIRES: the executor outlives the seats.
transport::LanSeatMaker planner_seat_maker(rt::Executor executor, LanHookOptions options = {});

// The relay session runner over `seams` (their deck is kept), with the LAN adverts and the
// planner's presence side in place of the empty defaults.
transport::SessionRunner lan_session_runner(transport::SessionSeams seams = {});

// The session side of the LAN for one session: a peer online is greeted (advert side) and made due
// for a dial; a roster change aborts the revoked devices' dials and LAN connections.
class PlannerSessionLan final : public transport::SessionLan {
 public:
  // lan: the program's LanNet (none: no connection to revoke); space: the space's seat name.
  PlannerSessionLan(std::shared_ptr<LanNet> lan, std::string space) : lan_(std::move(lan)), space_(std::move(space)) {}
  engine::EngineOutputs on_peer_online(transport::SessionCtx& ctx, const std::string& device) override;
  void note_peer_online(transport::SyncShared& shared, const std::string& device) override;
  void cancel_revoked_dials(transport::SyncShared& shared, const transport::RosterChange& change) override;
  void clear_online_peers(transport::SyncShared& shared) override;
  void revoke_devices(const transport::LanSeatHandle& seat, const transport::RosterChange& change) override;

 private:
  std::shared_ptr<LanNet> lan_;
  std::string space_;
};

}  // namespace qv::sync::lan_net
