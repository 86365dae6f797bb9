/*
 * Turns the SPAKE2 shared key into three separate 32-byte keys and makes and checks the
 * key-confirmation MACs. Both MACs cover the same context, so the key alone tells the opener's
 * confirmation from the joiner's.
 */
#include "sync/pair/pair_keys.h"

#include <openssl/hmac.h>
#include <sodium.h>

#include "base/error.h"
#include "base/util/hkdf.h"
#include "base/util/text.h"
#include "sync/codec/protocol_labels.h"

namespace qv::sync::pair {

namespace {

void expand(std::span<const uint8_t> shared_key, std::string_view info, SecretBytes<32>& out) {
  // The empty first argument is the salt. HKDF-SHA256 can give 255 * 32 = 8160 bytes, so 32 is far
  // below its limit.
  if (!util::hkdf_sha256({}, shared_key, util::bytes_of(info), out.span())) panic("32B 远在 HKDF-SHA256 输出上限内");
}

}  // namespace

PairKeys derive_pair_keys(std::span<const uint8_t> shared_key) {
  PairKeys keys;
  expand(shared_key, kConfirmOpenerLabel, keys.confirm_opener);
  expand(shared_key, kConfirmJoinerLabel, keys.confirm_joiner);
  expand(shared_key, kSessionLabel, keys.session_key);
  return keys;
}

PairMac confirm_mac(std::span<const uint8_t, 32> key) {
  PairMac mac;
  unsigned int len = 0;
  const auto context = util::bytes_of(kConfirmContext);
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), context.data(), context.size(), mac.data(), &len) ||
      len != mac.size())
    panic("HMAC-SHA256 无失败路径");
  return mac;
}

bool mac_matches(std::span<const uint8_t> received, std::span<const uint8_t, 32> key) {
  // crypto_verify_32 reads 32 bytes whatever the span holds, so the length must be settled first.
  if (received.size() != 32) return false;
  const PairMac expected = confirm_mac(key);
  return crypto_verify_32(received.data(), expected.data()) == 0;
}

}  // namespace qv::sync::pair
