/*
 * Converts a BootMsg to and from CBOR by handing its variant to the shared enum codec.
 */
#include "sync/codec/boot_msg.h"

namespace qv::sync::boot {

void encode_boot_msg(const BootMsg& msg, std::vector<uint8_t>& out) {
  cbor::Encoder e(out);
  codec::write_enum(e, msg.kind);
}

BootMsg decode_boot_msg(cbor::Decoder& d) { return BootMsg{codec::read_enum<BootMsg::Kind>(d, "BootMsg")}; }

}  // namespace qv::sync::boot
