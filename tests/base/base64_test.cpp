/*
 * Checks the base64 encoder and a strict decoder against known vectors, malformed inputs and round
 * trips. The decoder must accept one spelling for a given byte string, and its error texts are
 * compared exactly.
 */
#include "base/util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::util {
namespace {

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Returns the decoder's error text, or a marker that matches no expected text when the input is
// accepted. Other exception types pass through and fail the test.
std::string refusal(std::string_view text) {
  try {
    base64_decode(text);
  } catch (const Base64Error& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(Base64, RfcVectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64_encode(bytes(plain)), coded);
    EXPECT_EQ(base64_decode(coded), bytes(plain)) << coded;
  }
  // The first three bytes split into the 6-bit values 62, 63, 62, 63, which covers both + and /.
  const std::vector<uint8_t> high = {0xFB, 0xFF, 0xBF, 0x00};
  EXPECT_EQ(base64_encode(high), "+/+/AA==");
  EXPECT_EQ(base64_decode("+/+/AA=="), high);
  EXPECT_EQ(data_url("image/png", bytes("foo")), "data:image/png;base64,Zm9v");
}

TEST(Base64, OnlyTheCanonicalFormIsAccepted) {
  // Symbols are reported by byte value and offsets count from 0. In "Zh==", h is 33 (100001) and
  // its low four bits belong to no byte, so they must be zero, as in "Zg==" where g is 32.
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9-", "Invalid symbol 45, offset 3."},  // URL-safe alphabet
      {"Zm9_", "Invalid symbol 95, offset 3."},
      {"data:image/png;base64,Zm9v", "Invalid symbol 58, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // data after the padding
      {"Z=g=", "Invalid symbol 61, offset 1."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Z===", "Invalid input length: 4"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // left-over bits not zero
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

TEST(Base64, EveryByteRoundTrips) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  // 37 leaves remainder 1 when divided by 3, so successive lengths go through all three padding
  // cases.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::vector<uint8_t> part(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << n;
  }
}

}  // namespace
}  // namespace qv::util
