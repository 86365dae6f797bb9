/*
 * Keeps peers' adverts and this device's advert number in sync_meta, brings the LAN presence up
 * and down, and seals outgoing LAN frames. replan_lan drives the presence: start_lan leaves the
 * current listen record in shared.link_set.listen, which is compared with what was last advertised
 * to decide whether Hello frames go back to the caller. Seat and Hello failures become the
 * status's LAN warning instead of leaving the function, so the space carries on without that part.
 */
#include "sync/transport/lan_records.h"

#include <limits>

#include "base/error.h"
#include "base/sql.h"
#include "sync/codec/crypto.h"
#include "sync/engine/ops_serve.h"
#include "sync/transport/ad_check.h"
#include "sync/transport/status_events.h"

namespace qv::sync::transport {

namespace {

// Byte comparison of the prefix: LIKE would also take "LAN_PEER:" and the like.
constexpr std::string_view kIsLanPeerKey = "substr(key, 1, 9) = 'lan_peer:'";

std::string peer_key(std::string_view device_id) { return std::string(kLanPeerPrefix) + std::string(device_id); }

// The keys share one prefix, so ordering by key is ordering by device id.
std::vector<std::string> lan_peer_keys(const Conn& conn) {
  return query_rows(conn, "SELECT key FROM sync_meta WHERE " + std::string(kIsLanPeerKey) + " ORDER BY key", {},
                    [](const Row& row) { return row.text(0); });
}

std::string owner_text(const SyncIdentity& identity) { return identity.account_id + "/" + identity.device_id; }

void set_lan_warning(const supervisor::StatusCell& status, EventSender& events, const std::string& text) {
  update_status(status, events, [&](SyncStatus& s) { s.lan_warning = text; });
}

}  // namespace

// Nothing means that no row exists; a row that is there goes through the stored-advert reader.
std::optional<lan::LanPeerAd> load_lan_peer_ad(const Conn& conn, std::string_view device_id) {
  std::optional<std::string> text = meta_get(conn, peer_key(device_id));
  if (!text) return std::nullopt;
  return lan::read_stored_lan_peer_ad(device_id, *text);
}

void store_lan_peer_ad(const Conn& conn, std::string_view device_id, const lan::LanPeerAd& ad) {
  meta_set(conn, peer_key(device_id), lan::stored_lan_peer_ad(ad));
}

int64_t count_lan_peer_ads(const Conn& conn) {
  return query_int(conn, "SELECT COUNT(*) FROM sync_meta WHERE " + std::string(kIsLanPeerKey));
}

PeerAdList list_lan_peer_ads(const Conn& conn) {
  PeerAdList out;
  for (const std::string& key : lan_peer_keys(conn)) {
    // The query matched the nine prefix bytes, so cutting them off leaves exactly the device id.
    std::string device_id = key.substr(kLanPeerPrefix.size());
    if (std::optional<lan::LanPeerAd> ad = load_lan_peer_ad(conn, device_id))
      out.emplace_back(std::move(device_id), std::move(*ad));
  }
  return out;
}

std::vector<std::string> key_conflict_devices(const PeerAdList& ads) {
  std::vector<std::string> out;
  for (const auto& [device_id, ad] : ads)
    if (ad.key_conflict) out.push_back(device_id);
  return out;
}

std::vector<std::string> lan_disabled_peers(const Conn& conn) { return key_conflict_devices(list_lan_peer_ads(conn)); }

// With no stored row the first number is 1; a stored "7" yields 8. The maximum is tested before
// the addition, which would otherwise wrap to 0, and the throw comes before the write, so the
// stored number stays as it was.
uint64_t lan_ad_seq(const Conn& conn) {
  uint64_t next = 1;
  if (std::optional<std::string> stored = meta_get(conn, "lan_ad_seq")) {
    uint64_t value = lan::parse_ad_seq(*stored);
    if (value == std::numeric_limits<uint64_t>::max()) throw Error(std::string(kLanAdSeqExhausted));
    next = value + 1;
  }
  meta_set(conn, "lan_ad_seq", std::to_string(next));
  return next;
}

void set_lan_ad_owner(const Conn& conn, const SyncIdentity& identity) {
  const std::string owner = owner_text(identity);
  // An absent owner compares unequal too, so a space without one takes the path that discards the
  // records.
  if (meta_get(conn, "lan_ad_owner") == owner) return;
  // The deletes and the new owner commit together; otherwise an interruption could leave the old
  // identity's adverts under the new owner. With lan_ad_seq gone, numbering starts again at 1.
  Transaction tx(conn);
  exec(conn, "DELETE FROM sync_meta WHERE " + std::string(kIsLanPeerKey));
  exec(conn, "DELETE FROM sync_meta WHERE key = 'lan_ad_seq'");
  exec(conn,
       "INSERT INTO sync_meta (key, value) VALUES ('lan_ad_owner', ?1) "
       "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
       {owner});
  tx.commit();
}

lan::LanListen listen_record(uint16_t port, const std::vector<lan::IfaceNet>& ifaces) {
  lan::LanListen out{port, {}};
  for (const lan::IfaceNet& net : ifaces) {
    const lan::Ipv4& a = net.addr;
    // The same ranges that check_ad_addr accepts: an address outside them would be refused by a
    // peer running that check.
    bool is_private = a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 0x10) || (a[0] == 192 && a[1] == 168);
    if (!is_private) continue;
    out.addrs.push_back(std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                        std::to_string(a[3]));
    // Counted after the filter, so public addresses do not use up places.
    if (out.addrs.size() == kMaxListenAddrs) break;
  }
  return out;
}

