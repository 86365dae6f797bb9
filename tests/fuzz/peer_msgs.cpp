// Fuzzes the peer messages: sync frames (op records, payloads, adverts inside Hello), snapshot
// messages and kept LAN adverts. Whatever decodes must write back to bytes that read to the same
// value (compared by writing it once more).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sync/codec/boot_msg.h"
#include "sync/codec/lan_ad.h"
#include "sync/codec/msg.h"

namespace {

using qv::cbor::Decoder;
using qv::cbor::DecodeError;
using Bytes = std::vector<uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

Bytes msg_bytes(const qv::sync::engine::Msg& m) {
  Bytes out;
  qv::sync::engine::encode_msg(m, out);
  return out;
}

Bytes boot_bytes(const qv::sync::boot::BootMsg& m) {
  Bytes out;
  qv::sync::boot::encode_boot_msg(m, out);
  return out;
}

Bytes peer_ad_bytes(const qv::sync::lan::LanPeerAd& ad) {
  Bytes out;
  qv::cbor::Encoder e(out);
  qv::sync::lan::encode_lan_peer_ad(e, ad);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0: {
        const Bytes once = msg_bytes(qv::sync::engine::decode_msg(input));
        const auto again = qv::sync::engine::decode_msg(once);
        check(msg_bytes(again) == once);
        check(qv::sync::engine::msg_purpose(again) == qv::sync::engine::msg_purpose(again.kind.index()));
        break;
      }
      case 1: {
        Decoder d(input);
        const auto msg = qv::sync::boot::decode_boot_msg(d);
        Bytes once = boot_bytes(msg);
        Decoder again(once);
        check(qv::sync::boot::decode_boot_msg(again) == msg && again.at_end());
        break;
      }
      default: {
        Decoder d(input);
        const auto ad = qv::sync::lan::lan_peer_ad_visit_map(d);
        Bytes once = peer_ad_bytes(ad);
        Decoder again(once);
        check(qv::sync::lan::lan_peer_ad_visit_map(again) == ad && again.at_end());
        break;
      }
    }
  } catch (const DecodeError&) {
    // Refusing hostile input is the expected outcome.
  }
  return 0;
}
