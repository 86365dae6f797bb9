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

namespace {

// Opens a sealed payload of at least kSealedMinBytes into `into`: the tag is checked first without
// any output, since a frame is tried under several purposes and fails under all but one (a failed
// check then costs one pass of the MAC and touches no buffer; libsodium would zero the output of a
// failed decryption). Only an authentic payload is copied, once, into `into` and decrypted there in
// place. Returns false, with `into` untouched, when the tag does not verify.
bool open_into(const Key32& account_key, const SealHeader& header, std::span<const uint8_t> sealed,
               std::vector<uint8_t>& into) {
  WipedKey key(account_key, header.kind);
  const std::vector<uint8_t> aad = frame_aad(header);
  const uint8_t* nonce = sealed.data();
  const std::span<const uint8_t> cipher = sealed.subspan(kNonceBytes, sealed.size() - kSealedMinBytes);
  const uint8_t* tag = cipher.data() + cipher.size();
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, cipher.data(), cipher.size(), tag,
                                                          aad.data(), aad.size(), nonce, key.data()) != 0)
    return false;
  into.assign(cipher.begin(), cipher.end());
  // An empty payload has nothing to decrypt once its tag verified (and an empty vector has no buffer to hand over).
  if (into.empty()) return true;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(into.data(), nullptr, into.data(), into.size(), tag,
                                                          aad.data(), aad.size(), nonce, key.data()) != 0)
    panic("已验过的密文解不开(必是 bug)");
  return true;
}

}  // namespace

std::variant<std::vector<uint8_t>, OpenError> open_plaintext(const Key32& account_key, const SealHeader& header,
                                                             std::span<const uint8_t> sealed) {
  if (sealed.size() < kSealedMinBytes) return OpenError::TooShort;
  std::vector<uint8_t> plain;
  if (!open_into(account_key, header, sealed, plain)) return OpenError::DecryptFailed;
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

// The plaintext of a frame being decoded. It lives in a buffer its thread keeps, so opening a
// frame allocates nothing but what the decoded value holds: a fresh buffer per frame would be
// handed back to the system when freed and faulted in again by the next frame, which costs more
// than decrypting it. Wiped after every use; a buffer grown past kKeptBytes is released.
class FrameScratch {
 public:
  static constexpr size_t kKeptBytes = size_t{1} << 20;
  FrameScratch() : bytes_(buffer()) {}
  ~FrameScratch() {
    sodium_memzero(bytes_.data(), bytes_.size());
    bytes_.clear();
    if (bytes_.capacity() > kKeptBytes) bytes_.shrink_to_fit();
  }
  FrameScratch(const FrameScratch&) = delete;
  FrameScratch& operator=(const FrameScratch&) = delete;
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  static std::vector<uint8_t>& buffer() {
    thread_local std::vector<uint8_t> kept;
    return kept;
  }
  std::vector<uint8_t>& bytes_;
};

template <class T, class Decode>
std::variant<T, OpenError> open_as(const Key32& account_key, const SealHeader& header,
                                   std::span<const uint8_t> sealed, Decode decode) {
  if (sealed.size() < kSealedMinBytes) return OpenError::TooShort;
  FrameScratch scratch;
  if (!open_into(account_key, header, sealed, scratch.bytes())) return OpenError::DecryptFailed;
  try {
    return decode(std::span<const uint8_t>(scratch.bytes()));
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
