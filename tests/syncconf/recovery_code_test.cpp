/*
 * Checks the text form of a 32-byte key against fixed answers, round trips and refusals, then
 * checks the code read out of a space database. The format cases call the encoder and decoder
 * directly and need no setup. The database case runs in a fixture that selects a key file first,
 * since storing an account protects its keys. It takes one connection from unbound through a
 * half-written binding to a bound account, whose code must decode to the account key.
 */
#include "syncconf/recovery_code.h"

#include <gtest/gtest.h>

#include <random>

#include "base/db.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "fixtures/sync_keys.h"
#include "util/temp_dir.h"

namespace qv::sync::crypto {
namespace {

using transport::Key32;

Key32 filled(uint8_t byte) {
  Key32 key;
  key.fill(byte);
  return key;
}

// Takes two digits per byte, so a text starting with "de" gives 0xDE at index 0; digits past the
// 64th are ignored.
Key32 key_from_hex(std::string_view hex) {
  Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return key;
}

TEST(RecoveryCode, KnownAnswers) {
  struct Case {
    Key32 key;
    std::string code;
  };
  // The 52 characters carry 5 bits each, 260 for a 256-bit key, so the last one holds a single key
  // bit and four zero bits. That is why a key of 0xFF bytes ends in G (10000, or 16) after 51 Zs.
  // In the third code, 000G-40R4 stands for the values 0 0 0 16 4 0 24 4, which are the bytes 00
  // 01 02 03 04.
  const Case cases[] = {
      {filled(0x00), "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000"},
      {filled(0xFF), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZG"},
      {test::key_of(0x00), "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG"},
      {key_from_hex("deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef"),
       "VTPV-XVYY-NPZE-ZQND-QVQX-XBDY-XZFA-VFQF-VTPV-XVYY-NPZE-ZQND-QVQG"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_recovery_code(c.key), c.code);
    // 13 groups of 4 characters and 12 hyphens: 52 + 12 = 64.
    EXPECT_EQ(c.code.size(), 64u);
    EXPECT_EQ(decode_recovery_code(c.code), c.key) << c.code;
  }
}

TEST(RecoveryCode, RandomKeysRoundTrip) {
  // The fixed seed gives the same 200 keys on every run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (int i = 0; i < 200; ++i) {
    Key32 key;
    for (uint8_t& b : key) b = static_cast<uint8_t>(gen());
    EXPECT_EQ(decode_recovery_code(encode_recovery_code(key)), key);
  }
}

TEST(RecoveryCode, TypedVariantsReadAsTheCanonicalText) {
  const Key32 key = test::key_of(0x00);  // 000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG
  for (const char* typed : {
           "000g-40r4-0m30-e209-185g-r38e-1w81-24gk-2gah-c5rr-34d1-p70x-3rfg",      // lower case
           "OOOG-4OR4-OM3O-E2O9-I85G-R38E-IW8I-24GK-2GAH-C5RR-34DL-P7OX-3RFG",      // O for 0, I/L for 1
           "000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFG",                  // no hyphens
           "  000G 40R4--0M30 - E209185GR38E1W8124GK2GAHC5RR34D1P70X3RF-G  ",       // extra separators
       }) {
    EXPECT_EQ(decode_recovery_code(typed), key) << typed;
  }
}

TEST(RecoveryCode, RefusalsNameTheFirstProblem) {
  const std::string good(52, '0');
  struct Case {
    std::string typed;
    RecoveryCodeError::Kind kind;
    std::string text;
    std::string debug;
  };
  // A bad character wins over a wrong length: "00*" is short yet reports the star. The count in
  // the length error stops at 53, so 59 characters also report 53. Ending in 1 (00001) or Z
  // (11111) sets padding bits that must be zero. A character outside ASCII is reported whole, and
  // a byte that is not UTF-8 appears as U+FFFD.
  const Case cases[] = {
      {"", RecoveryCodeError::Kind::BadLength, "恢复码长度不对(有效字符 0 个,应为 52 个)", "BadLength(0)"},
      {good.substr(0, 51), RecoveryCodeError::Kind::BadLength, "恢复码长度不对(有效字符 51 个,应为 52 个)", "BadLength(51)"},
      {good + "0", RecoveryCodeError::Kind::BadLength, "恢复码长度不对(有效字符 53 个,应为 52 个)", "BadLength(53)"},
      {good + "0000000", RecoveryCodeError::Kind::BadLength, "恢复码长度不对(有效字符 53 个,应为 52 个)", "BadLength(53)"},
      {good.substr(0, 51) + "1", RecoveryCodeError::Kind::NonCanonical, "恢复码校验不过,请核对最后一组", "NonCanonical"},
      {good.substr(0, 51) + "Z", RecoveryCodeError::Kind::NonCanonical, "恢复码校验不过,请核对最后一组", "NonCanonical"},
      {good + "!", RecoveryCodeError::Kind::BadChar, "恢复码含无效字符「!」", "BadChar('!')"},
      {"00\t00", RecoveryCodeError::Kind::BadChar, "恢复码含无效字符「\t」", "BadChar('\t')"},
      {"00\n00", RecoveryCodeError::Kind::BadChar, "恢复码含无效字符「\n」", "BadChar('\n')"},
      {"U" + good, RecoveryCodeError::Kind::BadChar, "恢复码含无效字符「U」", "BadChar('U')"},
      {"00*", RecoveryCodeError::Kind::BadChar, "恢复码含无效字符「*」", "BadChar('*')"},
      {"0０", RecoveryCodeError::Kind::BadChar, "恢复码含无效字符「０」", "BadChar('０')"},  // full-width zero
      {"00\xff", RecoveryCodeError::Kind::BadChar, "恢复码含无效字符「\xEF\xBF\xBD」", "BadChar('\xEF\xBF\xBD')"},
  };
  for (const Case& c : cases) {
    try {
      decode_recovery_code(c.typed);
      ADD_FAILURE() << "decoded " << c.typed;
    } catch (const RecoveryCodeError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.typed;
      EXPECT_EQ(std::string(e.what()), c.text) << c.typed;
      EXPECT_EQ(e.debug(), c.debug) << c.typed;
    }
  }
  // "g" and "o" are the lower-case forms of the two canonical last characters.
  EXPECT_EQ(decode_recovery_code(good.substr(0, 51) + "o"), filled(0));
  // Here the key's last bit is 1 and the four padding bits are still zero.
  EXPECT_NO_THROW(decode_recovery_code(good.substr(0, 51) + "g"));
}

TEST(RecoveryCode, WipeKeyZeroes) {
  // Starts from nonzero bytes, so a wipe that did nothing would show.
  Key32 key = filled(0xAB);
  wipe_key(key);
  EXPECT_EQ(key, filled(0));
}

class RecoveryCodeOfSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::use_key_file(dir_.file(std::string(platform::kKeyFileName)));
    conn_ = db::open(dir_.file("space.sqlite3"));
    exec(conn_, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {test::kDeviceId});
  }
  // The protector is set through a free function and is not part of the fixture, so it is reset
  // before the next test.
  void TearDown() override { platform::set_protector(nullptr); }
  // Declared before conn_, so the connection is destroyed before the directory object.
  qv::test::TempDir dir_;
  Conn conn_;
};

TEST_F(RecoveryCodeOfSpace, UnboundPartialAndBound) {
  try {
    transport::recovery_code(conn_);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "尚未加入账户");
  }
  // One of the four binding rows on its own must give the partial-configuration text, not the
  // unbound one.
  exec(conn_, "INSERT INTO sync_meta (key, value) VALUES ('account_id', '01HZY3M7Q8R9S0T1V2W3X4Y5AA')", {});
  try {
    transport::recovery_code(conn_);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), transport::kPartialConfigText);
  }
  // store_account refuses a space that already has an account_id, so the lone row has to go first.
  exec(conn_, "DELETE FROM sync_meta WHERE key = 'account_id'", {});
  transport::store_account(conn_, "01HZY3M7Q8R9S0T1V2W3X4Y5AA", test::kAccKey, test::kDevKey, "wss://relay.test", true);
  const std::string code = transport::recovery_code(conn_);
  // The code is made from the account key, not from the device key stored beside it.
  EXPECT_EQ(code, encode_recovery_code(test::kAccKey));
  EXPECT_EQ(decode_recovery_code(code), test::kAccKey);
}

}  // namespace
}  // namespace qv::sync::crypto
