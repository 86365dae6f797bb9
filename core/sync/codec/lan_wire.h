// LAN link frames: everything that crosses a LAN link, in both directions, is a sequence of frames
// of one LanWire each.
//
// Frame on the TCP stream: N (4 bytes, unsigned big-endian), then N bytes of body holding exactly
// one LanWire and nothing after it. N is never 0; a reader accepts N up to 4096 until the link's
// handshake has finished and up to 1,048,576 afterwards (the limit itself included); a writer never
// produces a body above 1,048,576 in any state. A reader checks N against the limit before it
// allocates the body (check_frame_length). Stream I/O itself belongs to LAN networking.
//
// Body: {variant: {fields in declaration order}}; Ping and Pong are struct variants without fields,
// written with an empty content map. Read form: the lenient rules of oplog/cbor.h, except that no
// byte may follow the value (so an array content must hold exactly its fields).
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/codec/wire_record.h"

namespace qv::sync::lan {

using codec::Bytes;

inline constexpr size_t kHandshakeFrameLimit = 4096;
inline constexpr size_t kFrameLimit = 1048576;
inline constexpr size_t kLengthPrefixBytes = 4;

// A LAN link failure. This codec raises the two kinds below; LAN networking adds its own.
class LanError : public std::exception {
 public:
  // The kinds of the whole LAN link layer: framing, handshake and link pump. FrameTooLarge and
  // VersionMismatch carry a number, OutOfOrder and BadMaterial a fixed detail text.
  enum class Kind {
    FrameUndecodable,
    FrameTooLarge,
    VersionMismatch,
    OutOfOrder,
    NoMatchingSpace,
    AmbiguousSpace,
    DuplicateIntro,
    ReplayCacheFull,
    KeyNotLearned,
    AlreadyLinked,
    Unreadable,
    NonceEcho,
    BadSignature,
    BadMaterial,
  };
  static LanError frame_undecodable() { return LanError(Kind::FrameUndecodable, 0); }
  static LanError frame_too_large(uint64_t bytes) { return LanError(Kind::FrameTooLarge, bytes); }
  static LanError version_mismatch(uint64_t ver) { return LanError(Kind::VersionMismatch, ver); }
  // REQUIRES: detail outlives the error (the details are static texts).
  static LanError out_of_order(std::string_view detail) { return LanError(Kind::OutOfOrder, 0, detail); }
  static LanError bad_material(std::string_view detail) { return LanError(Kind::BadMaterial, 0, detail); }
  // A kind without payload.
  static LanError of(Kind kind) { return LanError(kind, 0); }

  Kind kind() const { return kind_; }
  uint64_t bytes() const { return bytes_; }  // FrameTooLarge: the refused length; VersionMismatch: the version
  std::string_view detail() const { return detail_; }  // OutOfOrder, BadMaterial
  // "局域网帧无法解码", "局域网帧超上限({n} 字节)", "局域网握手乱序:{detail}", ...
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  LanError(Kind kind, uint64_t bytes, std::string_view detail = {});
  Kind kind_;
  uint64_t bytes_;
  std::string_view detail_;
  std::string text_;
};

struct LanWire {
  struct Intro {  // sent in clear by the dialling device
    static constexpr std::string_view kName = "Intro";
    uint64_t ver = 0;  // link protocol version (1)
    std::string from;  // the dialling device's id
    Bytes nonce_d;     // 32 fresh random bytes
    Bytes mac;         // HMAC-SHA256 under a key derived from the account key
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("ver", s.ver);
      v("from", s.from);
      v("nonce_d", s.nonce_d);
      v("mac", s.mac);
    }
    friend bool operator==(const Intro&, const Intro&) = default;
  };
  template <const char* Name>
  struct Sealed {  // Accept, Confirm: a sealed LanMsg
    static constexpr std::string_view kName = Name;
    Bytes blob;
    template <class S, class V>
    static void each(S& s, V&& v) { v("blob", s.blob); }
    friend bool operator==(const Sealed&, const Sealed&) = default;
  };
  struct Frame {  // a sealed peer payload from `from` to `to` (a device id or "*")
    static constexpr std::string_view kName = "Frame";
    std::string from;
    std::string to;
    Bytes blob;
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("from", s.from);
      v("to", s.to);
      v("blob", s.blob);
    }
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  template <const char* Name>
  struct Empty {  // Ping, Pong
    static constexpr std::string_view kName = Name;
    template <class S, class V>
    static void each(S&, V&&) {}
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  static constexpr char kAccept[] = "Accept", kConfirm[] = "Confirm", kPing[] = "Ping", kPong[] = "Pong";
  using Accept = Sealed<kAccept>;
  using Confirm = Sealed<kConfirm>;
  using Ping = Empty<kPing>;
  using Pong = Empty<kPong>;

  using Kind = std::variant<Intro, Accept, Confirm, Frame, Ping, Pong>;
  Kind kind;
  friend bool operator==(const LanWire&, const LanWire&) = default;
};

// The complete frame, prefix included, in one buffer. Throws LanError::frame_too_large with the body
// length when the body would exceed kFrameLimit.
Bytes encode_wire(const LanWire& msg);

// The body length a prefix announces.
uint32_t frame_length(std::span<const uint8_t, kLengthPrefixBytes> prefix);
// What a reader checks before it allocates the body: throws LanError::frame_undecodable for 0 and
// LanError::frame_too_large(n) above the limit of the handshake state.
void check_frame_length(uint64_t n, bool handshake_finished);

// One frame body (the bytes after the prefix). Throws LanError: frame_too_large(body length) above
// the limit of the handshake state, frame_undecodable for everything else (the reason is dropped).
LanWire decode_wire(std::span<const uint8_t> body, bool handshake_finished);
// One LanWire at the decoder's position. Throws cbor::DecodeError.
LanWire decode_lan_wire(cbor::Decoder& d);

}  // namespace qv::sync::lan
