/*
 * Builds one side's masked SPAKE2 message and turns the peer's message into a shared key.
 * start_spake2 draws a scalar and hands it to start_spake2_with_scalar, which fills the object;
 * finish only reads it. Both devices must use the same slot and secret with opposite sides,
 * because the identities and w enter the hashed transcript.
 */
#include "sync/pair/spake2.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/error.h"
#include "base/util/sha256.h"
#include "base/util/wallclock.h"
#include "base/util/text.h"
#include "sync/codec/protocol_labels.h"

namespace qv::sync::pair {

// crypto_core_ed25519_from_hash(SHA-512(label)) of kSpake2MLabel and kSpake2NLabel.
const std::array<uint8_t, 32> kSpake2M = {
    0x3f, 0xb6, 0xc7, 0x32, 0x29, 0x64, 0x7f, 0x41, 0x69, 0x92, 0x58, 0xea, 0x70, 0x83, 0xc7, 0x75,
    0x51, 0x77, 0x9d, 0xc4, 0xf9, 0xa1, 0xd0, 0x3a, 0x86, 0xa4, 0x6a, 0x5d, 0x07, 0x4b, 0x86, 0x60};
const std::array<uint8_t, 32> kSpake2N = {
    0x15, 0x52, 0x73, 0x51, 0xad, 0x24, 0x6d, 0x63, 0x15, 0xa4, 0xbf, 0xb7, 0xa0, 0x3e, 0x2b, 0x8f,
    0x53, 0x90, 0x29, 0xa6, 0x78, 0xff, 0x5a, 0x43, 0x2a, 0x1f, 0x7f, 0xcb, 0xd6, 0x37, 0xa7, 0x27};

namespace {

using Point = std::array<uint8_t, 32>;

// The length prefix keeps field borders unambiguous: without it "ab", "c" and "a", "bc" would hash
// alike. A 32-byte field starts with 0x20 and seven zero bytes.
void append_field(std::vector<uint8_t>& tt, std::span<const uint8_t> field) {
  uint64_t n = field.size();
  for (int i = 0; i < 8; ++i, n >>= 8) tt.push_back(static_cast<uint8_t>(n & 0xFF));
  tt.insert(tt.end(), field.begin(), field.end());
}

// out = scalar*B + w*blind. Fails only for a zero scalar or w, which the random source and
// SHA-512 never give in practice; a failure is a program fault.
Point masked_point(const SecretBytes<32>& scalar, const SecretBytes<32>& w, const Point& blind) {
  Point base, mask, out;
  // The noclamp calls use the scalars exactly as reduced mod L; clamping would change their bits
  // and so the point sent.
  if (crypto_scalarmult_ed25519_base_noclamp(base.data(), scalar.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(mask.data(), w.data(), blind.data()) != 0 ||
      crypto_core_ed25519_add(out.data(), base.data(), mask.data()) != 0)
    panic("SPAKE2 起步的点运算不该失败(标量为零?)");
  return out;
}

}  // namespace

SecretBytes<32> spake2_password_scalar(std::string_view secret) {
  std::vector<uint8_t> input(kSpake2WLabel.begin(), kSpake2WLabel.end());
  input.insert(input.end(), secret.begin(), secret.end());
  SecretBytes<crypto_hash_sha512_BYTES> digest;
  crypto_hash_sha512(digest.data(), input.data(), input.size());
  // A plain vector does not wipe itself, so this copy of the secret is zeroed by hand.
  sodium_memzero(input.data(), input.size());
  SecretBytes<32> w;
  crypto_core_ed25519_scalar_reduce(w.data(), digest.data());
  return w;
}

std::string spake2_identity(Side side, uint64_t slot) {
  return fmt::format("{}/{}", side == Side::Opener ? kOpenerIdLabel : kJoinerIdLabel, slot);
}

Spake2 start_spake2_with_scalar(uint64_t slot, std::string_view secret, Side side, std::span<const uint8_t, 32> scalar) {
  Spake2 s;
  s.side_ = side;
  s.id_a_ = spake2_identity(Side::Opener, slot);
  s.id_b_ = spake2_identity(Side::Joiner, slot);
  s.w_ = spake2_password_scalar(secret);
  SecretBytes<64> wide;  // reduce mod L, so any 32 bytes make a scalar
  std::copy(scalar.begin(), scalar.end(), wide.data());
  crypto_core_ed25519_scalar_reduce(s.scalar_.data(), wide.data());
  s.own_point_ = masked_point(s.scalar_, s.w_, side == Side::Opener ? kSpake2M : kSpake2N);
  s.message_[0] = side == Side::Opener ? kOpenerSideByte : kJoinerSideByte;
  std::copy(s.own_point_.begin(), s.own_point_.end(), s.message_.begin() + 1);
  return s;
}

Spake2 start_spake2(uint64_t slot, std::string_view secret, Side side) {
  SecretBytes<64> wide;
  random::fill(wide.span());
  SecretBytes<32> scalar;
  // Reducing 64 random bytes leaves almost no bias; the second reduction in
  // start_spake2_with_scalar changes nothing, as the value is already below L.
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
  return start_spake2_with_scalar(slot, secret, side, scalar.span());
}

std::optional<SharedKey> Spake2::finish(std::span<const uint8_t> peer, Spake2Trace* trace) const {
  const uint8_t want_side = side_ == Side::Opener ? kJoinerSideByte : kOpenerSideByte;
  // The size test comes first so that peer[0] is never read from an empty span. The side byte also
  // turns away our own message sent back: an opener accepts only 0x42.
  if (peer.size() != kSpake2MessageBytes || peer[0] != want_side) return std::nullopt;
  Point peer_point;
  std::copy(peer.begin() + 1, peer.end(), peer_point.begin());
  // Refuses non-canonical encodings, non-points, small-order points and points with a torsion
  // part: the peer must stay in the prime-order group, or Z would leak bits of our scalar.
  if (crypto_core_ed25519_is_valid_point(peer_point.data()) != 1) return std::nullopt;

  // This must be the blind the peer added at its start, the opposite of our own.
  const Point& peer_blind = side_ == Side::Opener ? kSpake2N : kSpake2M;
  SecretBytes<32> mask, unmasked, z;
  if (crypto_scalarmult_ed25519_noclamp(mask.data(), w_.data(), peer_blind.data()) != 0) return std::nullopt;
  // With equal w this leaves the peer's scalar times B; with another w a multiple of the blind
  // remains and the keys differ.
  if (crypto_core_ed25519_sub(unmasked.data(), peer_point.data(), mask.data()) != 0) return std::nullopt;
  // -1 when the unmasked point is the identity (the peer sent w*N itself) or the product is.
  if (crypto_scalarmult_ed25519_noclamp(z.data(), scalar_.data(), unmasked.data()) != 0) return std::nullopt;

  // X is the opener's point on both devices; ordering by own and peer would give two different
  // transcripts.
  const Point& x_point = side_ == Side::Opener ? own_point_ : peer_point;
  const Point& y_point = side_ == Side::Opener ? peer_point : own_point_;
  std::vector<uint8_t> tt;
  // This is the exact final size: growing tt later would leave copies of Z and w in freed memory
  // that the wipe below cannot reach, so a new field must be counted here.
  tt.reserve(6 * 8 + id_a_.size() + id_b_.size() + 4 * 32);
  append_field(tt, util::bytes_of(id_a_));
  append_field(tt, util::bytes_of(id_b_));
  append_field(tt, x_point);
  append_field(tt, y_point);
  append_field(tt, z.span());
  append_field(tt, w_.span());
  auto digest = util::sha256(tt);
  SharedKey key{std::span<const uint8_t, 32>(digest)};
  if (trace) {
    std::copy(z.data(), z.data() + 32, trace->z.begin());
    trace->transcript = tt;
  }
  // These plain buffers hold the key, Z and w; the trace has to be filled before they are zeroed.
  sodium_memzero(digest.data(), digest.size());
  sodium_memzero(tt.data(), tt.size());
  return key;
}

}  // namespace qv::sync::pair
