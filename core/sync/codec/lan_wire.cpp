#include "sync/codec/lan_wire.h"

#include <fmt/format.h>

namespace qv::sync::lan {

LanError::LanError(Kind kind, uint64_t bytes)
    : kind_(kind),
      bytes_(bytes),
      text_(kind == Kind::FrameUndecodable ? std::string("局域网帧无法解码")
                                           : fmt::format("局域网帧超上限({} 字节)", bytes)) {}

Bytes encode_wire(const LanWire& msg) {
  // The prefix's room comes first, so prefix and body are built in one buffer without a copy.
  Bytes out(kLengthPrefixBytes, 0);
  cbor::Encoder e(out);
  codec::write_enum(e, msg.kind);
  const size_t body = out.size() - kLengthPrefixBytes;
  if (body > kFrameLimit) throw LanError::frame_too_large(body);
  for (size_t i = 0; i < kLengthPrefixBytes; ++i) out[i] = static_cast<uint8_t>(body >> (8 * (3 - i)));
  return out;
}

uint32_t frame_length(std::span<const uint8_t, kLengthPrefixBytes> prefix) {
  return uint32_t{prefix[0]} << 24 | uint32_t{prefix[1]} << 16 | uint32_t{prefix[2]} << 8 | prefix[3];
}

void check_frame_length(uint64_t n, bool handshake_finished) {
  if (n == 0) throw LanError::frame_undecodable();
  if (n > (handshake_finished ? kFrameLimit : kHandshakeFrameLimit)) throw LanError::frame_too_large(n);
}

LanWire decode_lan_wire(cbor::Decoder& d) { return LanWire{codec::read_enum<LanWire::Kind>(d, "LanWire")}; }

LanWire decode_wire(std::span<const uint8_t> body, bool handshake_finished) {
  if (body.size() > (handshake_finished ? kFrameLimit : kHandshakeFrameLimit))
    throw LanError::frame_too_large(body.size());
  try {
    cbor::Decoder d(body);
    LanWire out = decode_lan_wire(d);
    if (!d.at_end()) throw LanError::frame_undecodable();
    return out;
  } catch (const cbor::DecodeError&) {
    throw LanError::frame_undecodable();
  }
}

}  // namespace qv::sync::lan
