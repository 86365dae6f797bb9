/*
 * Frames LAN messages as a length prefix followed by a CBOR body, and builds the error texts for
 * the link. A sender calls encode_wire once; on the receiving side frame_length reads the prefix,
 * check_frame_length judges it, and decode_wire parses the body. Both receiving checks take
 * handshake_finished, which selects the size limit, so the two calls must agree on it.
 */
#include "sync/codec/lan_wire.h"

#include <fmt/format.h>

namespace qv::sync::lan {

namespace {

std::string lan_error_text_of(LanError::Kind kind, uint64_t n, std::string_view detail) {
  using K = LanError::Kind;
  switch (kind) {
    case K::FrameUndecodable: return "局域网帧无法解码";
    case K::FrameTooLarge: return fmt::format("局域网帧超上限({} 字节)", n);
    case K::VersionMismatch: return fmt::format("局域网协议版本不符(对端 {})", n);
    case K::OutOfOrder: return fmt::format("局域网握手乱序:{}", detail);
    case K::NoMatchingSpace: return "局域网 Intro 无匹配空间";
    case K::AmbiguousSpace: return "局域网 Intro 多空间命中(拒)";
    case K::DuplicateIntro: return "局域网 Intro 重复(已抑制)";
    case K::ReplayCacheFull: return "局域网重复抑制缓存已满";
    case K::KeyNotLearned: return "尚未从服务器鉴权路学得该设备的验证钥";
    case K::AlreadyLinked: return "该对端已有活跃直连链路";
    case K::Unreadable: return "局域网握手密文解不开";
    case K::NonceEcho: return "局域网握手 nonce 回显不符";
    case K::BadSignature: return "局域网握手签名验证不过";
    case K::BadMaterial: return fmt::format("局域网握手材料不合法:{}", detail);
  }
  // Reached only when kind holds a value outside the cases above.
  return "局域网帧无法解码";
}

}  // namespace

LanError::LanError(Kind kind, uint64_t bytes, std::string_view detail)
    : kind_(kind), bytes_(bytes), detail_(detail), text_(lan_error_text_of(kind, bytes, detail)) {}

Bytes encode_wire(const LanWire& msg) {
  // The prefix's room comes first, so prefix and body are built in one buffer without a copy.
  Bytes out(kLengthPrefixBytes, 0);
  cbor::Encoder e(out);
  codec::write_enum(e, msg.kind);
  const size_t body = out.size() - kLengthPrefixBytes;
  // The size is known only after encoding. Only kFrameLimit applies here; the handshake limit is
  // enforced by the receiving functions.
  if (body > kFrameLimit) throw LanError::frame_too_large(body);
  // Most significant byte first, as frame_length expects: a body of 300 bytes gives 00 00 01 2C.
  for (size_t i = 0; i < kLengthPrefixBytes; ++i) out[i] = static_cast<uint8_t>(body >> (8 * (3 - i)));
  return out;
}

uint32_t frame_length(std::span<const uint8_t, kLengthPrefixBytes> prefix) {
  return uint32_t{prefix[0]} << 24 | uint32_t{prefix[1]} << 16 | uint32_t{prefix[2]} << 8 | prefix[3];
}

void check_frame_length(uint64_t n, bool handshake_finished) {
  // An empty body cannot hold a CBOR value, so zero counts as undecodable, not as a size error.
  if (n == 0) throw LanError::frame_undecodable();
  if (n > (handshake_finished ? kFrameLimit : kHandshakeFrameLimit)) throw LanError::frame_too_large(n);
}

LanWire decode_lan_wire(cbor::Decoder& d) { return LanWire{codec::read_enum<LanWire::Kind>(d, "LanWire")}; }

LanWire decode_wire(std::span<const uint8_t> body, bool handshake_finished) {
  // Tested again on the actual body, so the limit holds even if the caller skipped
  // check_frame_length.
  if (body.size() > (handshake_finished ? kFrameLimit : kHandshakeFrameLimit))
    throw LanError::frame_too_large(body.size());
  try {
    cbor::Decoder d(body);
    LanWire out = decode_lan_wire(d);
    // The body must be exactly one message; trailing bytes give the same error as malformed CBOR.
    if (!d.at_end()) throw LanError::frame_undecodable();
    return out;
  } catch (const cbor::DecodeError&) {
    throw LanError::frame_undecodable();
  }
}

}  // namespace qv::sync::lan
