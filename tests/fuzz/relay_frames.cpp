// Fuzzes the relay frame codec from both sides: server frames as the device reads them, client
// frames as the test relay reads them. Whatever decodes must write back and read to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/src/codec.h"
#include "sync/codec/relay_msg.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  if (data[0] & 1) {
    if (auto msg = qv::sync::transport::decode_server_msg(input)) {
      auto back = qv::sync::transport::decode_server_msg(qv::relay::encode_server_msg(*msg));
      check(back && *back == *msg);
    }
  } else {
    if (auto msg = qv::relay::decode_client_msg(input)) {
      auto back = qv::relay::decode_client_msg(qv::sync::transport::encode_client_msg(*msg));
      check(back && *back == *msg);
    }
  }
  return 0;
}
