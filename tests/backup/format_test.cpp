/*
 * Pins the backup file format byte by byte and checks what its decoders accept and refuse.
 * Encoders are compared with hand-written CBOR, so a change in field order or integer width shows
 * up here before it makes existing files unreadable. The header and preamble together form the
 * prefix bound into each frame's associated data, and keys are derived from the backup key and the
 * salt. Decoder tests assemble maps from raw entries and compare fault texts. The last tests cover
 * the typed code that stands for the 32-byte key.
 */
#include "backup/format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/backup_code.h"
#include "backup/reader.h"
#include "backup_test_files.h"
#include "oplog/cbor.h"
#include "util/cbor_bytes.h"

namespace qv::backup {
namespace {

using test::Bytes;
using test::cat;
using test::hex_of;
using test::hx;
using test::tx;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Header fixed_header(uint32_t chunk) {
  return Header{1, hx("11 12 13 14 15 16 17 18"), hx("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"), chunk};
}

TEST(BackupFormat, HeaderBytesAtBothChunkWidths) {
  const Bytes keys_and_salt = cat(hx("A4 61 76 01 69"), text_bytes("key_check"), hx("48 11 12 13 14 15 16 17 18 64"),
                                  text_bytes("salt"), hx("50 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF 65"),
                                  text_bytes("chunk"));
  // CBOR uses the shortest integer form: 262144 takes five bytes (1A and four more), 4096 takes
  // three (19 and two more). Header length therefore depends on the chunk size, 56 against 54
  // bytes.
  const Bytes wide = encode_header(fixed_header(262144));
  EXPECT_EQ(hex_of(wide), hex_of(cat(keys_and_salt, hx("1A 00 04 00 00"))));
  EXPECT_EQ(wide.size(), 56u);
  const Bytes narrow = encode_header(fixed_header(4096));
  EXPECT_EQ(hex_of(narrow), hex_of(cat(keys_and_salt, hx("19 10 00"))));
  EXPECT_EQ(narrow.size(), 54u);
  EXPECT_EQ(decode_header(wide), fixed_header(262144));
  // The last four bytes are the header length in little-endian order: 56 is 38 00 00 00.
  const auto pre = preamble(56);
  EXPECT_EQ(hex_of(Bytes(pre.begin(), pre.end())), "51 56 42 41 4B 01 38 00 00 00");
}

TEST(BackupFormat, AssociatedDataAndNonce) {
  const auto pre = preamble(56);
  const Bytes prefix = cat(Bytes(pre.begin(), pre.end()), encode_header(fixed_header(262144)));
  ASSERT_EQ(prefix.size(), 66u);
  // 84 opens an array of four: label, prefix, frame index and trailer flag. The prefix is 10 + 56
  // = 66 bytes, hence 58 42, and the total for frame 0 is 1 + 18 + 68 + 2 = 89.
  const Bytes label_and_prefix = cat(hx("84 71"), text_bytes(kBackupLabel), hx("58 42"), prefix);

  const Bytes frame0 = frame_aad(prefix, 0, 0);
  EXPECT_EQ(frame0.size(), 89u);
  EXPECT_EQ(hex_of(frame0), hex_of(cat(label_and_prefix, hx("00 00"))));
  // Indexes from 24 up need a second byte (18 18), so the associated data grows to 90.
  const Bytes frame24 = frame_aad(prefix, 24, 0);
  EXPECT_EQ(frame24.size(), 90u);
  EXPECT_EQ(hex_of(frame24), hex_of(cat(label_and_prefix, hx("18 18 00"))));
  const Bytes trailer3 = frame_aad(prefix, 3, 1);
  EXPECT_EQ(hex_of(Bytes(trailer3.end() - 2, trailer3.end())), "03 01");

  // The index fills the last eight of the 24 bytes, low byte first; the sixteen before it stay
  // zero.
  const Nonce n = frame_nonce(0x0102030405060708);
  EXPECT_EQ(hex_of(Bytes(n.begin(), n.end())),
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 08 07 06 05 04 03 02 01");
}

TEST(BackupFormat, KeyCheckAndFileKeyDependOnKeyAndSalt) {
  const KeyCheck check = derive_key_check(test::test_key(), test::test_salt());
  EXPECT_NE(check, derive_key_check(test::test_key(1), test::test_salt()));
  EXPECT_NE(check, derive_key_check(test::test_key(), test::test_salt(0xB0)));
  FileKey a, b;
  derive_file_key(test::test_key(), test::test_salt(), a);
  derive_file_key(test::test_key(), test::test_salt(0xB0), b);
  EXPECT_FALSE(std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin()));
  // The two labels give unrelated outputs for one key and salt.
  EXPECT_FALSE(std::equal(check.begin(), check.end(), a.bytes().begin()));
}

TEST(BackupFormat, FileKeyIsWipedWhenDestroyed) {
  std::vector<Bytes> seen;
  // The hook receives the key's bytes after the wipe, so seeing 32 zeros proves that the
  // destructor cleared them.
  set_wiped_key_hook([&](std::span<const uint8_t, 32> bytes) { seen.emplace_back(bytes.begin(), bytes.end()); });
  {
    FileKey key;
    derive_file_key(test::test_key(), test::test_salt(), key);
  }
  // The hook refers to the local seen, so it is removed before an ASSERT can return and leave it
  // dangling.
  set_wiped_key_hook(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Bytes(32, 0));
}

Trailer sample_trailer() {
  return Trailer{8292, Bytes(32, 0xEE), "main", std::string("澄屿"), "2025-01-01T00:00:00Z", "0.1.0", 37};
}

TEST(BackupFormat, TrailerEncodingAndRoundTrip) {
  Trailer t = sample_trailer();
  const Bytes encoded = encode_trailer(t);
  EXPECT_EQ(encoded[0], 0xA7);
  EXPECT_EQ(hex_of(Bytes(encoded.end() - 2, encoded.end())), "18 25");  // user_version 37
  EXPECT_EQ(decode_trailer(encoded), t);

  // A missing name is still written, as an explicit null (F6), so the key stays in the map. The
  // search below looks for the key and the null side by side.
  t.space_name.reset();
  t.user_version = -1;
  const Bytes no_name = encode_trailer(t);
  const Bytes name_key = cat(tx("space_name"), hx("F6"));
  EXPECT_NE(std::search(no_name.begin(), no_name.end(), name_key.begin(), name_key.end()), no_name.end());
  EXPECT_EQ(hex_of(Bytes(no_name.end() - 1, no_name.end())), "20");  // -1 as major type 1
  EXPECT_EQ(decode_trailer(no_name), t);
}

// A map of the given entries (each a key item followed by its value item).
Bytes map_of(const std::vector<Bytes>& entries) {
  Bytes out;
  cbor::Encoder(out).map(entries.size());
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

Bytes entry(std::string_view key, const Bytes& value) { return cat(tx(key), value); }
Bytes bytes_item(size_t n, uint8_t fill = 0x11) {
  Bytes out;
  cbor::Encoder(out).bytes(Bytes(n, fill));
  return out;
}

// What the header decoder makes of a map: "ok" or the fault text.
std::string header_outcome(const Bytes& map) {
  try {
    decode_header(map);
    return "ok";
  } catch (const cbor::DecodeError& e) {
    return decode_fault_text(e);
  }
}

TEST(BackupFormat, HeaderDecodingRules) {
  const Bytes v = entry("v", hx("01")), check = entry("key_check", bytes_item(8)), salt = entry("salt", bytes_item(16)),
              chunk = entry("chunk", hx("19 10 00"));
  struct Case {
    const char* name;
    Bytes map;
    std::string outcome;
  };
  // Each map differs from a valid one in a single respect, so the outcome can be put down to that
  // rule. Key order is free, and a key may be a byte string (41 76 is v). Bytes after the map are
  // ignored, while unknown, repeated or missing fields are refused.
  const Case cases[] = {
      {"keys in any order", map_of({chunk, salt, v, check}), "ok"},
      {"byte-string key naming a field", map_of({cat(hx("41 76 01")), check, salt, chunk}), "ok"},
      {"bytes after the map are not read", cat(map_of({v, check, salt, chunk}), hx("FF FF")), "ok"},
      {"unknown key", map_of({v, check, salt, chunk, entry("x", hx("00"))}), "unknown field `x`"},
      {"repeated key", map_of({v, check, salt, v, chunk}), "duplicate field `v`"},
      {"missing field", map_of({v, check, salt}), "missing field `chunk`"},
      {"chunk 2^32", map_of({v, check, salt, entry("chunk", hx("1B 00 00 00 01 00 00 00 00"))}),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative v", map_of({entry("v", hx("20")), check, salt, chunk}), "unexpected negative integer"},
      {"salt as text", map_of({v, check, entry("salt", tx("abc")), chunk}),
       "invalid type: string, expected byte string"},
      {"tagged chunk", map_of({v, check, salt, entry("chunk", hx("C2 43 01 00 00"))}), "tag 2 not accepted"},
      {"indefinite map", cat(hx("BF"), v, check, salt, chunk, hx("FF")), "indefinite length not accepted"},
      {"indefinite salt", map_of({v, check, entry("salt", cat(hx("5F"), bytes_item(16), hx("FF"))), chunk}),
       "indefinite length not accepted"},
      {"an array", hx("84 01 02 03 04"), "invalid type: sequence, expected map"},
      {"empty input", Bytes{}, "unexpected end of input"},
  };
  for (const Case& c : cases) EXPECT_EQ(header_outcome(c.map), c.outcome) << c.name;
}

std::string trailer_outcome(const Bytes& map) {
  try {
    const Trailer t = decode_trailer(map);
    return t.space_name ? "name " + *t.space_name : "null name";
  } catch (const cbor::DecodeError& e) {
    return decode_fault_text(e);
  }
}

TEST(BackupFormat, TrailerDecodingRules) {
  // space_name is left out on purpose: its absence reads as null, unlike the other fields. The
  // user_version bytes 38 24 mean -1 - 36 = -37.
  const std::vector<Bytes> base = {
      entry("plain_bytes", hx("00")),   entry("plain_sha256", bytes_item(32)), entry("space_id", tx("main")),
      entry("created_at", tx("now")),   entry("app_version", tx("0.1.0")),    entry("user_version", hx("38 24"))};
  auto with = [&](std::vector<Bytes> extra) {
    std::vector<Bytes> all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return map_of(all);
  };
  EXPECT_EQ(trailer_outcome(with({})), "null name");
  EXPECT_EQ(trailer_outcome(with({entry("space_name", hx("F6"))})), "null name");
  EXPECT_EQ(trailer_outcome(with({entry("space_name", tx("工作"))})), "name 工作");
  // F7 is CBOR undefined, which is not accepted in place of null.
  EXPECT_EQ(trailer_outcome(with({entry("space_name", hx("F7"))})), "invalid type: undefined, expected string");
  EXPECT_EQ(trailer_outcome(with({entry("space_name", hx("F6")), entry("extra", hx("00"))})), "unknown field `extra`");
  EXPECT_EQ(trailer_outcome(with({entry("space_id", tx("w"))})), "duplicate field `space_id`");
  EXPECT_EQ(decode_trailer(with({})).user_version, -37);
  EXPECT_EQ(trailer_outcome(map_of({base[0], base[1], base[2], base[3], base[4]})), "missing field `user_version`");
}

TEST(BackupCode, KnownKeysAndTheirCodes) {
  // 256 key bits go into 52 five-bit symbols, 260 bits, which leaves four spare bits at the end,
  // written as zero. With all bits set, 51 symbols are Z and the last holds one key bit and four
  // zeros, 10000, which is G.
  BackupKey zeros{}, ones;
  ones.fill(0xFF);
  EXPECT_EQ(encode_backup_code(zeros), "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000");
  EXPECT_EQ(encode_backup_code(ones), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZG");
  const std::string code = encode_backup_code(test::test_key());
  EXPECT_EQ(code, "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG");
  EXPECT_EQ(decode_backup_code(code), test::test_key());
  EXPECT_EQ(decode_backup_code(encode_backup_code(ones)), ones);
}

TEST(BackupCode, TypedFormsAndRefusals) {
  const std::string code = encode_backup_code(test::test_key());
  std::string lower, spaced;
  for (char c : code) {
    if (c != '-') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    spaced += c == '-' ? ' ' : c;
  }
  EXPECT_EQ(decode_backup_code(lower), test::test_key());
  EXPECT_EQ(decode_backup_code(spaced), test::test_key());
  // O reads as 0, I and L as 1.
  EXPECT_EQ(decode_backup_code(fmt::format("{}0", std::string(51, 'O'))), BackupKey{});
  std::string misread = code;
  for (size_t i = 0, ones = 0; i < misread.size(); ++i) {
    if (misread[i] == '1') misread[i] = ones++ % 2 ? 'I' : 'l';
  }
  ASSERT_NE(misread, code);
  EXPECT_EQ(decode_backup_code(misread), test::test_key());

  auto refusal = [](const std::string& typed) {
    try {
      decode_backup_code(typed);
    } catch (const BackupCodeError& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(refusal(fmt::format("{}U{}", code.substr(0, 10), code.substr(11))), "恢复码含无效字符「U」");
  EXPECT_EQ(refusal(fmt::format("{}_", code)), "恢复码含无效字符「_」");
  EXPECT_EQ(refusal(code.substr(0, code.size() - 1)), "恢复码长度不对(有效字符 51 个,应为 52 个)");
  // Ten symbols too many are still reported as 53, so counting ends at the first one past 52.
  EXPECT_EQ(refusal(fmt::format("{}0000000000", code)), "恢复码长度不对(有效字符 53 个,应为 52 个)");
  // H is 10001: its last spare bit is set, which no encoded key produces, so the code is refused
  // although its length and symbols are valid.
  EXPECT_EQ(refusal(fmt::format("{}H", std::string(51, 'Z'))), "恢复码校验不过,请核对最后一组");
}

}  // namespace
}  // namespace qv::backup
