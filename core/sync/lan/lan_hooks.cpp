/*
 * Connects the dial planner to the space's LAN seat and to its sessions. The seat maker gives each
 * seat a pass that puts a DialPlanner into the space's SyncShared when none is there and then runs
 * one planning round. The session runner adds the advert and LAN seams to every session; through
 * them, online reports and roster changes reach that same planner. The planner is looked up anew
 * on each event, and without one the event leaves the dial table alone.
 */
#include "sync/lan/lan_hooks.h"

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "sync/lan/ad_deck.h"
#include "sync/lan/lan_seat.h"
#include "sync/session/session_loop.h"

namespace qv::sync::lan_net {

namespace {

// A dynamic_cast of null gives null, so a missing table and a table of another type look the same
// to callers.
DialPlanner* planner_of(transport::SyncShared& shared) { return dynamic_cast<DialPlanner*>(shared.dials.get()); }

// The space's dial table as a planner; an idle table is replaced, keeping its patrol instant.
DialPlanner& install_planner(transport::SyncShared& shared, const std::shared_ptr<supervisor::LanState>& lan,
                             const rt::Executor& executor, const LanHookOptions& options,
                             const transport::LinkUpSender& link_up) {
  // An installed planner is returned as it is, with its back-offs and running dials; the other
  // arguments count only when one is built.
  if (DialPlanner* planner = planner_of(shared)) return *planner;
  PlannerSources sources;
  sources.interfaces = [lan] {
    auto listed = lan->listen_addrs();
    // The planner expects a failed listing as an exception, so the text is rethrown as an Error.
    if (auto* text = std::get_if<std::string>(&listed)) throw Error(*text);
    return std::get<std::vector<lan::IfaceNet>>(std::move(listed));
  };
  DialEndReport report;
  if (std::shared_ptr<LanNet> net = std::dynamic_pointer_cast<LanNet>(lan))
    report = [weak = std::weak_ptr<LanNet>(net)](const std::string& peer, DialEnd end) {
      // The LanNet is held weakly here, so a dial that ends after it is gone reports nothing.
      if (std::shared_ptr<LanNet> alive = weak.lock()) alive->note_dial_end(peer, end);
    };
  sources.launch = [executor, timings = options.dial_timings, report](DialJob job) {
    return spawn_dial(executor, std::move(job), timings, report);
  };
  sources.accept_addr = options.accept_addr;
  auto planner = std::make_unique<DialPlanner>(link_up, std::move(sources));
  // Must run before shared.dials is assigned below, which destroys the old table and its patrol
  // instant.
  if (auto due = shared.dials ? shared.dials->patrol_instant() : std::nullopt) planner->set_patrol_instant(*due);
  // Taken before the move, which empties the unique_ptr but leaves the object where it is.
  DialPlanner& out = *planner;
  shared.dials = std::move(planner);
  return out;
}

// Both parameters are taken by value so that the coroutine frame owns them across the await; in
// refers into that frame.
rt::Awaitable<transport::SessionResult> run_lan_session(transport::SessionSeams seams, transport::SessionArgs args) {
  supervisor::SyncTaskInputs& in = args.inputs;
  seams.adverts = std::make_shared<transport::ad_deck::LanAdverts>(
      transport::ad_deck::AdSpace{in.db, in.status, in.events, args.identity, args.front.shared, {}});
  std::shared_ptr<LanNet> lan;
  std::string space;
  // Without LAN inputs, or with a LanState that is no LanNet, lan stays null and revoke_devices
  // does nothing.
  if (in.lan) {
    lan = std::dynamic_pointer_cast<LanNet>(in.lan->lan);
    space = in.lan->space;
  }
  seams.lan = std::make_shared<PlannerSessionLan>(std::move(lan), std::move(space));
  transport::SessionRunner runner = transport::session_loop::session_runner(std::move(seams));
  transport::SessionResult result = co_await runner(args);
  co_return result;
}

}  // namespace

transport::LanSeatMaker planner_seat_maker(rt::Executor executor, LanHookOptions options) {
  return [executor, options](const supervisor::LanSeatParams& params, uint64_t generation,
                             transport::LinkUpSender link_up) -> transport::LanSeatHandle {
    if (!params.lan) return nullptr;
    // The pass copies link_up, so it has to be built before the return statement moves the
    // original into the seat.
    DialPass pass = [lan = params.lan, executor, options, link_up](const transport::SyncIdentity& identity,
                                                                  const supervisor::SharedDb& db,
                                                                  transport::SyncShared& shared, bool has_listen) {
      install_planner(shared, lan, executor, options, link_up);
      // The pass has no return value for a warning, so the text leaves as an Error.
      if (auto warning = plan_space_dials(shared, identity, db, has_listen, true)) throw Error(*warning);
    };
    return std::make_shared<RuntimeSeat>(params.lan, params.space, generation, std::move(link_up), std::move(pass));
  };
}

transport::SessionRunner lan_session_runner(transport::SessionSeams seams) {
  // Each session receives its own copy of seams, because run_lan_session overwrites two of its
  // members.
  return [seams](transport::SessionArgs args) { return run_lan_session(seams, args); };
}

engine::EngineOutputs PlannerSessionLan::on_peer_online(transport::SessionCtx& ctx, const std::string& device) {
  return ctx.adverts.on_peer_online(ctx.ads, device);
}

void PlannerSessionLan::note_peer_online(transport::SyncShared& shared, const std::string& device) {
  if (DialPlanner* planner = planner_of(shared)) planner->note_peer_online(device);
}

void PlannerSessionLan::cancel_revoked_dials(transport::SyncShared& shared, const transport::RosterChange& change) {
  // The qualification is needed: inside the class, the member of the same name hides the free
  // function.
  lan_net::cancel_revoked_dials(shared, change.before, change.after);
}

void PlannerSessionLan::clear_online_peers(transport::SyncShared& shared) {
  if (DialPlanner* planner = planner_of(shared)) planner->clear_online_peers();
}

void PlannerSessionLan::revoke_devices(const transport::LanSeatHandle&, const transport::RosterChange& change) {
  if (lan_) lan_->revoke_device(space_, change.before, change.after);
}

}  // namespace qv::sync::lan_net
