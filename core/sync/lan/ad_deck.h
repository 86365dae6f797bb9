// The LAN adverts of one relay session: this device's advert in every Hello it sends over the relay,
// and the intake of the peers' adverts from their Hellos, kept per peer in sync_meta (ad_cache.h)
// for the dial planner. Adverts travel only inside sealed Hellos over the relay; one that arrives
// over a LAN link is ignored.
//
// The session state is the session's AdRecord (made with the session, dropped with it): the last
// number built, the peers greeted, answered, reported and announced, adverts on, adverts stopped.
// A new session starts afresh, and a counter that failed is tried again.
//
// Beyond the plain rules:
// - A full cache (64 records) makes room for a new peer by deleting one record that can no longer
//   be used (ad_cache.h); only when there is none is the new peer refused.
// - A kept record that does not load counts as no record: a valid first advert of that peer
//   replaces it (without the 64-record check), and a peer with such a record is greeted.
// - A Hello over the relay addressed to this device, from a peer whose advert is kept, makes that
//   peer due for a dial at once (its back-off forgotten): the peer has just stored this device's
//   advert or answers it, so a dial it refused for want of that advert can succeed now.
//
// Threads and locks: everything runs on the relay session's task, one call at a time. "db" is held
// only around loading, counting and storing adverts, drawing the number and building Hellos; it is
// released before the status is changed, a toast is sent or the dial planner is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sync/deck/deck.h"
#include "sync/transport/ad_check.h"

namespace qv::sync::transport::ad_deck {

inline constexpr std::string_view kCacheFull = "局域网通告缓存已满(64 条):新对端的直连不可用,中转同步照常";
inline constexpr std::string_view kKeyConflictToast =
    "设备 {} 的局域网身份钥与首次记下的不一致,已停用与它的直连(需人工核查)";
inline constexpr std::string_view kBootingGate = "feed 已过 booting 闸";

// What the advert side reads of the space. References: the session keeps them alive.
struct AdSpace {
  supervisor::SharedDb& db;
  const supervisor::StatusCell& status;
  EventSender& events;
  const SyncIdentity& identity;
  SyncShared& host;  // the engine, the dial table and the listen record
  std::function<std::optional<uint64_t>()> wall_ms;  // none: the process wall clock
};

// The deck's advert side for one relay session: made by the session next to its AdRecord, and
// dropped with it (it remembers which listen record the session's last number was drawn for).
class LanAdverts final : public deck::AdvertDeck {
 public:
  explicit LanAdverts(AdSpace space) : space_(std::move(space)) {}

  // This device's advert, or none (adverts off or stopped). The number stays while the listen
  // record stays; a changed record draws the next one (lan_ad_seq). A failure to draw stops adverts
  // for the session and goes to lan_warning.
  std::optional<lan::LanAd> own_ad(AdRecord& record) override;
  // Takes a peer's advert in; the Hello frames for the sender to deliver (the reply rule: a first
  // advert always, a Hello addressed to this device once per session). Failures go to lan_warning,
  // once per peer and session, and never fail the Hello.
  deck::EngineOutputs on_peer_ad(AdRecord& record, const std::string& sender, lan::LanAd ad, bool via_lan,
                                 bool addressed_to_me) override;
  // A device came online: a Hello for it (once per session) when nothing usable is kept for it.
  deck::EngineOutputs on_peer_online(AdRecord& record, const std::string& device_id) override;

 private:
  std::optional<uint64_t> now_ms() const;
  void warn_once(AdRecord& record, const std::string& peer, const std::string& failure);

  AdSpace space_;
  std::optional<AdRecord::Advertised> drawn_for_;  // the listen record of record.ad_seq
};

}  // namespace qv::sync::transport::ad_deck