// Without an engine this releases the seats and clears the listen record. With one, the record is
// set only after both the interface list and the port were obtained; a failure in either clears it
// and sets the warning, so a stale port is not advertised.
void start_lan(const LanSeatHandle& seat, SyncShared& shared, const supervisor::SharedDb& db,
               const supervisor::StatusCell& status, EventSender& events, const SyncIdentity& identity) {
  if (!seat) return;
  if (!shared.engine) {
    shared.link_set.listen.reset();
    seat->release_seats();
    return;
  }
  try {
    std::vector<lan::IfaceNet> ifaces = seat->listen_addrs();
    uint16_t port = seat->open_runtime_seat(identity, db, shared);
    shared.link_set.listen = listen_record(port, ifaces);
  } catch (const std::exception& e) {
    shared.link_set.listen.reset();
    set_lan_warning(status, events, e.what());
  }
}

// The status is refreshed last, so the link summary is computed from the state after the teardown.
void stop_lan(const LanSeatHandle& seat, SyncShared& shared, const supervisor::StatusCell& status,
              EventSender& events) {
  teardown_engine(shared);
  shared.link_set.listen.reset();
  if (seat) seat->release_seats();
  update_status(status, events, [&](SyncStatus& s) { refresh_link_summary(shared, s); });
}

engine::EngineOutputs replan_lan(const supervisor::SharedDb& db, const supervisor::StatusCell& status,
                                 EventSender& events, const SyncIdentity& identity, const LanSeatHandle& seat,
                                 SyncShared& shared, AdRecord* ads) {
  // Must run first: the advert decision and the dial plan below both read the listen record it
  // sets.
  start_lan(seat, shared, db, status, events, identity);
  const std::optional<lan::LanListen>& now = shared.link_set.listen;
  bool advertise = false;
  // An advert is due if none went out yet, if the listener differs from the last one advertised (a
  // port change from 5000 to 5001, say), or if a listener was advertised and is now gone. After
  // WithoutListener, a listener still absent asks for nothing.
  if (ads && ads->enabled && !ads->stopped) {
    if (std::holds_alternative<AdRecord::Never>(ads->advertised)) {
      advertise = true;
    } else {
      const auto* last = std::get_if<lan::LanListen>(&ads->advertised);
      advertise = now ? (!last || !(*last == *now)) : last != nullptr;
    }
  }
  if (shared.engine) {
    if (seat) {
      try {
        // A failed plan only warns; a due Hello is still built below.
        seat->plan_dials(identity, db, shared, now.has_value());
      } catch (const std::exception& e) {
        set_lan_warning(status, events, e.what());
      }
    }
  } else {
    shared.dials->clear_dial_map();
  }
  engine::EngineOutputs hellos;
  if (!advertise || !shared.engine) return hellos;
  try {
    // The lock lives inside the try block, so unwinding releases "db" before the handler takes
    // "status"; the two are not held together.
    auto conn = db->lock();
    ops_serve::hello_frames(shared.engine->engine, *conn, "*", engine::PeerLane::Unset, hellos);
  } catch (const std::exception& e) {
    // Drops frames built before the failure. ads->advertised stays unchanged, so the next replan
    // finds the advert still due.
    hellos.clear();
    set_lan_warning(status, events, e.what());
    return hellos;
  }
  // Recorded once the frames are built, not once they are delivered; the caller has to send what
  // is returned.
  if (now) ads->advertised = *now;
  else ads->advertised = AdRecord::WithoutListener{};
  return hellos;
}

// Turns the codec's LanError into qv::Error with the same text, the type this module's callers are
// promised.
Frame encode_lan_wire(const lan::LanWire& wire) {
  try {
    return std::make_shared<const std::vector<uint8_t>>(lan::encode_wire(wire));
  } catch (const lan::LanError& e) {
    throw Error(e.what());
  }
}

// from and to go into both the seal header and the wire frame, and the purpose is derived from the
// message, so the caller cannot pass one that disagrees with it.
Frame seal_lan_frame(const Key32& k_acc, std::string_view account_id, std::string_view from, std::string_view to,
                     const engine::Msg& msg) {
  crypto::SealHeader header{account_id, from, to, engine::msg_purpose(msg)};
  lan::LanWire::Frame frame{std::string(from), std::string(to), crypto::seal(k_acc, header, msg)};
  return encode_lan_wire(lan::LanWire{frame});
}

}  // namespace qv::sync::transport
