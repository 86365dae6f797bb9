/*
 * Checks how pairing payloads are sealed and how pairing errors are worded. The associated data is
 * compared byte by byte, as both devices must build it identically; the sealing tests then change
 * one input at a time and expect the opening to fail.
 */
#include "sync/pair/pair_seal.h"

#include <gtest/gtest.h>

#include "sync/codec/pair_wire.h"
#include "sync/codec/protocol_labels.h"
#include "util/cbor_bytes.h"

namespace qv::sync::pair {
namespace {

using K = PairError::Kind;

using namespace qv::test;

TEST(PairSeal, AadBytes) {
  // 6F is the CBOR head of a text string of 15 bytes, so the label must have exactly that length.
  const std::string label_hex = "6F " + hex_of(Bytes(kPairAadLabel.begin(), kPairAadLabel.end()));
  // The slots sit on the edges where the CBOR integer head grows: 23 fits in the head byte, 24
  // needs one more byte, 256 two, 65536 four and 2^32 eight.
  const std::pair<uint64_t, std::string> slots[] = {
      {0, "00"}, {23, "17"}, {24, "18 18"}, {255, "18 FF"}, {256, "19 01 00"}, {65536, "1A 00 01 00 00"},
      {uint64_t{1} << 32, "1B 00 00 00 01 00 00 00 00"}, {999'999'999, "1A 3B 9A C9 FF"},
  };
  for (const auto& [slot, head] : slots) {
    // 83 opens an array of three: label, slot, purpose. 65 heads the five letters of "grant".
    EXPECT_EQ(hex_of(pair_aad(slot, kPurposeGrant)), "83 " + label_hex + " " + head + " 65 67 72 61 6E 74") << slot;
  }
  EXPECT_EQ(hex_of(pair_aad(1, kPurposeEnroll)), "83 " + label_hex + " 01 66 65 6E 72 6F 6C 6C");
}

TEST(PairSeal, OpensOnlyUnderItsKeySlotAndPurpose) {
  const std::array<uint8_t, 32> key{7}, other{8};
  const Bytes plain = {1, 2, 3};
  const Bytes sealed = seal_payload(key, 5, kPurposeGrant, plain);
  ASSERT_EQ(sealed.size(), 40u + plain.size());
  EXPECT_EQ(open_payload(key, 5, kPurposeGrant, sealed), plain);
  EXPECT_NE(seal_payload(key, 5, kPurposeGrant, plain), sealed);  // fresh nonce

  Bytes flipped = sealed;
  flipped[30] ^= 1;
  Bytes nonce_flipped = sealed;
  nonce_flipped[0] ^= 1;
  EXPECT_FALSE(open_payload(key, 6, kPurposeGrant, sealed));
  EXPECT_FALSE(open_payload(key, 5, kPurposeEnroll, sealed));
  EXPECT_FALSE(open_payload(other, 5, kPurposeGrant, sealed));
  EXPECT_FALSE(open_payload(key, 5, kPurposeGrant, flipped));
  EXPECT_FALSE(open_payload(key, 5, kPurposeGrant, nonce_flipped));
  // One byte short of the 40 that sealing adds, so it can't be a sealed payload.
  EXPECT_FALSE(open_payload(key, 5, kPurposeGrant, Bytes(39, 0)));

  // 40 authentic bytes open to nothing, which is then no record.
  const Bytes empty = seal_payload(key, 5, kPurposeGrant, {});
  ASSERT_EQ(empty.size(), 40u);
  const auto opened = open_payload(key, 5, kPurposeGrant, empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  EXPECT_FALSE(decode_account_grant(*opened));
}

TEST(PairSeal, ErrorTexts) {
  const std::pair<PairError, std::string> cases[] = {
      {{K::Decode, {}}, "配对消息无法解码(两端版本不一致?)"},
      {{K::OutOfOrder, "此刻不该有人入槽"}, "配对协议乱序:此刻不该有人入槽"},
      {{K::KeyExchange, {}}, "配对密钥交换失败"},
      {{K::CodeMismatch, {}}, "配对码校验不过(对端输入的配对码不对?)"},
      {{K::Decrypt, {}}, "配对材料解密失败"},
      {{K::Invalid, "server_url 为空"}, "配对材料不合法:server_url 为空"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(pair_error_text(error), text);
}

}  // namespace
}  // namespace qv::sync::pair
