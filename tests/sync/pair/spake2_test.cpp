/*
 * Checks the SPAKE2 key exchange below the pairing machines: the fixed points M and N, a complete
 * exchange against pinned vectors, the agreement of keys, and the peer messages that finish() must
 * refuse. Each side starts from slot, secret and role, sends its message and finishes with the
 * other's. A differing secret or slot gives no error, only different keys, so the MACs made from
 * the key have to reveal it.
 */
#include "sync/pair/spake2.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdlib>
#include <fstream>

#include "base/util/text.h"
#include "sync/codec/protocol_labels.h"
#include "sync/pair/pair_code.h"
#include "sync/pair/pair_keys.h"
#include "sync/pair/pair_seal.h"

namespace qv::sync::pair {
namespace {

using Scalar = std::array<uint8_t, 32>;

// Fills bytes 0 to 30 with a rising run: 0x01 gives 01 to 1F, 0x80 gives 80 to 9E. Scalars are
// little-endian, so the zero in byte 31 keeps the value small.
Scalar scalar_of(uint8_t first) {
  Scalar s{};
  for (size_t i = 0; i < 31; ++i) s[i] = static_cast<uint8_t>(first + i);  // top byte 0: already below L
  return s;
}

std::string hex(std::span<const uint8_t> b) { return util::hex_lower(b); }
// A view only; the string must outlive it.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Deriving the points from public labels by hash shows that nobody chose them with a known
// discrete logarithm, on which the security of SPAKE2 rests.
TEST(Spake2, PointsAreHashedFromTheirLabels) {
  for (const auto& [label, point] : {std::pair{kSpake2MLabel, kSpake2M}, std::pair{kSpake2NLabel, kSpake2N}}) {
    uint8_t digest[64], p[32];
    crypto_hash_sha512(digest, bytes_of(label).data(), label.size());
    crypto_core_ed25519_from_hash(p, digest);
    EXPECT_EQ(hex(p), hex(point)) << label;
    // This libsodium check also demands the prime-order subgroup, not just a point on the curve.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(point.data()), 1);
  }
  EXPECT_EQ(spake2_identity(Side::Opener, 42), std::string(kOpenerIdLabel) + "/42");
  EXPECT_EQ(spake2_identity(Side::Joiner, 0), std::string(kJoinerIdLabel) + "/0");
}

// The pinned vectors of tests/data/pair_vectors.json, recomputed; QV_RECORD_PAIR_VECTORS=1 writes
// the file instead. tests/crosscheck/pair_vectors.py checks the same file independently.
TEST(Spake2, KnownAnswerVectors) {
  const uint64_t slot = 42;
  const std::string secret = "04HMASW9";
  const Scalar x = scalar_of(0x01), y = scalar_of(0x80);
  const Spake2 a = start_spake2_with_scalar(slot, secret, Side::Opener, x);
  const Spake2 b = start_spake2_with_scalar(slot, secret, Side::Joiner, y);
  Spake2Trace ta, tb;
  const auto ka = a.finish(b.message(), &ta);
  const auto kb = b.finish(a.message(), &tb);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(hex(ka->span()), hex(kb->span()));
  // Equal transcripts mean that both sides order the entries by role, not as own and peer.
  EXPECT_EQ(hex(ta.transcript), hex(tb.transcript));

  // Z = (x*y)*B
  uint8_t xy[32], z[32];
  // Computes Z without either side's masking, so it checks that the blinds w*M and w*N really
  // cancel out. The noclamp variant is needed because clamping would change the product.
  crypto_core_ed25519_scalar_mul(xy, x.data(), y.data());
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(z, xy), 0);
  EXPECT_EQ(hex(ta.z), hex(z));

