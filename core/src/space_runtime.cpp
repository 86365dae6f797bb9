/*
 * Builds the mutex-guarded cells for a space's database and clock, and the runtime record that
 * holds them with the space's status, stop signal and restart state. Readers get copies made under
 * the lock, so they never hold a reference into a cell.
 */
#include "space_runtime.h"

namespace qv::sync::supervisor {

SharedDb make_shared_db(Conn conn) { return SharedDb::make("db", std::move(conn)); }

SharedClock make_shared_clock(clock::Clock clock) { return SharedClock::make("clock", std::move(clock)); }

// The locks are taken through the members, because the parameters have been moved from by then.
DbClockGuards::DbClockGuards(SharedDb db, SharedClock clock)
    : db_(std::move(db)), clock_(std::move(clock)), db_guard_(db_->lock()), clock_guard_(clock_->lock()) {}

void PeerCaps::record(const std::string& device_id, std::vector<std::string> capabilities) {
  // The new list replaces the device's earlier one, so a capability missing from it is gone.
  // Duplicates collapse in the set.
  auto table = table_.lock();
  (*table)[device_id] = std::unordered_set<std::string>(capabilities.begin(), capabilities.end());
}

bool PeerCaps::has(const std::string& device_id, std::string_view capability) {
  auto table = table_.lock();
  // find, unlike operator[], adds no entry for an unknown device; such a device simply has no
  // capability.
  auto found = table->find(device_id);
  return found != table->end() && found->second.contains(std::string(capability));
}

void PeerCaps::clear() { table_.lock()->clear(); }

SpaceRuntime::SpaceRuntime(std::string id, std::filesystem::path db_path, SharedDb db, SharedClock clock,
                           StatusCell status, SessionRequestSender requests, rt::WatchSender<bool> stop,
                           RestartCell restart, EngineFlag engine_ready, PeerCapsCell peer_caps, uint64_t generation,
                           std::optional<std::string> veto, std::optional<rt::TaskHandle> join)
    : id(std::move(id)),
      db_path(std::move(db_path)),
      db(std::move(db)),
      clock(std::move(clock)),
      status(std::move(status)),
      requests(std::move(requests)),
      stop(std::move(stop)),
      restart(std::move(restart)),
      engine_ready(std::move(engine_ready)),
      peer_caps(std::move(peer_caps)),
      generation(generation),
      veto("veto", std::move(veto)),
      join("join", std::move(join)) {}

DbClockGuards SpaceRuntime::lock_db_and_clock() const { return DbClockGuards(db, clock); }

// The guard lives until the return value has been copied, so the text cannot change halfway.
std::optional<std::string> SpaceRuntime::restart_reason() const { return *restart->lock(); }

std::optional<std::string> SpaceRuntime::veto_reason() const { return *veto.lock(); }

SyncStatus SpaceRuntime::status_snapshot() const { return *status->lock(); }

}  // namespace qv::sync::supervisor
