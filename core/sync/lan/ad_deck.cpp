#include "sync/lan/ad_deck.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/sql.h"
#include "base/util/wallclock.h"
#include "sync/engine/ops_serve.h"
#include "sync/lan/ad_cache.h"
#include "sync/transport/lan_records.h"
#include "sync/transport/signing.h"
#include "sync/transport/status_events.h"

namespace qv::sync::transport::ad_deck {

namespace {

AdRecord::Advertised advertised_form(const std::optional<lan::LanListen>& listen) {
  if (listen) return *listen;
  return AdRecord::WithoutListener{};
}

bool same_advertised(const AdRecord::Advertised& a, const AdRecord::Advertised& b) {
  if (a.index() != b.index()) return false;
  const auto* la = std::get_if<lan::LanListen>(&a);
  return !la || *la == std::get<lan::LanListen>(b);
}

// A kept record, none, or (when it does not load) none with damaged set.
std::optional<lan::LanPeerAd> load_kept(const Conn& conn, const std::string& peer, bool& damaged) {
  damaged = false;
  try {
    return load_lan_peer_ad(conn, peer);
  } catch (const Error&) {
    damaged = true;
    return std::nullopt;
  }
}

// Room for a first advert: a damaged record of the same peer is simply overwritten; a full cache
// gives up one unusable record. False when the cache stays full.
bool make_room(const Conn& conn, const RosterGate& gate, bool damaged, uint64_t now_ms) {
  if (damaged || count_lan_peer_ads(conn) < lan::kMaxStoredAds) return true;
  return lan::evict_unusable_ad(conn, gate, now_ms).has_value();
}

}  // namespace

std::optional<uint64_t> LanAdverts::now_ms() const {
  if (space_.wall_ms) return space_.wall_ms();
  int64_t ms = wallclock::now_ms();
  if (ms < 0) return std::nullopt;
  return static_cast<uint64_t>(ms);
}

void LanAdverts::warn_once(AdRecord& record, const std::string& peer, const std::string& failure) {
  if (!record.reported.insert(peer).second) return;
  update_status(space_.status, space_.events, [&](SyncStatus& s) { s.lan_warning = peer + ":" + failure; });
}

std::optional<lan::LanAd> LanAdverts::own_ad(AdRecord& record) {
  if (record.stopped || !record.enabled) return std::nullopt;
  const std::optional<lan::LanListen>& listen = space_.host.link_set.listen;
  const AdRecord::Advertised current = advertised_form(listen);
  if (!drawn_for_ || !same_advertised(*drawn_for_, current)) {
    std::optional<std::string> failure;
    try {
      auto conn = space_.db->lock();
      record.ad_seq = lan_ad_seq(*conn);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      record.stopped = true;
      update_status(space_.status, space_.events, [&](SyncStatus& s) { s.lan_warning = *failure; });
      return std::nullopt;
    }
    drawn_for_ = current;
  }
  record.advertised = current;
  PublicKey pubkey = device_signing_key(space_.identity.device_key);
  return lan::LanAd{Bytes(pubkey.begin(), pubkey.end()), record.ad_seq, listen};
}

deck::EngineOutputs LanAdverts::on_peer_ad(AdRecord& record, const std::string& sender, lan::LanAd ad, bool via_lan,
                                          bool addressed_to_me) {
  if (!record.enabled || sender == space_.identity.device_id) return {};
  const std::optional<uint64_t> now = now_ms();
  const bool reply = addressed_to_me && !via_lan && !record.answered.contains(sender);

  deck::EngineOutputs outputs;
  std::optional<std::string> failure;
  std::optional<lan::AdKind> stored_kind;
  bool knows_us = false;
  if (!now) failure = "系统时钟早于 1970,拒绝取号";
  if (now) {
    auto conn = space_.db->lock();
    if (!space_.host.engine) panic(std::string(kBootingGate));
    auto hellos = [&] {
      ops_serve::hello_frames(space_.host.engine->engine, *conn, sender, engine::PeerLane::Relay, outputs);
    };
    try {
      bool damaged = false;
      std::optional<lan::LanPeerAd> kept = load_kept(*conn, sender, damaged);
      lan::AdOutcome outcome = lan::check_ad(kept, ad, via_lan, *now);
      if (std::holds_alternative<lan::AdIgnore>(outcome)) {
        if (reply) hellos();
        knows_us = addressed_to_me && !via_lan && kept && !kept->key_conflict;
      } else if (auto* reject = std::get_if<lan::AdReject>(&outcome)) {
        failure = "局域网通告不合法:" + reject->reason;
      } else {
        auto& store = std::get<lan::AdStore>(outcome);
        Transaction tx(*conn);  // an eviction and the store that needed it go together
        if (store.kind == lan::AdKind::First && !make_room(*conn, space_.host.roster_gate, damaged, *now)) {
          failure = std::string(kCacheFull);
        } else {
          if (store.kind == lan::AdKind::First || reply) hellos();
          store_lan_peer_ad(*conn, sender, store.record);
          tx.commit();
          stored_kind = store.kind;
        }
      }
    } catch (const std::exception& e) {
      failure = e.what();
      outputs.clear();  // a failed store drops the Hellos built for it; a failed build sends none
    }
  }
  if (reply && !outputs.empty()) record.answered.insert(sender);
  if (failure) {
    warn_once(record, sender, *failure);
    return {};
  }
  // A Hello addressed to this device over the relay comes from a peer that has just stored this
  // device's advert, answers a Hello of it, or greets it. A dial that reached the peer before it
  // stored the advert was refused and left a back-off of 15 s or more; such a Hello makes the peer
  // due again at once, as a presence report does.
  if (stored_kind == lan::AdKind::First || stored_kind == lan::AdKind::Update || knows_us) {
    space_.host.dials->forget_backoff(sender);
    space_.host.dials->set_patrol_instant(space_.host.now());
  } else if (stored_kind == lan::AdKind::Conflict) {
    if (record.conflict_noted.insert(sender).second)
      send_toast(space_.events, fmt::format(fmt::runtime(kKeyConflictToast), sender));
    update_status(space_.status, space_.events, [&](SyncStatus& s) { add_sorted_unique(s.lan_disabled, sender); });
  }
  return outputs;
}

deck::EngineOutputs LanAdverts::on_peer_online(AdRecord& record, const std::string& device_id) {
  if (!record.enabled || record.greeted.contains(device_id)) return {};
  if (!space_.host.engine) return {};
  deck::EngineOutputs outputs;
  std::optional<std::string> failure;
  {
    auto conn = space_.db->lock();
    try {
      bool damaged = false;
      // A damaged record is no record: the greeting draws the peer's advert, which replaces it.
      if (!load_kept(*conn, device_id, damaged))
        ops_serve::hello_frames(space_.host.engine->engine, *conn, device_id, engine::PeerLane::Relay, outputs);
    } catch (const std::exception& e) {
      failure = e.what();
      outputs.clear();
    }
  }
  if (failure) {
    warn_once(record, device_id, *failure);
    return {};
  }
  if (!outputs.empty()) record.greeted.insert(device_id);
  return outputs;
}

}  // namespace qv::sync::transport::ad_deck
