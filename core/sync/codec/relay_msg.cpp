#include "sync/codec/relay_msg.h"

namespace qv::sync::transport {

Bytes encode_client_msg(const ClientMsg& msg) { return codec::encode_enum(msg.kind); }

std::optional<ServerMsg> decode_server_msg(std::span<const uint8_t> frame) {
  try {
    cbor::Decoder d(frame);
    return ServerMsg{codec::read_enum<ServerMsg::Kind>(d, "ServerMsg")};
  } catch (const cbor::DecodeError&) {
    return std::nullopt;  // the reason is dropped: callers only say the frame is undecodable
  }
}

}  // namespace qv::sync::transport
