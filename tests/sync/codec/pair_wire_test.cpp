/*
 * Pins the bytes of the pairing messages and of the two records exchanged in pairing, an account
 * grant and a device enrollment. Messages are read leniently in form but give a single undecodable
 * result on failure. The records are plain maps without an envelope and go through two steps: a
 * decoder that settles only their structure, then a check that judges the values and returns the
 * first complaint. The tables pin the order of those checks by giving some rows several bad fields
 * at once. The last test keeps key bytes out of the formatted text of a grant.
 */
#include "sync/codec/pair_wire.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "util/cbor_bytes.h"

namespace qv::sync::pair {
namespace {

using namespace qv::test;  // hx, tx, cat, hex_of

const std::string kUlid = "01HZX3J4K5M6N7P8Q9R0STVWXY";

// Shows an accepted message as the hex of its re-encoding, so different spellings collapse to one
// string, and a refused one as kPairUndecodable. The decoder returns an empty optional without a
// reason, so the tables cannot tell refusals apart.
std::string read(const Bytes& blob) {
  auto m = decode_pair_wire(blob);
  return m ? hex_of(encode_pair_wire(*m)) : std::string(kPairUndecodable);
}

TEST(PairWireWrite, KnownBytes) {
  EXPECT_EQ(hex_of(encode_pair_wire({PairWire::Done{}})), "64 44 6F 6E 65");
  // A variant with a field is a one-entry map from its name to a map of fields. An empty msg is
  // still written, as the zero-length byte string 40.
  EXPECT_EQ(hex_of(encode_pair_wire({PairWire::Pake{}})), "A1 64 50 61 6B 65 A1 63 6D 73 67 40");
  const Bytes confirm = encode_pair_wire({PairWire::Confirm{Bytes(32, 0xC0)}});
  // 16 bytes of framing, including the two-byte length head 58 20, and 32 bytes of mac.
  EXPECT_EQ(confirm.size(), 48u);
  EXPECT_EQ(hex_of(confirm), hex_of(cat(hx("A1 67 43 6F 6E 66 69 72 6D A1 63 6D 61 63 58 20"), Bytes(32, 0xC0))));
  EXPECT_EQ(hex_of(encode_pair_wire({PairWire::Grant{{1}}})), hex_of(cat(hx("A1"), tx("Grant"), hx("A1"), tx("sealed"), hx("41 01"))));
  EXPECT_EQ(hex_of(encode_pair_wire({PairWire::Enroll{{1}}})), hex_of(cat(hx("A1"), tx("Enroll"), hx("A1"), tx("sealed"), hx("41 01"))));
  EXPECT_EQ(hex_of(encode_account_grant("A", Bytes{9}, "u")),
            hex_of(cat(hx("A3"), tx("account_id"), tx("A"), tx("k_acc"), hx("41 09"), tx("server_url"), tx("u"))));
  EXPECT_EQ(hex_of(encode_device_enroll("D", Bytes{9})), hex_of(cat(hx("A2"), tx("device_id"), tx("D"), tx("pubkey"), hx("41 09"))));
}

TEST(PairWireRead, AcceptanceAndRefusals) {
  const std::string undecodable(kPairUndecodable);
  const std::string pake_0102 = hex_of(encode_pair_wire({PairWire::Pake{{1, 2}}}));
  const std::string done = "64 44 6F 6E 65";
  // A body may be a map or a positional array, where surplus elements are dropped but an empty
  // array is refused. Byte fields also take a list of integers: 83 01 02 03 gives three bytes,
  // while 19 01 00 is 256 and does not fit one. The outer map needs a definite length and exactly
  // one entry, and a tag before the body is refused. Bytes after a complete message are ignored.
  const std::pair<Bytes, std::string> cases[] = {
      {cat(hx("A1"), tx("Done"), hx("F6")), done},
      {cat(hx("A1"), tx("Done"), hx("A1 61 78 01")), done},
      {cat(hx("A1 44"), Bytes{'P', 'a', 'k', 'e'}, hx("A1"), tx("msg"), hx("42 01 02")), pake_0102},
      {cat(hx("A1"), tx("pake"), hx("A1"), tx("msg"), hx("42 01 02")), undecodable},
      {cat(hx("A1"), tx("Pake"), hx("81 42 01 02")), pake_0102},
      {cat(hx("A1"), tx("Pake"), hx("80")), undecodable},
      {cat(hx("A1"), tx("Pake"), hx("82 42 01 02 07")), pake_0102},
      {cat(tx("Pake"), hx("81 42 01 02")), pake_0102},  // a bare name takes the next item as content
      {tx("Pake"), undecodable},
      {tx("Grant"), undecodable},
      {cat(hx("A1"), tx("Confirm"), hx("A2"), tx("x"), hx("81 00"), tx("mac"), hx("41 05")),
       hex_of(encode_pair_wire({PairWire::Confirm{{5}}}))},
      {cat(hx("A1"), tx("Confirm"), hx("A2"), tx("mac"), hx("41 05"), tx("mac"), hx("41 05")), undecodable},
      {cat(hx("A1"), tx("Confirm"), hx("A0")), undecodable},
      {cat(hx("A1"), tx("Grant"), hx("A1"), tx("sealed"), hx("83 01 02 03")), hex_of(encode_pair_wire({PairWire::Grant{{1, 2, 3}}}))},
      {cat(hx("A1"), tx("Grant"), hx("A1"), tx("sealed"), hx("81 19 01 00")), undecodable},
      {cat(hx("A1"), tx("Grant"), hx("A1"), tx("sealed"), tx("x")), undecodable},
      {cat(hx("A1"), tx("Grant"), hx("C1 A1"), tx("sealed"), hx("40")), undecodable},
      {cat(hx("A2"), tx("Done"), hx("F6"), tx("Pake"), hx("F6")), undecodable},
      {cat(hx("BF"), tx("Done"), hx("F6 FF")), undecodable},
      {hx("A1 01 F6"), undecodable},
      {hx(""), undecodable},
      {cat(tx("Done"), hx("FF FF 1C")), done},
  };
  for (const auto& [blob, want] : cases) EXPECT_EQ(read(blob), want) << hex_of(blob);
}

TEST(PairRecords, DecodeThenCheckInOrder) {
  const Bytes key32(32, 7);
  auto grant = [](const Bytes& body) { return decode_account_grant(body); };
  // Decoding: map only, unknown keys skipped, every field once.
  ASSERT_TRUE(grant(cat(hx("A4"), tx("x"), hx("80"), tx("account_id"), tx(kUlid), tx("k_acc"), hx("41 01"), tx("server_url"), tx("u"))));
  EXPECT_FALSE(grant(cat(hx("A2"), tx("account_id"), tx(kUlid), tx("k_acc"), hx("41 01"))));
  // Positional arrays work for the pairing messages above but not for this record.
  EXPECT_FALSE(grant(cat(hx("83"), tx(kUlid), hx("41 01"), tx("u"))));
  EXPECT_FALSE(grant(hx("")));
  // The text field device_id is not accepted as a byte string.
  EXPECT_FALSE(decode_device_enroll(cat(hx("A2"), tx("device_id"), hx("41 44"), tx("pubkey"), hx("40"))));

  // The expected texts fix the order: account_id, then key length, then server_url. A 31-byte key
  // with an empty URL reports the key, and a lowercase id in front of both reports the id. On the
  // first character of a ULID: 26 base-32 characters carry 130 bits for a 128-bit value, so the
  // top one cannot exceed 7.
  const std::pair<AccountGrant, std::optional<std::string_view>> grants[] = {
      {{kUlid, key32, "wss://relay.example"}, std::nullopt},
      {{kUlid, key32, ""}, "server_url 为空"},
      {{kUlid, Bytes(31, 7), ""}, "K_acc 长度不是 32B"},
      {{kUlid, Bytes(33, 7), "u"}, "K_acc 长度不是 32B"},
      {{"01hzx3j4k5m6n7p8q9r0stvwxy", Bytes(31, 7), ""}, "account_id 不是合法 ULID"},
      // The shape of a ULID is not enough: a canonical one starts with "0" to "7".
      {{"81JACCT0000000000000000001", key32, "u"}, "account_id 不是合法 ULID"},
      {{"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", key32, "u"}, "account_id 不是合法 ULID"},
      {{"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", key32, "u"}, std::nullopt},
  };
  for (const auto& [g, want] : grants) {
    // The bad values go through the encoder and decoder first and must come back unchanged. This
    // shows that a successful decode says nothing about key length, id or URL; only the check
    // does.
    auto back = decode_account_grant(encode_account_grant(g.account_id, g.k_acc, g.server_url));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);
    EXPECT_EQ(check_account_grant(*back), want) << g.account_id;
  }

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // A freshly generated key supplies a point that must pass, so the accepting row does not depend
  // on a fixed constant.
  crypto_sign_keypair(pk, sk);
  const Bytes good(pk, pk + sizeof pk);
  // Small-order points decompress but no signature verifies against them: the identity point
  // (01 00 .. 00) and the all-zero encoding of a point of order 4.
  Bytes identity(32, 0);
  identity[0] = 1;
  // Little-endian y = 2. Its row expects the same message as the small-order points, so the caller
  // sees one refusal for both kinds of unusable key.
  const Bytes not_on_curve = hx("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // Checks run from device_id to key length to curve point. The 33-byte key therefore reports its
  // length and never gets as far as the point check, and with a malformed id in front of it the id
  // is reported.
  const std::pair<DeviceEnroll, std::optional<std::string_view>> enrolls[] = {
      {{kUlid, good}, std::nullopt},
      {{kUlid, not_on_curve}, "公钥不是合法 Ed25519 曲线点"},
      {{kUlid, identity}, "公钥不是合法 Ed25519 曲线点"},
      {{kUlid, Bytes(32, 0)}, "公钥不是合法 Ed25519 曲线点"},
      {{kUlid, Bytes(33, 1)}, "公钥长度不是 32B"},
      {{"not a ulid", Bytes(33, 1)}, "device_id 不是合法 ULID"},
      {{"81JDEV00000000000000000001", good}, "device_id 不是合法 ULID"},
      {{"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", good}, "device_id 不是合法 ULID"},
  };
  for (const auto& [e, want] : enrolls) {
    auto back = decode_device_enroll(encode_device_enroll(e.device_id, e.pubkey));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    EXPECT_EQ(check_device_enroll(*back), want) << hex_of(e.pubkey);
  }
}

TEST(PairRecords, GrantTextShowsNoKeyBytes) {
  // The fill byte 0xAB is 171 in decimal, and neither "ab" nor "171" occurs elsewhere in the
  // expected text. A match in the searches below would therefore have to come from the key,
  // printed in hex or as numbers.
  const AccountGrant g{kUlid, Bytes(32, 0xAB), "wss://r"};
  const std::string text = fmt::format("{}", g);
  EXPECT_EQ(text, "AccountGrant { account_id: \"" + kUlid + "\", k_acc: <32 bytes>, server_url: \"wss://r\" }");
  EXPECT_EQ(text.find("ab"), std::string::npos);
  EXPECT_EQ(text.find("171"), std::string::npos);
}

}  // namespace
}  // namespace qv::sync::pair
