// Fuzzes the LAN codecs: frame bodies under both limits (a body that decodes must be exactly what
// the encoder writes for its value, or another accepted form of it), handshake messages, and the
// stored text of a kept advert.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/error.h"
#include "sync/codec/lan_ad.h"
#include "sync/codec/lan_msg.h"
#include "sync/codec/lan_wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::sync::lan;
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0:
      case 1: {
        const bool finished = data[0] % 4 == 1;
        const LanWire m = decode_wire(input, finished);
        check(input.size() <= (finished ? kFrameLimit : kHandshakeFrameLimit));
        const auto frame = encode_wire(m);
        check(frame_length(std::span<const uint8_t, 4>(frame.data(), 4)) == frame.size() - 4);
        check(decode_wire(std::span(frame).subspan(4), true) == m);
        break;
      }
      case 2: {
        const LanMsg m = decode_lan_msg(input);
        check(decode_lan_msg(encode_lan_msg(m)) == m);
        break;
      }
      default: {
        const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
        const LanPeerAd ad = read_stored_lan_peer_ad("D", text);
        check(read_stored_lan_peer_ad("D", stored_lan_peer_ad(ad)) == ad);
        break;
      }
    }
  } catch (const LanError&) {
  } catch (const qv::cbor::DecodeError&) {
  } catch (const qv::Error&) {
  }
  return 0;
}
