#include "sync/codec/crypto.h"

#include <sodium.h>

#include "base/error.h"
#include "base/util/hkdf.h"
#include "base/util/wallclock.h"
#include "oplog/cbor.h"

namespace qv::sync::crypto {

namespace {

// Wipes a derived key when it goes out of scope, also while an exception unwinds.
class WipedKey {
 public:
  WipedKey(const Key32& account_key, KeyKind kind) : key_(derive_key(account_key, kind)) {}
  ~WipedKey() { sodium_memzero(key_.data(), key_.size()); }
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  const uint8_t* data() const { return key_.data(); }

 private:
  Key32 key_;
};

}  // namespace

Key32 derive_key(const Key32& account_key, std::string_view label) {
  std::vector<uint8_t> info(kSealKeyInfoPrefix.begin(), kSealKeyInfoPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  Key32 out{};
  if (!util::hkdf_sha256({}, account_key, info, out)) panic("32B 远在 HKDF-SHA256 输出上限(8160B)内");
  return out;
}

Key32 derive_key(const Key32& account_key, KeyKind kind) { return derive_key(account_key, key_kind_label(kind)); }

std::vector<uint8_t> frame_aad(const SealHeader& header) {
  std::vector<uint8_t> out;
  out.reserve(8 + header.account_id.size() + header.from.size() + header.to.size() + 8);
  cbor::Encoder e(out);
  e.array(5);
  e.uint(1);
  e.text(header.account_id);
  e.text(header.from);
  e.text(header.to);
  e.text(key_kind_label(header.kind));
  return out;
}

std::vector<uint8_t> seal_plaintext(const Key32& account_key, const SealHeader& header,
                                    std::span<const uint8_t> plaintext) {
  WipedKey key(account_key, header.kind);
  std::vector<uint8_t> out(kNonceBytes + plaintext.size() + kTagBytes);
  random::fill(std::span(out.data(), kNonceBytes));
  const std::vector<uint8_t> aad = frame_aad(header);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &written, plaintext.data(),
                                                 plaintext.size(), aad.data(), aad.size(), nullptr, out.data(),
                                                 key.data()) != 0)
    panic("XChaCha20-Poly1305 加密无失败路径");
  return out;
}

std::variant<std::vector<uint8_t>, OpenError> open_plaintext(const Key32& account_key, const SealHeader& header,
                                                             std::span<const uint8_t> sealed) {
  if (sealed.size() < kSealedMinBytes) return OpenError::TooShort;
  WipedKey key(account_key, header.kind);
  const std::vector<uint8_t> aad = frame_aad(header);
  std::vector<uint8_t> plain(sealed.size() - kSealedMinBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data() + kNonceBytes,
                                                 sealed.size() - kNonceBytes, aad.data(), aad.size(), sealed.data(),
                                                 key.data()) != 0)
    return OpenError::DecryptFailed;
  plain.resize(written);
  return plain;
}

std::vector<uint8_t> seal(const Key32& account_key, const SealHeader& header, const engine::Msg& msg) {
  std::vector<uint8_t> plain;
  engine::encode_msg(msg, plain);
  return seal_plaintext(account_key, header, plain);
}

std::vector<uint8_t> seal(const Key32& account_key, const SealHeader& header, const boot::BootMsg& msg) {
  std::vector<uint8_t> plain;
  boot::encode_boot_msg(msg, plain);
  return seal_plaintext(account_key, header, plain);
}

namespace {

template <class T, class Decode>
std::variant<T, OpenError> open_as(const Key32& account_key, const SealHeader& header,
                                   std::span<const uint8_t> sealed, Decode decode) {
  auto opened = open_plaintext(account_key, header, sealed);
  if (auto* error = std::get_if<OpenError>(&opened)) return *error;
  const auto& plain = std::get<std::vector<uint8_t>>(opened);
  try {
    return decode(std::span<const uint8_t>(plain));
  } catch (const cbor::DecodeError&) {
    return OpenError::DecodeFailed;
  }
}

}  // namespace

template <>
std::variant<engine::Msg, OpenError> open<engine::Msg>(const Key32& account_key, const SealHeader& header,
                                                       std::span<const uint8_t> sealed) {
  return open_as<engine::Msg>(account_key, header, sealed,
                              [](std::span<const uint8_t> plain) { return engine::decode_msg(plain); });
}

template <>
std::variant<boot::BootMsg, OpenError> open<boot::BootMsg>(const Key32& account_key, const SealHeader& header,
                                                           std::span<const uint8_t> sealed) {
  return open_as<boot::BootMsg>(account_key, header, sealed, [](std::span<const uint8_t> plain) {
    cbor::Decoder d(plain);
    return boot::decode_boot_msg(d);
  });
}

}  // namespace qv::sync::crypto
