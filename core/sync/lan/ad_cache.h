// The cache of peers' LAN adverts in sync_meta ("lan_peer:<device id>", lan_records.h), as the
// dialler and the advert intake read it: a listing that survives a damaged record, and the eviction
// that keeps the 64-record cap from locking new devices out for good.
//
// Device ids change with every re-join, restore or compaction on a peer, so records of ids that
// will never advertise again pile up. When the cache is full, a record that can no longer be used
// (its device is not on the armed roster, or its advert is past the 30-day dial limit) gives way to
// a new peer's advert. A key-conflict record is never given up: it is what keeps that id off LAN.
//
// REQUIRES: the caller holds "db" for every function here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sql.h"
#include "sync/transport/lan_records.h"
#include "sync/transport/shared.h"

namespace qv::sync::lan {

inline constexpr int64_t kMaxStoredAds = 64;
// A stored advert older than this is not dialled (and may be evicted).
inline constexpr uint64_t kAdDialLimitMs = 2'592'000'000;  // 30 days

struct DamagedAd {
  std::string device_id;
  std::string text;  // the record's load error, as load_lan_peer_ad words it
};
struct StoredAds {
  transport::PeerAdList ads;     // the readable records, ascending device id
  std::vector<DamagedAd> damaged;  // the others, ascending device id
};

// Every lan_peer record; one that does not load is set aside with its text instead of ending the
// listing. A database failure throws.
StoredAds scan_lan_peer_ads(const Conn& conn);

// now_ms - received_at exceeds the dial limit (a record from the future is fresh).
bool ad_past_dial_limit(const LanPeerAd& ad, uint64_t now_ms);

// Deletes one record that can no longer be used, the oldest received_at first (ties: the smaller
// device id): its device is not listed by an armed roster gate, or it is past the dial limit.
// Key-conflict and damaged records are never chosen. The deleted device id, or none when no record
// qualifies.
std::optional<std::string> evict_unusable_ad(const Conn& conn, const transport::RosterGate& gate, uint64_t now_ms);

}  // namespace qv::sync::lan
