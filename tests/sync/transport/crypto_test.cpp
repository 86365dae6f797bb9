/*
 * Checks sealing on two levels: first key derivation, header bytes, seal and open with a header
 * the test supplies, then open_frame, which is told the addresses but not the purpose and has to
 * find it. A sealed payload opens under the account key and header it was sealed with; a mismatch
 * gives an OpenError from open and one of the result variants from open_frame. Frames come from
 * seal, or from seal_plaintext where the content must not be a valid message.
 */
#include "sync/codec/crypto.h"

#include <gtest/gtest.h>

#include "base/util/hkdf.h"
#include "base/util/text.h"
#include "fixtures/sync_keys.h"
#include "sync/transport/frame_hooks.h"

namespace qv::sync::crypto {
namespace {

using engine::Msg;

constexpr std::string_view kAcc = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kFrom = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
constexpr std::string_view kTo = "01HZY3M7Q8R9S0T1V2W3X4Y5Z6";


Msg hello() { return Msg{Msg::Hello{{{std::string(kFrom), 7}}, std::nullopt, std::nullopt}}; }

TEST(Sealing, HkdfMeetsRfc5869CaseThree) {  // no salt, no info: the form the purpose keys use
  // The size of okm tells the function how much output to produce, so it is set to 42 before the
  // call.
  std::vector<uint8_t> ikm(22, 0x0b), okm(42);
  ASSERT_TRUE(util::hkdf_sha256({}, ikm, {}, okm));
  EXPECT_EQ(util::hex_lower(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Sealing, PurposeKeysAreHkdfOfPrefixAndLabel) {
  // The expected key is rebuilt by hand from the prefix followed by the label, without a salt.
  // Changing either gives other keys, and frames sealed earlier would no longer open.
  std::vector<uint8_t> info(kSealKeyInfoPrefix.begin(), kSealKeyInfoPrefix.end());
  info.insert(info.end(), {'b', 'l', 'o', 'b'});
  Key32 expected{};
  ASSERT_TRUE(util::hkdf_sha256({}, test::kAccKey, info, expected));
  EXPECT_EQ(derive_key(test::kAccKey, KeyKind::Blob), expected);
  // Purposes must not share a key, or a frame could be decrypted under the wrong one.
  EXPECT_NE(derive_key(test::kAccKey, KeyKind::Op), derive_key(test::kAccKey, KeyKind::Ctl));
}

// Sender and recipient each build these bytes on their own and the tag covers them, so a change in
// the encoding would make frames from the other side fail. Hence the literal.
TEST(Sealing, FrameAadIsTheFixedCborArray) {
  EXPECT_EQ(util::hex_lower(frame_aad({kAcc, kFrom, "*", KeyKind::Op})),
            "8501781a303141525a334e44454b54535634525246465136394735464156781a30314258355a5a4b424b41435441563957"
            "455647454d4d56525a612a626f70");
}

TEST(Sealing, RoundTripWithAFreshNonceEachTime) {
  SealHeader header{kAcc, kFrom, kTo, KeyKind::Ctl};
  auto a = seal(test::kAccKey, header, hello());
  auto b = seal(test::kAccKey, header, hello());
  // Equal input must not give equal output, since the nonce is drawn anew for each seal.
  EXPECT_NE(a, b);
  std::vector<uint8_t> plain;
  engine::encode_msg(hello(), plain);
  // The overhead is fixed at 24 nonce bytes in front and a 16-byte tag behind: a 10-byte message
  // seals to 50.
  EXPECT_EQ(a.size(), plain.size() + kSealedMinBytes);
  for (const auto& sealed : {a, b}) {
    auto opened = open<Msg>(test::kAccKey, header, sealed);
    ASSERT_TRUE(std::holds_alternative<Msg>(opened));
    EXPECT_EQ(std::get<Msg::Hello>(std::get<Msg>(opened).kind), std::get<Msg::Hello>(hello().kind));
  }
}

TEST(Sealing, ShortAndEmptyPayloads) {
  SealHeader header{kAcc, kFrom, kTo, KeyKind::Op};
  // One byte less than nonce and tag need, so it is refused for its length and not as a failed
  // decryption.
  std::vector<uint8_t> short39(39, 0);
  EXPECT_EQ(std::get<OpenError>(open<Msg>(test::kAccKey, header, short39)), OpenError::TooShort);
  auto empty = seal_plaintext(test::kAccKey, header, {});  // 40 authentic bytes, nothing to decode
  ASSERT_EQ(empty.size(), 40u);
  EXPECT_EQ(std::get<OpenError>(open<Msg>(test::kAccKey, header, empty)), OpenError::DecodeFailed);
}

TEST(Sealing, AnyChangeBreaksTheTag) {
  const SealHeader header{kAcc, kFrom, kTo, KeyKind::Ctl};
  const auto sealed = seal(test::kAccKey, header, hello());
  // Insists on DecryptFailed: a different error, such as TooShort or DecodeFailed, counts as a
  // miss.
  auto fails = [&](const Key32& key, const SealHeader& h, const std::vector<uint8_t>& bytes) {
    auto opened = open<Msg>(key, h, bytes);
    return std::holds_alternative<OpenError>(opened) && std::get<OpenError>(opened) == OpenError::DecryptFailed;
  };
  EXPECT_TRUE(fails(test::kAccKey, {kTo, kFrom, kTo, KeyKind::Ctl}, sealed));     // account
  EXPECT_TRUE(fails(test::kAccKey, {kAcc, kTo, kTo, KeyKind::Ctl}, sealed));      // sender
  EXPECT_TRUE(fails(test::kAccKey, {kAcc, kFrom, kFrom, KeyKind::Ctl}, sealed));  // recipient
  EXPECT_TRUE(fails(test::kAccKey, {kAcc, kFrom, kTo, KeyKind::Op}, sealed));     // purpose, not DecodeFailed
  EXPECT_TRUE(fails(test::key_of(0x11), header, sealed));                         // account key
  // Offsets 0 and 23 are the ends of the nonce, 24 is the first ciphertext byte and the last byte
  // belongs to the tag.
  for (size_t at : {size_t{0}, size_t{23}, size_t{24}, sealed.size() - 1}) {      // nonce, ciphertext, tag
    auto flipped = sealed;
    flipped[at] ^= 0x01;
    EXPECT_TRUE(fails(test::kAccKey, header, flipped)) << at;
  }
  auto appended = sealed;
  appended.push_back(0);
  EXPECT_TRUE(fails(test::kAccKey, header, appended));
}

// The star is bound into the frame like an ordinary recipient, so open does not accept the frame
// under the receiver's own address; the caller has to name the star.
TEST(Sealing, BroadcastOpensOnlyAsBroadcast) {
  const auto sealed = seal(test::kAccKey, {kAcc, kFrom, "*", KeyKind::Ctl}, hello());
  EXPECT_TRUE(std::holds_alternative<Msg>(open<Msg>(test::kAccKey, {kAcc, kFrom, "*", KeyKind::Ctl}, sealed)));
  EXPECT_EQ(std::get<OpenError>(open<Msg>(test::kAccKey, {kAcc, kFrom, kTo, KeyKind::Ctl}, sealed)),
            OpenError::DecryptFailed);
}

// --- open_frame ---------------------------------------------------------------------------------

using transport::OpenedFrame;

// The defaults describe the rightful recipient; a test overrides to or account to play a wrong
// one. The sender is fixed to kFrom.
OpenedFrame::Kind open_at_recipient(const std::vector<uint8_t>& sealed, std::string_view to = kTo,
                                    std::string_view account = kAcc) {
  return transport::open_frame(account, test::kAccKey, kFrom, to, sealed).kind;
}

TEST(OpenFrame, PurposeMustFitTheVariant) {
  auto ctl = seal(test::kAccKey, {kAcc, kFrom, kTo, KeyKind::Ctl}, hello());
  EXPECT_TRUE(std::holds_alternative<OpenedFrame::Message>(open_at_recipient(ctl)));
  // This frame authenticates and decodes, but a Hello belongs under Ctl. The result names the
  // purpose it was sealed with.
  auto op = seal(test::kAccKey, {kAcc, kFrom, kTo, KeyKind::Op}, hello());
  auto mismatch = open_at_recipient(op);
  ASSERT_TRUE(std::holds_alternative<OpenedFrame::KindMismatch>(mismatch));
  EXPECT_EQ(std::get<OpenedFrame::KindMismatch>(mismatch).label, "op");

  Msg chunk{Msg::BlobChunk{"img", "tr", 3, true, engine::Bytes(1000, 7)}};
  auto blob = seal(test::kAccKey, {kAcc, kFrom, kTo, KeyKind::Blob}, chunk);
  auto opened = open_at_recipient(blob);
  ASSERT_TRUE(std::holds_alternative<OpenedFrame::Message>(opened));
  EXPECT_EQ(std::get<Msg::BlobChunk>(std::get<OpenedFrame::Message>(opened).msg.kind),
            std::get<Msg::BlobChunk>(chunk.kind));

  // Boot frames carry a BootMsg instead of a Msg and come out in a variant of their own.
  boot::BootMsg req{boot::BootMsg::Req{}};
  auto boot_frame = seal(test::kAccKey, {kAcc, kFrom, kTo, KeyKind::Boot}, req);
  auto booted = open_at_recipient(boot_frame);
  ASSERT_TRUE(std::holds_alternative<OpenedFrame::Boot>(booted));
  EXPECT_EQ(std::get<OpenedFrame::Boot>(booted).msg, req);
}

TEST(OpenFrame, UnreadableAndUndecodable) {
  auto ctl = seal(test::kAccKey, {kAcc, kFrom, kTo, KeyKind::Ctl}, hello());
  EXPECT_TRUE(std::holds_alternative<OpenedFrame::Unreadable>(open_at_recipient(ctl, kFrom)));        // recipient
  EXPECT_TRUE(std::holds_alternative<OpenedFrame::Unreadable>(open_at_recipient(ctl, kTo, kFrom)));  // account
  // Too short to hold nonce and tag, which is reported the same way as a frame that fails to
  // decrypt.
  EXPECT_TRUE(std::holds_alternative<OpenedFrame::Unreadable>(open_at_recipient(std::vector<uint8_t>(39))));
  // A BootMsg sealed under op authenticates there but is no Msg: the search stops, boot is not tried.
  auto boot_under_op = seal(test::kAccKey, {kAcc, kFrom, kTo, KeyKind::Op}, boot::BootMsg{boot::BootMsg::Req{}});
  EXPECT_TRUE(std::holds_alternative<OpenedFrame::Undecodable>(open_at_recipient(boot_under_op)));
  // Bytes that are no BootMsg under boot: Undecodable too.
  std::vector<uint8_t> junk = {0xF6};
  // seal_plaintext takes raw bytes, so the tag is valid and the failure can come from decoding
  // alone.
  auto junk_boot = seal_plaintext(test::kAccKey, {kAcc, kFrom, kTo, KeyKind::Boot}, junk);
  EXPECT_TRUE(std::holds_alternative<OpenedFrame::Undecodable>(open_at_recipient(junk_boot)));
}

}  // namespace
}  // namespace qv::sync::crypto
