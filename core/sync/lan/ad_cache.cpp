/*
 * Lists the LAN adverts kept in sync_meta and picks one to delete when asked. A row that can't be
 * read lands in the damaged list without stopping the scan, and eviction looks at the readable
 * ones only.
 */
#include "sync/lan/ad_cache.h"

#include "base/error.h"

namespace qv::sync::lan {

namespace {

struct RawRecord {
  std::string key;
  std::optional<std::string> value;  // none: the column is not text
};

}  // namespace

StoredAds scan_lan_peer_ads(const Conn& conn) {
  std::vector<RawRecord> rows =
      query_rows(conn, "SELECT key, value FROM sync_meta WHERE substr(key, 1, 9) = 'lan_peer:' ORDER BY key", {},
                 [](const Row& row) {
                   RawRecord r{row.text(0), std::nullopt};
                   try {
                     // A failed text read leaves the value empty, so the row is reported as
                     // damaged below instead of ending the query.
                     r.value = row.text(1);
                   } catch (const std::exception&) {
                   }
                   return r;
                 });
  StoredAds out;
  for (RawRecord& row : rows) {
    std::string device_id = row.key.substr(transport::kLanPeerPrefix.size());
    try {
      // A value that is no text reads like an odd-length hex text would: it cannot be a record.
      if (!row.value) throw Error(device_id + " 的局域网通告缓存不是 hex:不是偶数长度的 hex:0 字符");
      out.ads.emplace_back(device_id, read_stored_lan_peer_ad(device_id, *row.value));
    } catch (const Error& e) {
      out.damaged.push_back(DamagedAd{std::move(device_id), e.what()});
    }
  }
  return out;
}

bool ad_past_dial_limit(const LanPeerAd& ad, uint64_t now_ms) {
  // A receive time ahead of the clock counts as age 0. With 100 received and 40 now, the unsigned
  // subtraction would wrap to a huge age.
  uint64_t age = ad.received_at > now_ms ? 0 : now_ms - ad.received_at;
  return age > kAdDialLimitMs;
}

std::optional<std::string> evict_unusable_ad(const Conn& conn, const transport::RosterGate& gate, uint64_t now_ms) {
  std::optional<std::string> chosen;
  uint64_t chosen_at = 0;
  for (const auto& [device_id, ad] : scan_lan_peer_ads(conn).ads) {
    // Adverts with a key conflict are never chosen, however old.
    if (ad.key_conflict) continue;
    bool off_roster = !lan_net::roster_gate_admits(gate, device_id);
    if (!off_roster && !ad_past_dial_limit(ad, now_ms)) continue;
    if (!chosen || ad.received_at < chosen_at) {  // the listing is in id order: ties keep the smaller id
      chosen = device_id;
      chosen_at = ad.received_at;
    }
  }
  if (!chosen) return std::nullopt;
  exec(conn, "DELETE FROM sync_meta WHERE key = ?1", {std::string(transport::kLanPeerPrefix) + *chosen});
  return chosen;
}

}  // namespace qv::sync::lan
