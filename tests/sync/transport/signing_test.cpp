/*
 * Pins down the bytes that devices sign and the texts shown when the server refuses. The key test
 * runs from seed to public key to signature to verification against published values. The layout
 * tests build each expected input by hand from its label, nonce, ids and key, so a changed label,
 * order or separator fails here before it makes two sides disagree about a signature.
 */
#include "sync/transport/signing.h"

#include <gtest/gtest.h>

#include "base/util/text.h"
#include "sync/codec/protocol_labels.h"
#include "sync/transport/nack_text.h"
#include "fixtures/sync_keys.h"

namespace qv::sync::transport {
namespace {

using util::hex_lower;

// Both ids have 26 characters and differ only in the last one, so swapping device and target
// changes the signed bytes.
const std::string kDevice = "01HZX3J4K5M6N7P8Q9R0STVWX1";
const std::string kTarget = "01HZX3J4K5M6N7P8Q9R0STVWX2";

// Copies by range and not as a C string, so zero bytes would be kept.
std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(DeviceKey, PublicKeyIsRfc8032TestOne) {
  const auto seed = util::parse_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
  const auto pk = device_signing_key(std::span<const uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(hex_lower(pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // RFC 8032 test 1 signs the empty message.
  const auto sig = sign_with_device_key(std::span<const uint8_t, 32>(seed.data(), 32), {});
  EXPECT_EQ(hex_lower(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(signature_valid(pk, {}, sig));
  // One byte in place of the empty message must be enough to make the same signature fail.
  const uint8_t other = 1;
  EXPECT_FALSE(signature_valid(pk, std::span(&other, 1), sig));
}

TEST(SigningInput, LayoutsWithUlidIds) {
  std::array<uint8_t, 32> pk;
  pk.fill(0xAB);
  // The public key enters the input as its 32 raw bytes, not as hex text.
  const std::string pk_text(pk.begin(), pk.end());
  // The nonce goes in as it is, with no length in front, so the input grows by exactly its size:
  // for auth 72 bytes with an empty nonce, 79 with 7 bytes and 104 with 32.
  for (const std::vector<uint8_t>& nonce : {std::vector<uint8_t>{}, std::vector<uint8_t>(7, 0x07),
                                            std::vector<uint8_t>(32, 0x5A)}) {
    const std::string n(nonce.begin(), nonce.end());
    const auto auth = signing_input_auth(nonce, test::kSigningAccount, kDevice);
    EXPECT_EQ(auth.size(), 72 + nonce.size());
    EXPECT_EQ(text_of(auth), std::string(kAuthSigLabel) + n + test::kSigningAccount + kDevice);

    const auto admin = signing_input_device_admin(nonce, test::kSigningAccount, kDevice, kTarget, DeviceAction::GrantAdmin);
    // Of the 107 fixed bytes, the device and target ids take 26 each and the action takes 1; the
    // label and the account fill the other 54.
    EXPECT_EQ(admin.size(), 107 + nonce.size());
    EXPECT_EQ(text_of(admin), std::string(kDeviceAdminSigLabel) + n + test::kSigningAccount + kDevice + kTarget + "\x02");

    const auto first = signing_input_register_first(nonce, test::kSigningAccount, kDevice, pk);
    EXPECT_EQ(first.size(), 114 + nonce.size());
    EXPECT_EQ(text_of(first), std::string(kRegisterFirstSigLabel) + n + test::kSigningAccount + kDevice + pk_text);
  }
  const auto reg = signing_input_register_device(test::kSigningAccount, kDevice, pk);
  EXPECT_EQ(reg.size(), 115u);
  EXPECT_EQ(text_of(reg), std::string(kRegisterDeviceSigLabel) + test::kSigningAccount + kDevice + pk_text);
  EXPECT_EQ(reg, signing_input_register_device(test::kSigningAccount, kDevice, pk));  // no nonce: the same bytes every time
}

TEST(SigningInput, ActionBytesAndNonceBinding) {
  const std::vector<uint8_t> nonce_a(32, 1), nonce_b(32, 2);
  // These numbers are part of what gets signed, so renumbering the enum would break signatures
  // between builds that disagree.
  const std::pair<DeviceAction, uint8_t> table[] = {
      {DeviceAction::Remove, 0x01}, {DeviceAction::GrantAdmin, 0x02}, {DeviceAction::RevokeAdmin, 0x03}};
  for (const auto& [action, byte] : table) {
    const auto input = signing_input_device_admin(nonce_a, test::kSigningAccount, kDevice, kTarget, action);
    EXPECT_EQ(input.back(), byte);
    // Both nonces are 32 bytes long, so the inputs can differ only through the nonce's content.
    EXPECT_NE(input, signing_input_device_admin(nonce_b, test::kSigningAccount, kDevice, kTarget, action));
  }
}

// Codes are matched exactly: another case, a trailing space or an underscore leads to the general
// refusal, which appends the server's message. A known code has its own text and drops the
// message, as the auth_failed row shows. An unknown code with an empty message leaves the text
// ending at the colon.
TEST(NackText, KnownCodesAndTheRest) {
  const struct {
    std::string code, msg, text;
  } table[] = {
      {"busy", "x", "服务器繁忙,稍后再试"},
      {"bad_slot", "", "配对码无效或已过期(每个配对码只能用一次)"},
      {"not_first", "", "该账户已有设备:在老设备上「添加设备」出配对码加入"},
      {"seat_limit", "", "同步席位已满:请先移除一台不用的设备,再添加新设备"},
      {"not_online", "", "对方设备不在线"},
      {"auth_failed", "ignored", "服务器拒绝(账户被封禁,或本设备未注册/已吊销)"},
      {"account_full", "", "账户设备数已达服务器上限:先在服务端吊销一台不用的设备,再加新设备"},
      {"device_id_taken", "",
       "设备身份已被服务器占用(上次配对中途失败,或这份数据是整库拷贝):请清除本空间数据后重新配对"},
      {"Busy", "稍候", "服务器拒绝:稍候"},
      {"busy ", "m", "服务器拒绝:m"},
      {"busy_", "m", "服务器拒绝:m"},
      {"unknown_device", "gone", "服务器拒绝:gone"},
      {"whatever", "", "服务器拒绝:"},
  };
  for (const auto& row : table) EXPECT_EQ(nack_text(row.code, row.msg), row.text) << row.code;
}

}  // namespace
}  // namespace qv::sync::transport
