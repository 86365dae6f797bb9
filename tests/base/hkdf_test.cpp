/*
 * Checks HKDF with SHA-256 against published vectors from RFC 5869 and at the limit of its output
 * length.
 */
#include "base/util/hkdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/util/text.h"

namespace qv::util {
namespace {

// Ascending bytes; the longest run here, 80 from 0xb0, ends exactly at 0xff, so nothing wraps.
std::vector<uint8_t> bytes_from(int first, int count) {
  std::vector<uint8_t> out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(first + i));
  return out;
}

// RFC 5869, appendix A, test cases 1 to 3 (SHA-256).
TEST(Hkdf, Rfc5869Sha256Cases) {
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    std::string okm;
  };
  // Parentheses give 22 copies of 0x0b; braces would give two bytes.
  const std::vector<uint8_t> ikm22(22, 0x0b);
  const Case cases[] = {
      {ikm22, bytes_from(0x00, 13), bytes_from(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {bytes_from(0x00, 80), bytes_from(0x60, 80), bytes_from(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275"
       "600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {ikm22, {}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // The caller's buffer sets the output length: 84 hex digits ask for 42 bytes.
    std::vector<uint8_t> out(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, out));
    EXPECT_EQ(hex_lower(out), c.okm);
  }
}

TEST(Hkdf, RefusesMoreThanTheLargestOutput) {
  // RFC 5869 allows 255 blocks of 32 bytes, 8160 in all. One byte more is refused, the limit
  // itself is accepted.
  std::vector<uint8_t> out(kHkdfSha256MaxOutput + 1, 0xAA);
  const std::vector<uint8_t> ikm(32, 1);
  EXPECT_FALSE(hkdf_sha256({}, ikm, {}, out));
  out.resize(kHkdfSha256MaxOutput);
  EXPECT_TRUE(hkdf_sha256({}, ikm, {}, out));
}

}  // namespace
}  // namespace qv::util
