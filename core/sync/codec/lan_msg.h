// The LAN handshake's two sealed messages: the acceptor's proof (Accept) and the initiator's
// (Confirm). `_d` marks a value of the dialling device, `_l` one of the listening device. Each is
// encoded here, then sealed under the lan purpose into the blob of the LanWire frame of the same
// name. The codec accepts byte fields of any length; the handshake checks them.
#pragma once

#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/codec/wire_record.h"

namespace qv::sync::lan {

struct LanMsg {
  struct Accept {
    static constexpr std::string_view kName = "Accept";
    codec::Bytes nonce_d;  // the Intro's nonce, echoed
    codec::Bytes nonce_l;  // 32 random bytes of the acceptor
    codec::Bytes sig_l;    // the acceptor's Ed25519 signature
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("nonce_d", s.nonce_d);
      v("nonce_l", s.nonce_l);
      v("sig_l", s.sig_l);
    }
    friend bool operator==(const Accept&, const Accept&) = default;
  };
  struct Confirm {
    static constexpr std::string_view kName = "Confirm";
    codec::Bytes nonce_l;  // the acceptor's nonce, echoed
    codec::Bytes sig_d;    // the initiator's Ed25519 signature
    template <class S, class V>
    static void each(S& s, V&& v) {
      v("nonce_l", s.nonce_l);
      v("sig_d", s.sig_d);
    }
    friend bool operator==(const Confirm&, const Confirm&) = default;
  };
  using Kind = std::variant<Accept, Confirm>;
  Kind kind;
  friend bool operator==(const LanMsg&, const LanMsg&) = default;
};

codec::Bytes encode_lan_msg(const LanMsg& msg);
// One message from the start of the plaintext; what follows is not read. Throws cbor::DecodeError.
LanMsg decode_lan_msg(std::span<const uint8_t> plaintext);

}  // namespace qv::sync::lan
