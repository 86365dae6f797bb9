// LAN adverts: where a device accepts LAN links, and what a device keeps about each peer's advert.
//
// An advert rides in the sealed Hello frame, which authenticates it; it carries no signature of its
// own. All three records are plain maps (the array form is refused when read), fields in the order
// declared below. `listen` is always written, as null when there is no listener. The codec checks
// CBOR types and widths only; every limit on the content belongs to LAN networking.
//
// A kept LanPeerAd is stored in the space's sync_meta as the lower-case hex text of its CBOR
// (key "lan_peer:<device id>"); the sync_meta accessors live with the sync configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/codec/wire_record.h"

namespace qv::sync::lan {

using codec::Bytes;
using codec::Policy;

struct LanListen {
  static constexpr std::string_view kName = "LanListen";
  uint16_t port = 0;               // TCP port of the LAN listener
  std::vector<std::string> addrs;  // each dialled together with port
  template <class S, class V>
  static void each(S& s, V&& v) {
    v("port", s.port);
    v("addrs", s.addrs);
  }
  friend bool operator==(const LanListen&, const LanListen&) = default;
};

struct LanAd {
  static constexpr std::string_view kName = "LanAd";
  Bytes pubkey;     // the advertising device's Ed25519 public key
  uint64_t ad_seq = 0;  // a newer advert carries a larger number
  std::optional<LanListen> listen;  // absent without a LAN listener
  template <class S, class V>
  static void each(S& s, V&& v) {
    v("pubkey", s.pubkey);
    v("ad_seq", s.ad_seq);
    v("listen", s.listen, Policy::Nullable);
  }
  friend bool operator==(const LanAd&, const LanAd&) = default;
};

struct LanPeerAd {
  static constexpr std::string_view kName = "LanPeerAd";
  Bytes pubkey;
  bool key_conflict = false;  // the peer id once advertised another key; the earlier one is kept
  uint64_t ad_seq = 0;
  std::optional<LanListen> listen;
  uint64_t received_at = 0;  // Unix milliseconds when this device accepted the advert
  template <class S, class V>
  static void each(S& s, V&& v) {
    v("pubkey", s.pubkey);
    v("key_conflict", s.key_conflict, Policy::Defaulted);
    v("ad_seq", s.ad_seq);
    v("listen", s.listen, Policy::Nullable);
    v("received_at", s.received_at);
  }
  friend bool operator==(const LanPeerAd&, const LanPeerAd&) = default;
};

// Writers: append to the encoder's vector; cannot fail.
void encode_lan_ad(cbor::Encoder& e, const LanAd& ad);
void encode_lan_peer_ad(cbor::Encoder& e, const LanPeerAd& ad);
// The key "listen", then the LanListen map or null.
void encode_lan_listen(cbor::Encoder& e, const std::optional<LanListen>& listen);

// Readers; throw cbor::DecodeError. Null or undefined reads as absent.
std::optional<LanAd> decode_lan_ad(cbor::Decoder& d);
std::optional<LanListen> decode_lan_listen(cbor::Decoder& d);
LanPeerAd lan_peer_ad_visit_map(cbor::Decoder& d);

// The stored text of a kept advert: lower-case hex, two digits per byte.
std::string stored_lan_peer_ad(const LanPeerAd& ad);
// Reads a stored text back (either case of hex). Throws qv::Error naming the peer:
//   "{id} 的局域网通告缓存不是 hex:不是偶数长度的 hex:{length} 字符"  (odd length or a non-hex character)
//   "{id} 的局域网通告缓存无法解码:{decode error}"
//   "{id} 的局域网通告缓存有尾随字节"
LanPeerAd read_stored_lan_peer_ad(std::string_view device_id, std::string_view text);

}  // namespace qv::sync::lan
