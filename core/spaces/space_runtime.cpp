/*
 * Builds a space's mutex-guarded cells and gives access to them. Commands that write take a
 * DbClockGuards; the status, restart and veto readers lock one cell, copy it and let go. Peer
 * capabilities sit in their own table under a separate mutex.
 */
#include "spaces/space_runtime.h"

namespace qv::sync::supervisor {

SharedDb make_shared_db(Conn conn) { return SharedDb::make("db", std::move(conn)); }

SharedClock make_shared_clock(clock::Clock clock) { return SharedClock::make("clock", std::move(clock)); }

// The locks go through the members because the parameters are empty once moved from. Guards are
// destroyed before the leases, so each mutex is unlocked while its block still exists.
DbClockGuards::DbClockGuards(SharedDb db, SharedClock clock)
    : db_(std::move(db)), clock_(std::move(clock)), db_guard_(db_->lock()), clock_guard_(clock_->lock()) {}

void PeerCaps::record(const std::string& device_id, std::vector<std::string> capabilities) {
  auto table = table_.lock();
  (*table)[device_id] = std::unordered_set<std::string>(capabilities.begin(), capabilities.end());
}

bool PeerCaps::record_within(const std::string& device_id, std::vector<std::string> capabilities,
                             size_t max_devices) {
  auto table = table_.lock();
  auto found = table->find(device_id);
  // Only a new device can be refused: with max_devices 2 and A and B stored, C gets false while A
  // is still replaced. A device that announced an empty list counts too.
  if (found == table->end() && table->size() >= max_devices) return false;
  (*table)[device_id] = std::unordered_set<std::string>(capabilities.begin(), capabilities.end());
  return true;
}

bool PeerCaps::has(const std::string& device_id, std::string_view capability) {
  auto table = table_.lock();
  auto found = table->find(device_id);
  return found != table->end() && found->second.contains(std::string(capability));
}

void PeerCaps::clear() { table_.lock()->clear(); }

// serves_snapshots stays false and boot_commit null until the builder assigns them.
SpaceRuntime::SpaceRuntime(std::string space_id, std::filesystem::path file, SharedDb shared_db,
                           SharedClock shared_clock, StatusCell status_cell, SessionRequestSender request_sender,
                           rt::WatchSender<bool> stop_sender, RestartCell restart_cell, EngineFlag engine_flag,
                           PeerCapsCell caps, uint64_t ticket, std::optional<std::string> veto_text,
                           std::optional<rt::TaskHandle> task)
    : id(std::move(space_id)),
      db_path(std::move(file)),
      db(std::move(shared_db)),
      clock(std::move(shared_clock)),
      status(std::move(status_cell)),
      requests(std::move(request_sender)),
      stop(std::move(stop_sender)),
      restart(std::move(restart_cell)),
      engine_ready(std::move(engine_flag)),
      peer_caps(std::move(caps)),
      generation(ticket),
      veto("veto", std::move(veto_text)),
      join("join", std::move(task)) {}

DbClockGuards SpaceRuntime::lock_db_and_clock() const { return DbClockGuards(db, clock); }

// The temporary guard lives until the return value is copied, so the copy is made under the lock.
std::optional<std::string> SpaceRuntime::restart_reason() const { return *restart->lock(); }

std::optional<std::string> SpaceRuntime::veto_reason() const { return *veto.lock(); }

SyncStatus SpaceRuntime::status_snapshot() const { return *status->lock(); }

}  // namespace qv::sync::supervisor
