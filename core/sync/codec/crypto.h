// Sealed peer payloads: what one device of an account sends another (sync frames, snapshot
// transfers, the LAN handshake) travels encrypted and authenticated under a key that only holders
// of the 32-byte account key can derive, bound to account, sender, recipient and purpose.
//
// Layout of a sealed payload (the carrier knows its length):
//   nonce (24 random bytes) | XChaCha20-Poly1305 ciphertext of the value's CBOR | tag (16 bytes)
// so a payload is at least 40 bytes long.
//
// Purpose keys: HKDF-SHA256, no salt, the account key as input keying material, info the 16-byte
// kSealKeyInfoPrefix followed at once by the purpose's label; 32 bytes out. Keys are derived afresh
// for every call and wiped on every path (also when unwinding); nothing is cached.
//
// Associated data: the CBOR array [1, account_id, from, to, label] with shortest heads, the texts as
// the caller gave them (neither checked nor normalised).
//
// Both operations are pure and lock-free; any thread may call them at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/codec/boot_msg.h"
#include "sync/codec/msg.h"
#include "sync/codec/protocol_labels.h"

namespace qv::sync::crypto {

using Key32 = std::array<uint8_t, 32>;

inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kSealedMinBytes = kNonceBytes + kTagBytes;

// What a payload is bound to. The texts are borrowed for the duration of one call. `to` is the
// recipient's device id, or "*" for every device of the account.
struct SealHeader {
  std::string_view account_id;
  std::string_view from;
  std::string_view to;
  KeyKind kind = KeyKind::Op;
};

// Why open failed; it carries no further detail.
enum class OpenError {
  TooShort,       // fewer than 40 bytes; nothing was derived
  DecryptFailed,  // the tag did not verify under this key and header
  DecodeFailed,   // authentic, but the plaintext is not one value of the expected type
};

// The purpose key for a label (raw bytes, no terminator), or for a kind's label. An HKDF failure is a
// broken invariant and panics "32B 远在 HKDF-SHA256 输出上限(8160B)内".
Key32 derive_key(const Key32& account_key, std::string_view label);
Key32 derive_key(const Key32& account_key, KeyKind kind);

std::vector<uint8_t> frame_aad(const SealHeader& header);

// Seals an encoded value: exactly kSealedMinBytes longer than the plaintext, in one allocation.
// Encryption cannot fail in memory; a failure panics "XChaCha20-Poly1305 加密无失败路径".
std::vector<uint8_t> seal_plaintext(const Key32& account_key, const SealHeader& header,
                                    std::span<const uint8_t> plaintext);
// The plaintext of an authentic payload, or TooShort / DecryptFailed.
std::variant<std::vector<uint8_t>, OpenError> open_plaintext(const Key32& account_key, const SealHeader& header,
                                                             std::span<const uint8_t> sealed);

std::vector<uint8_t> seal(const Key32& account_key, const SealHeader& header, const engine::Msg& msg);
std::vector<uint8_t> seal(const Key32& account_key, const SealHeader& header, const boot::BootMsg& msg);

// Decodes the first value of the plaintext (what follows it is not read; nesting at most 256).
template <class T>
std::variant<T, OpenError> open(const Key32& account_key, const SealHeader& header, std::span<const uint8_t> sealed);
template <>
std::variant<engine::Msg, OpenError> open<engine::Msg>(const Key32&, const SealHeader&, std::span<const uint8_t>);
template <>
std::variant<boot::BootMsg, OpenError> open<boot::BootMsg>(const Key32&, const SealHeader&, std::span<const uint8_t>);

}  // namespace qv::sync::crypto
