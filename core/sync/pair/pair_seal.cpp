/*
 * Seals and opens the payloads of a pairing with XChaCha20-Poly1305 and words the pairing errors.
 * seal_payload and open_payload both build their associated data with pair_aad, so a payload opens
 * only under the session key, slot and purpose it was sealed with.
 */
#include "sync/pair/pair_seal.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/error.h"
#include "base/util/wallclock.h"
#include "oplog/cbor.h"
#include "sync/codec/protocol_labels.h"

namespace qv::sync::pair {

std::string pair_error_text(const PairError& error) {
  switch (error.kind) {
    case PairError::Kind::Decode: return "配对消息无法解码(两端版本不一致?)";
    case PairError::Kind::OutOfOrder: return fmt::format("配对协议乱序:{}", error.reason);
    case PairError::Kind::KeyExchange: return "配对密钥交换失败";
    case PairError::Kind::CodeMismatch: return "配对码校验不过(对端输入的配对码不对?)";
    case PairError::Kind::Decrypt: return "配对材料解密失败";
    case PairError::Kind::Invalid: return fmt::format("配对材料不合法:{}", error.reason);
  }
  panic("PairError 只有六种");
}

std::vector<uint8_t> pair_aad(uint64_t slot, std::string_view purpose) {
  std::vector<uint8_t> out;
  cbor::Encoder e(out);
  // The count must match the three items that follow. Both devices have to produce the same bytes
  // here, so a change to an item or the order makes payloads from the other side fail to open.
  e.array(3);
  e.text(kPairAadLabel);
  e.uint(slot);
  e.text(purpose);
  return out;
}

std::vector<uint8_t> seal_payload(std::span<const uint8_t, 32> session_key, uint64_t slot, std::string_view purpose,
                                  std::span<const uint8_t> plaintext) {
  const std::vector<uint8_t> aad = pair_aad(slot, purpose);
  // The layout is a 24-byte nonce, the ciphertext, then a 16-byte tag: 10 bytes of plaintext give
  // 50.
  std::vector<uint8_t> out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plaintext.size() +
                           crypto_aead_xchacha20poly1305_ietf_ABYTES);
  // A nonce this long can be drawn at random for each message, with no counter shared between the
  // devices.
  random::fill(std::span(out.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES));
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &written,
                                                 plaintext.data(), plaintext.size(), aad.data(), aad.size(), nullptr,
                                                 out.data(), session_key.data()) != 0)
    panic("XChaCha20-Poly1305 加密无失败路径");
  return out;
}

std::optional<std::vector<uint8_t>> open_payload(std::span<const uint8_t, 32> session_key, uint64_t slot,
                                                 std::string_view purpose, std::span<const uint8_t> sealed) {
  // Also keeps the subtraction that sizes `plain` from wrapping round on short input.
  if (sealed.size() < kSealedMinBytes) return std::nullopt;
  const std::vector<uint8_t> aad = pair_aad(slot, purpose);
  const size_t nonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  std::vector<uint8_t> plain(sealed.size() - kSealedMinBytes);
  unsigned long long written = 0;
  // A wrong key, slot or purpose and a changed byte all fail the same tag check, so the caller
  // learns just that opening failed. The nonce is read from the front of `sealed`.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data() + nonce,
                                                 sealed.size() - nonce, aad.data(), aad.size(), sealed.data(),
                                                 session_key.data()) != 0)
    return std::nullopt;
  plain.resize(written);
  return plain;
}

}  // namespace qv::sync::pair