  const PairKeys keys = derive_pair_keys(ka->span());
  // As eight groups of five bits these 40 bits are 0, 4, 17, 20, 10, 25, 28, 9, which Crockford
  // Base32 writes as 04HMASW9, the secret above.
  const uint8_t secret_bytes[5] = {0x01, 0x23, 0x45, 0x67, 0x89};
  // ordered_json keeps the insertion order, so a new recording differs from the old file only
  // where values changed.
  nlohmann::ordered_json v = {
      {"slot", slot}, {"secret_bytes", hex(secret_bytes)}, {"secret", secret_of_bytes(secret_bytes)},
      {"code", format_code(slot, secret)},
      {"m", hex(kSpake2M)}, {"n", hex(kSpake2N)},
      {"w_label", kSpake2WLabel}, {"id_a", spake2_identity(Side::Opener, slot)}, {"id_b", spake2_identity(Side::Joiner, slot)},
      {"x", hex(x)}, {"y", hex(y)}, {"w", hex(spake2_password_scalar(secret).span())},
      {"msg_a", hex(a.message())}, {"msg_b", hex(b.message())}, {"z", hex(ta.z)}, {"tt", hex(ta.transcript)},
      {"k", hex(ka->span())},
      {"confirm_opener_label", kConfirmOpenerLabel}, {"confirm_joiner_label", kConfirmJoinerLabel},
      {"session_label", kSessionLabel}, {"confirm_context", kConfirmContext},
      {"confirm_opener", hex(keys.confirm_opener.span())}, {"confirm_joiner", hex(keys.confirm_joiner.span())},
      {"session_key", hex(keys.session_key.span())},
      {"mac_opener", hex(confirm_mac(keys.confirm_opener.span()))}, {"mac_joiner", hex(confirm_mac(keys.confirm_joiner.span()))},
      {"aad_label", kPairAadLabel}, {"aad_grant", hex(pair_aad(slot, kPurposeGrant))},
      {"aad_enroll", hex(pair_aad(slot, kPurposeEnroll))},
  };
  const std::string path = std::string(QV_SOURCE_DIR) + "/tests/data/pair_vectors.json";
  // A recording run compares nothing with the file and reports itself as skipped.
  if (std::getenv("QV_RECORD_PAIR_VECTORS")) {
    std::ofstream(path) << v.dump(2) << "\n";
    GTEST_SKIP() << "recorded " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const auto pinned = nlohmann::ordered_json::parse(in);
  // at() throws when the file lacks a name, so adding a value here requires a new recording.
  for (const auto& [name, value] : v.items()) EXPECT_EQ(pinned.at(name), value) << name;
}

TEST(Spake2, SameSecretSameKeyOtherwiseDifferentWithoutError) {
  // Both finishes must succeed even when the inputs differ; the result says only whether the keys
  // match.
  const auto key = [](std::string_view sa, std::string_view sb, uint64_t slot_b) {
    const Spake2 a = start_spake2(7, sa, Side::Opener), b = start_spake2(slot_b, sb, Side::Joiner);
    auto ka = a.finish(b.message()), kb = b.finish(a.message());
    EXPECT_TRUE(ka && kb);
    return ka && kb && hex(ka->span()) == hex(kb->span());
  };
  EXPECT_TRUE(key("04HMASW9", "04HMASW9", 7));
  EXPECT_FALSE(key("04HMASW9", "04HMASWA", 7));
  // The secrets agree here, but the slot is part of both identity strings, so the keys still
  // differ.
  EXPECT_FALSE(key("04HMASW9", "04HMASW9", 8));
  // Fresh scalars each start: two exchanges give two keys.
  const Spake2 a1 = start_spake2(7, "04HMASW9", Side::Opener), a2 = start_spake2(7, "04HMASW9", Side::Opener);
  EXPECT_NE(hex(a1.message()), hex(a2.message()));
}

TEST(Spake2, FinishRefusals) {
  const Spake2 a = start_spake2(7, "04HMASW9", Side::Opener);
  const Spake2 b = start_spake2(7, "04HMASW9", Side::Joiner);
  const auto msg = [](uint8_t side, std::span<const uint8_t> point) {
    std::vector<uint8_t> m;
    m.reserve(1 + point.size());
    m.push_back(side);
    m.insert(m.end(), point.begin(), point.end());
    return m;
  };
  // The joiner's genuine point without its side byte, for reuse in cases where something else is
  // wrong.
  std::vector<uint8_t> y(b.message().begin() + 1, b.message().end());
  std::vector<uint8_t> identity(32, 0);
  // The identity is x = 0, y = 1, and y is stored little-endian.
  identity[0] = 1;
  // An order-8 point (x = 0 is order 1 or 2; this is the well-known order-8 encoding).
  std::vector<uint8_t> order8 = *util::parse_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  std::vector<uint8_t> noncanonical(32, 0xFF);
  noncanonical[31] = 0x7F;  // y = 2^255 - 1 >= p
  std::vector<uint8_t> m_torsion(32);
  // The sum is a canonical curve point of large order but lies outside the prime-order subgroup,
  // so rejecting only small-order points would let it through.
  ASSERT_EQ(crypto_core_ed25519_add(m_torsion.data(), kSpake2M.data(), order8.data()), 0);
  // The joiner's blind itself: unmasks to the identity.
  uint8_t w_n[32];
  // This point is valid by itself. The opener subtracts w*N from the joiner's point, which leaves
  // the identity here, so the refusal has to come after unmasking.
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(w_n, spake2_password_scalar("04HMASW9").data(), kSpake2N.data()), 0);

  std::vector<uint8_t> long_msg = b.message().size() ? msg(kJoinerSideByte, y) : std::vector<uint8_t>{};
  long_msg.push_back(0);
  // The own-side case keeps a genuine point and changes only the side byte, so a side can't be
  // made to finish with a message of its own role.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {std::vector<uint8_t>(b.message().begin(), b.message().end() - 1), "32 bytes"},
      {long_msg, "34 bytes"},
      {msg(kOpenerSideByte, y), "own side byte"},
      {msg(kJoinerSideByte, identity), "identity"},
      {msg(kJoinerSideByte, order8), "order-8 point"},
      {msg(kJoinerSideByte, noncanonical), "non-canonical"},
      {msg(kJoinerSideByte, m_torsion), "M plus order-8"},
      {msg(kJoinerSideByte, w_n), "w*N"},
  };
  for (const auto& [m, what] : cases) EXPECT_FALSE(a.finish(m)) << what;
  // The same object accepts the genuine message after eight refusals, so a failed finish() leaves
  // it usable.
  EXPECT_TRUE(a.finish(b.message()));
}

}  // namespace
}  // namespace qv::sync::pair
