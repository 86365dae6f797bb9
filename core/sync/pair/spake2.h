// SPAKE2 over the Ed25519 prime-order group, asymmetric: the opener is side A, the joiner side B.
//
//   M, N  fixed points hashed from their labels (no one knows their discrete logarithms)
//   w     SHA-512(w label || the secret's 8 ASCII bytes) reduced mod L
//   A:    X = x*B + w*M, message 0x41 || X        B: Y = y*B + w*N, message 0x42 || Y
//   A:    Z = x*(Y - w*N)                          B: Z = y*(X - w*M)      (both: Z = xy*B)
//   K  =  SHA-256(TT), TT = len||idA || len||idB || len||X || len||Y || len||Z || len||w
//         (each len 8 bytes little-endian; points without their side byte)
//   idA = opener label "/" slot, idB = joiner label "/" slot (decimal, no leading zeros)
//
// A wrong secret is not seen here: both sides finish and hold different keys; the key
// confirmation finds it. Scalars, w and the key are wiped when they go out of use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/codec/secret_bytes.h"

namespace qv::sync::pair {

enum class Side : uint8_t { Opener, Joiner };

inline constexpr size_t kSpake2MessageBytes = 33;
inline constexpr uint8_t kOpenerSideByte = 0x41;  // "A"
inline constexpr uint8_t kJoinerSideByte = 0x42;  // "B"
using Spake2Message = std::array<uint8_t, kSpake2MessageBytes>;
using SharedKey = SecretBytes<32>;

// The encodings of M and N, shipped so that no device hashes them at run time.
extern const std::array<uint8_t, 32> kSpake2M;
extern const std::array<uint8_t, 32> kSpake2N;

// For known-answer tests: the values a finish computed, besides the key.
struct Spake2Trace {
  std::array<uint8_t, 32> z;
  std::vector<uint8_t> transcript;
};

// One side's exchange between its start and its finish. Move-only; wiped when destroyed.
class Spake2 {
 public:
  Spake2(Spake2&&) noexcept = default;
  Spake2& operator=(Spake2&&) noexcept = default;

  const Spake2Message& message() const { return message_; }

  // The shared key from the peer's message, or nothing when the message is not 33 bytes, does
  // not carry the other side's byte or a valid point of the prime-order group, or the exchange
  // reaches the identity. trace is for tests only.
  std::optional<SharedKey> finish(std::span<const uint8_t> peer, Spake2Trace* trace = nullptr) const;

 private:
  friend Spake2 start_spake2_with_scalar(uint64_t, std::string_view, Side, std::span<const uint8_t, 32>);
  Spake2() = default;

  Side side_ = Side::Opener;
  SecretBytes<32> scalar_;  // x or y
  SecretBytes<32> w_;
  std::array<uint8_t, 32> own_point_{};
  std::string id_a_, id_b_;
  Spake2Message message_{};
};

// REQUIRES: secret is the canonical 8-character secret. Draws the side's scalar from the random
// source.
Spake2 start_spake2(uint64_t slot, std::string_view secret, Side side);
// The same with a given scalar (reduced mod L). Tests only: known-answer vectors.
Spake2 start_spake2_with_scalar(uint64_t slot, std::string_view secret, Side side, std::span<const uint8_t, 32> scalar);

// The password scalar and the two identities, exposed for known-answer tests.
SecretBytes<32> spake2_password_scalar(std::string_view secret);
std::string spake2_identity(Side side, uint64_t slot);

}  // namespace qv::sync::pair
