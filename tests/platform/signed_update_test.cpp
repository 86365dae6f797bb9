// The pieces the updater trusts: version precedence and minisign verification.
#include <gtest/gtest.h>

#include "platform/minisign.h"
#include "platform/semver.h"
#include "util/minisign_signer.h"

namespace qv::platform {
namespace {

TEST(SemVerTest, PrecedenceAndRefusedTexts) {
  // Each is lower than the next.
  const std::vector<std::string> ascending = {"0.9.9",       "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",
                                              "1.0.0",       "1.0.1",            "1.2.0",         "1.10.0",
                                              "2.0.0"};
  // Neighbours are compared in both directions, so the sign must flip with the order. Numeric
  // parts compare as numbers: beta.2 is below beta.11 and 1.2.0 below 1.10.0, though text order
  // says the reverse.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_TRUE(compare_semver(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_semver(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata has no part in precedence, and a leading v is accepted.
  EXPECT_TRUE(compare_semver(*parse_semver("1.2.3+build.7"), *parse_semver("v1.2.3")) == 0);
  // Refused are missing or extra parts, leading zeros, empty parts, letters in the core and a
  // sign.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1.2.3+", "1..3", "-1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(MinisignTest, ASignatureVerifiesOnlyForItsDataItsKeyAndItsComment) {
  test::MinisignSigner signer, other;
  const std::string data = "the new program";
  MinisignKey key = parse_minisign_key(signer.public_key_setting());
  EXPECT_EQ(signer.public_key_setting().size(), 152u);
  EXPECT_EQ(parse_minisign_key(signer.public_key_file()).public_key, key.public_key);
  // Both minisign forms must verify, the one that signs a hash of the data and the one that signs
  // the data itself. The return value is the text of the trusted comment.
  for (bool prehashed : {true, false}) {
    EXPECT_EQ(verify_minisign(key, signer.sign(test::bytes_of(data), prehashed), test::bytes_of(data)),
              "timestamp:1765000000");
  }

  using Kind = MinisignError::Kind;
  // Turns the thrown error into its kind. An accepted signature gives an empty optional, which
  // equals none of the kinds expected below, so a wrong acceptance fails too.
  auto kind_of = [&](const MinisignKey& k, const std::string& sig, const std::string& signed_data) {
    try {
      verify_minisign(k, sig, test::bytes_of(signed_data));
    } catch (const MinisignError& e) {
      return std::optional(e.kind);
    }
    return std::optional<Kind>();
  };
  std::string good = signer.sign(test::bytes_of(data));
  std::string forged_comment = good;
  // The replacement has the same 20 characters but for the last digit. The signature over the data
  // still holds, so the one that covers the trusted comment has to catch this.
  forged_comment.replace(forged_comment.find("timestamp:1765000000"), 20, "timestamp:1765000001");
  EXPECT_EQ(kind_of(key, good, data + "!"), Kind::BadSignature);
  EXPECT_EQ(kind_of(key, forged_comment, data), Kind::BadSignature);
  // A signature by another key is reported as WrongKey, apart from altered data under the right
  // key.
  EXPECT_EQ(kind_of(key, other.sign(test::bytes_of(data)), data), Kind::WrongKey);
  // The first text has all four lines but far too few signature bytes; the next is cut before its
  // trusted comment.
  EXPECT_EQ(kind_of(key, "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", data), Kind::BadSignatureFormat);
  EXPECT_EQ(kind_of(key, good.substr(0, good.find("trusted comment")), data), Kind::BadSignatureFormat);
  EXPECT_THROW(parse_minisign_key("not base64!"), MinisignError);
  // The second line is valid base64 but decodes to two bytes, too short for a key.
  EXPECT_THROW(parse_minisign_key("untrusted comment: x\nRWQ=\n"), MinisignError);
}

}  // namespace
}  // namespace qv::platform
