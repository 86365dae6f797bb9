// The engine's housekeeping between frames: the tick, the start of a new engine session after a
// snapshot import, the end of a relay session, and the scan of this device's own deletions.
#include "base/sql.h"
#include "notebook/missing_images.h"
#include "sync/engine/engine.h"
#include "sync/engine/engine_int.h"
#include "sync/engine/ops_serve.h"

namespace qv::sync::engine {
namespace {

using detail::forget_image;

// The lower bound is exclusive and the upper inclusive, so successive scans neither overlap nor
// leave a hole: from 10 to 15 reads 11 through 15.
constexpr std::string_view kOwnTombstones =
    "SELECT kind, entity_id FROM oplog WHERE origin = ?1 AND origin_seq > ?2 AND origin_seq <= ?3 AND "
    "((entity = 'image' AND kind = 'image_tombstone') OR (entity = 'item' AND kind = 'tombstone')) "
    "ORDER BY origin_seq";

// Every pull back to the missing list, in image id order; the released ids.
std::vector<std::string> release_every_pull(SyncEngine& engine) {
  std::vector<std::string> released;
  for (auto& [image_id, pull] : engine.pulls) {
    released.push_back(image_id);
    // Each id is put back before the pulls are cleared, so an unfinished image can be wanted
    // again.
    engine.missing_images.insert(image_id);
  }
  engine.pulls.clear();
  return released;
}

void forget_relay_lane(SyncEngine& engine) {
  std::erase_if(engine.pull_slots, [](const auto& entry) { return entry.first.second == PeerLane::Relay; });
  for (auto failed = engine.failed_sources.begin(); failed != engine.failed_sources.end();) {
    std::erase_if(failed->second, [](const PeerAndLane& key) { return key.second == PeerLane::Relay; });
    // An image with no failed sources left loses its entry; LAN failures are kept.
    failed = failed->second.empty() ? engine.failed_sources.erase(failed) : std::next(failed);
  }
}

}  // namespace

// Clears all three collections, so a deleted image is neither wanted nor pulled any more.
void detail::forget_image(SyncEngine& engine, const std::string& image_id) {
  engine.missing_images.erase(image_id);
  engine.pulls.erase(image_id);
  engine.failed_sources.erase(image_id);
}

EngineOutputs tick(SyncEngine& engine) {
  EngineOutputs outputs;
  // This counter is the clock for ages measured in ticks, such as those of the hello cursors.
  ++engine.tick;
  pull_tick(engine, outputs);
  queue_blob_wants(engine, outputs);
  return outputs;
}

EngineOutputs restart_after_bootstrap(SyncEngine& engine, const Conn& conn, int64_t last_pushed) {
  // Runs first, so images deleted on this device are gone before the pulls return to the missing
  // list and the blob round below asks for images.
  scan_local_tombstones(engine, conn);
  engine.relay_session = ++engine.session_generation;
  engine.local_registered_upto = last_pushed;
  engine.skew_noticed = false;
  engine.breaker_refused.clear();
  for (auto& [origin, slot] : engine.slots) {
    // With want_from cleared, gap_wants asks again for a gap already requested in the previous
    // session.
    slot.want_from.reset();
    slot.last_notice.reset();
  }
  release_every_pull(engine);
  forget_relay_lane(engine);
  EngineOutputs outputs;
  ops_serve::hello_frames(engine, conn, "*", PeerLane::Unset, outputs);
  ops_serve::register_local_outbound(engine, conn, outputs);
  for (EngineOutput& out : blob_want_round(engine)) outputs.push_back(std::move(out));
  return outputs;
}

EngineOutputs release_all_pulls(SyncEngine& engine) {
  engine.relay_session.reset();
  std::vector<std::string> released = release_every_pull(engine);
  for (auto slot = engine.pull_slots.begin(); slot != engine.pull_slots.end();) {
    if (slot->first.second == PeerLane::Relay) slot->second.link.reset();
    // Only the relay link is cut. A slot survives while it holds another link or a cooldown, so
    // ending the session does not cancel the cooldown.
    const bool empty = !slot->second.link && !slot->second.cooldown_until;
    slot = empty ? engine.pull_slots.erase(slot) : std::next(slot);
  }
  return collect_refs(released);
}

void scan_local_tombstones(SyncEngine& engine, const Conn& conn) {
  const int64_t watermark = origin_watermark(conn, engine.device_id);
  // Nothing new in this device's own log, so the query is skipped.
  if (watermark <= engine.tombstone_scan_upto) return;
  with_storage_text([&] {
    auto rows = query_rows(conn, kOwnTombstones, {engine.device_id, engine.tombstone_scan_upto, watermark},
                           [](const Row& r) { return std::pair{r.text(0), r.text(1)}; });
    for (const auto& [kind, entity_id] : rows) {
      if (kind == "image_tombstone") {
        forget_image(engine, entity_id);
        continue;
      }
      // An item's deletion covers each image linked to it.
      for (const std::string& image_id : image_ids_of_item(conn, entity_id)) forget_image(engine, image_id);
    }
  });
  // Advanced only after the scan succeeds. If it throws, the same range is read again, and
  // forgetting an image twice does no harm.
  engine.tombstone_scan_upto = watermark;
}

}  // namespace qv::sync::engine
