/*
 * Moves link, engine and catch-up state into the status record and builds related text.
 * refresh_link_summary is meant to run inside an update_status change, so it takes no status lock
 * and sends nothing. drop_unknown_catchups calls update_status itself, once it is done with the
 * works lock.
 */
#include "sync/transport/status_events.h"

#include <fmt/format.h>

#include <set>

namespace qv::sync::transport {

void send_toast(EventSender& events, std::string text) { events.send(SyncEvent{SyncEvent::Toast{std::move(text)}}); }

void refresh_link_summary(const SyncShared& shared, SyncStatus& status) {
  std::vector<std::string> peers = shared.link_set.peer_ids();
  status.lan_peers = peers.size();
  {
    // The block ends the view's lock before the engine is read. Assigning a whole new set is what
    // removes peers whose links have gone.
    auto view = shared.link_set.active_view()->lock();
    *view = std::set<std::string>(peers.begin(), peers.end());
  }
  if (!shared.engine) {
    status.suspended = 0;
    status.frozen.clear();
    status.quarantined.clear();
    status.poison_breaker.reset();
    return;
  }
  const engine::SyncEngine& engine = shared.engine->engine;
  status.frozen.clear();
  for (const auto& [origin, reason] : engine.frozen) status.frozen.push_back(origin);  // a map: already sorted
  engine::QuarantineSummary summary = engine::quarantine_summary(engine);
  status.quarantined = std::move(summary.quarantined);
  status.poison_breaker = std::move(summary.poison_breaker);
  status.suspended = engine::count_waiting_origins(engine);
}

void drop_unknown_catchups(SyncShared& shared, const supervisor::StatusCell& status, EventSender& events,
                           std::string_view peer) {
  if (!shared.engine || !shared.engine->engine.relay_session) return;
  const uint64_t session = *shared.engine->engine.relay_session;
  ops_serve::FloorResult result;
  {
    // The guard must be released before update_status takes "status" below, so the outcome leaves
    // the block in result.
    auto works = ops_serve::lock_works(*shared.ops_works);
    result = ops_serve::raise_work_floor(*works, peer, session);
  }
  if (result != ops_serve::FloorResult::Reset) return;
  std::string text = fmt::format(fmt::runtime(status_text::kUnknownAgain), peer);
  // If the same warning is already shown, the record compares equal and nothing is sent.
  update_status(status, events, [&](SyncStatus& s) { s.lan_warning = text; });
}

std::string collect_names(const std::vector<replay::Renumbering>& renumbered) {
  std::string out;
  for (const replay::Renumbering& r : renumbered) {
    if (!out.empty()) out += "、";
    out += fmt::format("图{}→图{}", r.old_seq, r.new_seq);
  }
  return out;
}

}  // namespace qv::sync::transport
