#include "relay/src/codec.h"

namespace qv::relay {

std::optional<ClientMsg> decode_client_msg(std::span<const uint8_t> frame) {
  try {
    cbor::Decoder d(frame);
    ClientMsg msg{sync::codec::read_enum<ClientMsg::Kind>(d, "ClientMsg")};
    if (!d.at_end()) return std::nullopt;  // bytes after the message: no device writes them
    return msg;
  } catch (const cbor::DecodeError&) {
    return std::nullopt;
  }
}

Bytes encode_server_msg(const ServerMsg& msg) { return sync::codec::encode_enum(msg.kind); }

}  // namespace qv::relay
