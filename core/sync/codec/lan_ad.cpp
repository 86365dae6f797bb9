/*
 * Converts LAN adverts to and from CBOR through the shared record codec, and wraps a kept peer
 * advert as hex text for storage. Reading that text back undoes the steps in reverse order, and
 * each failure becomes an Error naming the device.
 */
#include "sync/codec/lan_ad.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/util/text.h"

namespace qv::sync::lan {

void encode_lan_ad(cbor::Encoder& e, const LanAd& ad) { codec::write_value(e, ad); }
void encode_lan_peer_ad(cbor::Encoder& e, const LanPeerAd& ad) { codec::write_value(e, ad); }

void encode_lan_listen(cbor::Encoder& e, const std::optional<LanListen>& listen) {
  // Writes a key and its value without a map head, so the call belongs inside a map the caller has
  // begun.
  e.key("listen");
  codec::write_value(e, listen);
}

std::optional<LanAd> decode_lan_ad(cbor::Decoder& d) {
  std::optional<LanAd> out;
  codec::read_value(d, out);
  return out;
}

std::optional<LanListen> decode_lan_listen(cbor::Decoder& d) {
  std::optional<LanListen> out;
  codec::read_value(d, out);
  return out;
}

LanPeerAd lan_peer_ad_visit_map(cbor::Decoder& d) { return codec::read_record<LanPeerAd>(d); }

std::string stored_lan_peer_ad(const LanPeerAd& ad) {
  Bytes bytes;
  cbor::Encoder e(bytes);
  encode_lan_peer_ad(e, ad);
  return util::hex_lower(bytes);
}

LanPeerAd read_stored_lan_peer_ad(std::string_view device_id, std::string_view text) {
  const auto bytes = util::parse_hex(text);
  if (!bytes) {
    throw Error(fmt::format("{} 的局域网通告缓存不是 hex:{}", device_id,
                            fmt::format("不是偶数长度的 hex:{} 字符", text.size())));
  }
  cbor::Decoder d(*bytes);
  LanPeerAd ad;
  try {
    ad = lan_peer_ad_visit_map(d);
  } catch (const cbor::DecodeError& e) {
    throw Error(fmt::format("{} 的局域网通告缓存无法解码:{}", device_id, e.what()));
  }
  // Decoding stops after one record, so extra bytes would go unnoticed without this check.
  if (!d.at_end()) throw Error(fmt::format("{} 的局域网通告缓存有尾随字节", device_id));
  return ad;
}

}  // namespace qv::sync::lan
