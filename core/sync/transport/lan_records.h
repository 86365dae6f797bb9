// The LAN records of a space and its LAN presence.
//
// Records (sync_meta, all bound to the identity named by lan_ad_owner and discarded together when
// it changes):
//   "lan_peer:<device id>"  a peer's kept advert, lower-case hex of its CBOR
//   "lan_ad_seq"            the number of this device's last advert, canonical decimal
//   "lan_ad_owner"          "<account id>/<device id>"
// The record accessors take the space's connection; the caller holds "db". Failures are thrown as
// qv::Error (or the database's SqlError) with the text to show.
//
// The prefix test is a byte comparison of the key's first nine characters, never LIKE: LIKE folds
// ASCII case, so a foreign "LAN_PEER:x" row would be counted, listed and then fail the prefix strip.
// Count, listing and the owner check's delete agree on exactly which rows are LAN records.
//
// Presence: start_lan, stop_lan and replan_lan run in the space's sync task, which owns SyncShared.
// They take "status" only around a status change and "db" only around the Hello build, never both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/codec/lan_ad.h"
#include "sync/codec/lan_wire.h"
#include "sync/codec/msg.h"
#include "sync/engine/engine_output.h"
#include "sync/transport/lan_addr.h"
#include "sync/transport/shared.h"
#include "sync/transport/status_publish.h"
#include "syncconf/config.h"

namespace qv::sync::transport {

inline constexpr std::string_view kLanPeerPrefix = "lan_peer:";
inline constexpr size_t kMaxListenAddrs = 8;
inline constexpr std::string_view kLanAdSeqExhausted = "lan_ad_seq 已到 u64::MAX:本设备局域网通告停用(绝不回绕)";

using PeerAdList = std::vector<std::pair<std::string, lan::LanPeerAd>>;

std::optional<lan::LanPeerAd> load_lan_peer_ad(const Conn& conn, std::string_view device_id);
void store_lan_peer_ad(const Conn& conn, std::string_view device_id, const lan::LanPeerAd& ad);
int64_t count_lan_peer_ads(const Conn& conn);
// In key order (device-id order). One unreadable record fails the whole listing; a record that
// vanished between the key scan and its read is skipped.
PeerAdList list_lan_peer_ads(const Conn& conn);
// The device ids of the pairs whose advert is marked as a key conflict, in the same order.
std::vector<std::string> key_conflict_devices(const PeerAdList& ads);
std::vector<std::string> lan_disabled_peers(const Conn& conn);
// The number for this device's next advert, stored before it is returned (a crash may skip a
// number, never repeat one). Damaged or exhausted (kLanAdSeqExhausted): throws, nothing stored.
uint64_t lan_ad_seq(const Conn& conn);
// Makes identity the owner of the records; a different (or absent) owner drops every lan_peer
// record and lan_ad_seq in the same transaction.
void set_lan_ad_owner(const Conn& conn, const SyncIdentity& identity);

// What the space's LAN presence asks of the LAN networking (the shared LAN state with its runtime
// seats and the dial planner): lan_net::RuntimeSeat in the program, recording fakes in tests; none
// when the space runs without LAN. Each call throws qv::Error with the user text of a failure.
class LanSeat {
 public:
  virtual ~LanSeat() = default;
  // This machine's IPv4 addresses with their prefix lengths, loopback excluded.
  virtual std::vector<lan::IfaceNet> listen_addrs() = 0;
  // Opens (or keeps) the runtime's seat and binds its listener; the listener's port. Accepted links
  // go to the link-up sender given at construction.
  virtual uint16_t open_runtime_seat(const SyncIdentity& identity, const supervisor::SharedDb& db,
                                     SyncShared& shared) = 0;
  // Releases every seat of this runtime and ends the tasks admitted under it.
  virtual void release_seats() = 0;
  // Plans the dials from the stored adverts.
  virtual void plan_dials(const SyncIdentity& identity, const supervisor::SharedDb& db, SyncShared& shared,
                          bool has_listen) = 0;
};
using LanSeatHandle = std::shared_ptr<LanSeat>;

// The listen record from the interface list: private addresses only, in the order listed, at most 8.
lan::LanListen listen_record(uint16_t port, const std::vector<lan::IfaceNet>& ifaces);

void start_lan(const LanSeatHandle& seat, SyncShared& shared, const supervisor::SharedDb& db,
               const supervisor::StatusCell& status, EventSender& events, const SyncIdentity& identity);
// REQUIRES: neither "ops works" nor "status" held (tears the engine down).
void stop_lan(const LanSeatHandle& seat, SyncShared& shared, const supervisor::StatusCell& status,
              EventSender& events);
// Refreshes the presence and the dials; the Hello frames for "*" when the advert must go out again.
engine::EngineOutputs replan_lan(const supervisor::SharedDb& db, const supervisor::StatusCell& status,
                                 EventSender& events, const SyncIdentity& identity, const LanSeatHandle& seat,
                                 SyncShared& shared, AdRecord* ads);

// The LAN error text on failure (thrown as qv::Error).
Frame encode_lan_wire(const lan::LanWire& wire);
Frame seal_lan_frame(const Key32& k_acc, std::string_view account_id, std::string_view from, std::string_view to,
                     const engine::Msg& msg);

}  // namespace qv::sync::transport
