// Fuzzes the pairing messages and the two records sealed inside them: whatever decodes must write
// back and read to the same value, and the record checks must answer for any decoded record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sync/codec/pair_wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::sync::pair;
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto m = decode_pair_wire(input)) {
        auto back = decode_pair_wire(encode_pair_wire(*m));
        check(back && *back == *m);
      }
      break;
    case 1:
      if (auto g = decode_account_grant(input)) {
        auto back = decode_account_grant(encode_account_grant(g->account_id, g->k_acc, g->server_url));
        check(back && *back == *g);
        check_account_grant(*g);
      }
      break;
    default:
      if (auto e = decode_device_enroll(input)) {
        auto back = decode_device_enroll(encode_device_enroll(e->device_id, e->pubkey));
        check(back && *back == *e);
        check_device_enroll(*e);
      }
      break;
  }
  return 0;
}
