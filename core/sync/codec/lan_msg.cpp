/*
 * Converts handshake messages to and from CBOR by handing their variant to the shared enum codec.
 */
#include "sync/codec/lan_msg.h"

namespace qv::sync::lan {

codec::Bytes encode_lan_msg(const LanMsg& msg) { return codec::encode_enum(msg.kind); }

LanMsg decode_lan_msg(std::span<const uint8_t> plaintext) {
  cbor::Decoder d(plaintext);
  return LanMsg{codec::read_enum<LanMsg::Kind>(d, "LanMsg")};
}

}  // namespace qv::sync::lan
