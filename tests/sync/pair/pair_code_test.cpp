/*
 * Checks the pairing code in both directions: secret bytes to text, slot and secret to a grouped
 * code, and typed text back to slot and secret or to an error message. Fixed answers pin the
 * format, a table pins what typing is forgiven, and random round trips tie formatter and parser
 * together. A separate test covers device key generation.
 */
#include "sync/pair/pair_code.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/error.h"

namespace qv::sync::pair {
namespace {

// Flattens either result into one string, so a table row can expect a value or an error alike. The
// slot prints as a number, so 000000042 becomes "42".
std::string parsed(std::string_view code) {
  const auto r = parse_code(code);
  if (const auto* ok = std::get_if<ParsedCode>(&r)) return fmt::format("{} {}", ok->slot, ok->secret);
  return code_error_text(std::get<PairCodeError>(r));
}

TEST(PairCode, KnownAnswers) {
  const uint8_t zero[5] = {0, 0, 0, 0, 0}, ff[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, mixed[5] = {0x01, 0x23, 0x45, 0x67, 0x89};
  EXPECT_EQ(secret_of_bytes(zero), "00000000");
  EXPECT_EQ(secret_of_bytes(ff), "ZZZZZZZZ");
  // Five bytes are 40 bits, read from the top as eight 5-bit digits: 0, 4, 17, 20, 10, 25, 28, 9.
  // The alphabet skips I, L, O and U, so 17 is H and 20 is M.
  EXPECT_EQ(secret_of_bytes(mixed), "04HMASW9");
  EXPECT_EQ(format_code(0, "00000000"), "000000000-0000-0000");
  EXPECT_EQ(format_code(999'999'999, "04HMASW9"), "999999999-04HM-ASW9");
  EXPECT_THROW(format_code(1, "0000000"), Panic);
  EXPECT_THROW(format_code(1'000'000'000, "00000000"), Panic);
}

// Nine digits must precede the first hyphen; later hyphens and whitespace anywhere are dropped.
// Reading stops at a ninth valid character, so ASW9XU reports length 9, while ASWU9X reports the U
// it meets first.
TEST(PairCode, ParseTable) {
  const std::string bad_slot = "配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)";
  const std::pair<std::string_view, std::string> cases[] = {
      {"000000042-04HM-ASW9", "42 04HMASW9"},
      {"000000042-04hm-asw9", "42 04HMASW9"},
      {"000000042-o4HM-ASW9", "42 04HMASW9"},
      {"000000042-IlHM-ASW9", "42 11HMASW9"},
      {" 0000\t00042 -04HM\n-ASW9\r\n", "42 04HMASW9"},
      {"0000\u300000042-04HM\u00A0ASW9", "42 04HMASW9"},   // ideographic space, no-break space
      {"000\u00A0000042-04HM-ASW9", "42 04HMASW9"},
      {"000000042----04--HM-A-S-W9--", "42 04HMASW9"},
      {"00000004204HMASW9", bad_slot},
      {"00000042-04HM-ASW9", bad_slot},
      {"0000000042-04HM-ASW9", bad_slot},
      {"00000a042-04HM-ASW9", bad_slot},
      {"-000000042-04HM-ASW9", bad_slot},
      {"", bad_slot},
      {"000000042-04HM-ASWU", "配对码含无效字符「U」"},
      {"000000042-04HM-ＡSW9", "配对码含无效字符「Ａ」"},   // full-width letter
      {"000000042-04HM－ASW9", "配对码含无效字符「－」"},   // full-width hyphen
      {"000000042-04HM-ASW9X", "配对码长度不对(槽号后应有 8 个字符,读到 9 个)"},
      {"000000042-04HM-ASW9XU", "配对码长度不对(槽号后应有 8 个字符,读到 9 个)"},
      {"000000042-04HM-ASWU9X", "配对码含无效字符「U」"},
      {"000000042-04HM-ASW", "配对码长度不对(槽号后应有 8 个字符,读到 7 个)"},
      {"000000042-", "配对码长度不对(槽号后应有 8 个字符,读到 0 个)"},
      {"000000042-04HM-AS\xFFW9", "配对码含无效字符「\uFFFD」"},  // not UTF-8
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(parsed(code), want) << code;
}

TEST(PairCode, RandomSecretsAndSlotsRoundTrip) {
  for (int i = 0; i < 200; ++i) {
    const std::string secret = gen_secret();
    ASSERT_EQ(secret.size(), 8u);
    // The bound is exclusive, so slots stay within the nine digits format_code accepts.
    const uint64_t slot = randombytes_uniform(1'000'000'000);
    const auto r = parse_code(format_code(slot, secret));
    ASSERT_EQ(std::get<ParsedCode>(r), (ParsedCode{slot, secret}));
  }
}

TEST(PairCode, DeviceKeyIsTheSeedsKey) {
  const DeviceKey key = gen_device_key();
  uint8_t pk[32], sk[64];
  // Ed25519 derives the pair from the seed alone, so the seed is enough to recreate the public
  // key.
  crypto_sign_seed_keypair(pk, sk, key.seed.data());
  EXPECT_EQ(0, memcmp(pk, key.public_key.data(), 32));
  EXPECT_NE(gen_device_key().public_key, key.public_key);
}

}  // namespace
}  // namespace qv::sync::pair
