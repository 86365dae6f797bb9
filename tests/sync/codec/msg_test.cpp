/*
 * Pins the CBOR bytes of the sync messages and of the snapshot transfer messages, and what their
 * decoders accept or refuse. The write tests compare encoder output with frames pieced together
 * from hex and text fragments. The read tests push such frames through outcome(), which gives
 * either the decoded value written back by the encoder or the text of the refusal. Writing
 * accepted input back lets several spellings of one message be compared with a single canonical
 * form, so the read tables lean on the encoder that the write tests pin. A randomized round trip
 * covers each variant of Msg.
 */
#include "sync/codec/msg.h"

#include <gtest/gtest.h>

#include <random>

#include "base/util/ulid.h"
#include "oplog/oplog_codec.h"
#include "sync/codec/boot_msg.h"
#include "sync/codec/outcome.h"
#include "util/cbor_bytes.h"

namespace qv::sync::engine {
namespace {

using namespace qv::test;  // hx, tx, cat, repeat, hex_of, outcome

const std::string kId = "01HZX3J4K5M6N7P8Q9R0STVWXY";

Bytes encoded(const Msg& m) {
  Bytes out;
  encode_msg(m, out);
  return out;
}

// Ignores the decoder that outcome() sets up and hands decode_msg the whole input, so decode_msg
// is exercised through its own entry point on raw bytes. outcome() still supplies the catch that
// turns a DecodeError into text.
std::string read_msg(const Bytes& in) {
  return outcome(in, [&](cbor::Decoder&) { return decode_msg(in); }, encoded);
}

// The null payload takes one byte (F6) in the record, which PayloadNestingInsideOps relies on when
// it swaps the payload. The value of i also affects the size: 1 fits in the integer's head byte,
// while 24 or more would lengthen the 173-byte record.
RemoteOp sample_op(int i) {
  return RemoteOp{kId, std::string(49, 'h'), "item", kId, "create", nullptr, i};
}

TEST(MsgWrite, KnownSizesAndBytes) {
  const Bytes want = encoded({Msg::Want{kId, 1}});
  // The sum is 1 (A1) + 5 (Want) + 1 (A2) + 7 (origin) + 28 (the 26-character id behind a two-byte
  // head) + 9 (from_seq) + 1 (the value 1) = 52.
  EXPECT_EQ(want.size(), 52u);
  EXPECT_EQ(hex_of(want), hex_of(cat(hx("A1"), tx("Want"), hx("A2"), tx("origin"), tx(kId), tx("from_seq"), hx("01"))));

  const Bytes ops = encoded({Msg::Ops{kId, {}}});
  EXPECT_EQ(ops.size(), 46u);
  EXPECT_EQ(hex_of(Bytes(ops.end() - 5, ops.end())), "63 6F 70 73 80");
  // Going from no ops to one changes the list head from 80 to 81 without widening it, so the frame
  // grows by exactly the record.
  EXPECT_EQ(encoded({Msg::Ops{kId, {sample_op(1)}}}).size(), 46u + 173u);  // the 173-byte op record

  // An unset lan entry is left out, not written as null, and the map head counts what is really
  // there: A2 for watermarks and caps.
  EXPECT_EQ(hex_of(encoded({Msg::Hello{{}, std::nullopt, std::vector<std::string>{"board_columns_v1"}}})),
            hex_of(cat(hx("A1"), tx("Hello"), hx("A2"), tx("watermarks"), hx("A0"), tx("caps"), hx("81"),
                       tx("board_columns_v1"))));
  EXPECT_EQ(encoded({Msg::Hello{{}, std::nullopt, std::vector<std::string>{"board_columns_v1"}}}).size(), 43u);
  EXPECT_EQ(hex_of(encoded({Msg::Hello{}})), hex_of(cat(hx("A1"), tx("Hello"), hx("A1"), tx("watermarks"), hx("A0"))));
  // An empty caps list is written as 80, whereas unset caps above leave no entry at all. The two
  // states must stay distinguishable on the wire.
  EXPECT_EQ(hex_of(encoded({Msg::Hello{{}, std::nullopt, std::vector<std::string>{}}})),
            hex_of(cat(hx("A1"), tx("Hello"), hx("A2"), tx("watermarks"), hx("A0"), tx("caps"), hx("80"))));
  // Watermarks in byte order of their keys, signed values.
  EXPECT_EQ(hex_of(encoded({Msg::Hello{{{"b", 1}, {"B", -1}, {"ab", 2}, {"a", 3}}}})),
            hex_of(cat(hx("A1"), tx("Hello"), hx("A1"), tx("watermarks"), hx("A4"), tx("B"), hx("20"), tx("a"),
                       hx("03"), tx("ab"), hx("02"), tx("b"), hx("01"))));

  const Bytes blob_want = encoded({Msg::BlobWant{kId}});
  EXPECT_EQ(blob_want.size(), 48u);
  EXPECT_EQ(hex_of(blob_want), hex_of(cat(hx("A1"), tx("BlobWant"), hx("A1"), tx("image_id"), tx(kId))));
  EXPECT_EQ(hex_of(encoded({Msg::BlobDeny{"i", "t"}})),
            hex_of(cat(hx("A1"), tx("BlobDeny"), hx("A2"), tx("image_id"), tx("i"), tx("transfer"), tx("t"))));
  EXPECT_EQ(hex_of(encoded({Msg::BlobChunk{"i", "t", 0, true, {}}})),
            hex_of(cat(hx("A1"), tx("BlobChunk"), hx("A5"), tx("image_id"), tx("i"), tx("transfer"), tx("t"), tx("idx"),
                       hx("00"), tx("last"), hx("F5"), tx("data"), hx("40"))));
  // 262144 is 0x40000, too big for a two-byte length, so the byte string needs the head 5A and
  // four length bytes. Those five bytes sit directly before the payload, hence the slice counted
  // from the end.
  const Bytes full = encoded({Msg::BlobChunk{"i", "t", 1, false, Bytes(262144, 7)}});
  EXPECT_EQ(hex_of(Bytes(full.end() - 262144 - 5, full.end() - 262144)), "5A 00 04 00 00");
}

TEST(MsgWrite, PurposeOfEachVariant) {
  // Indexed by position in the message variant, so the order here has to follow the order of its
  // alternatives: Ops, then Hello and Want, then the five blob messages. Inserting or moving an
  // alternative shifts the expected kinds.
  const KeyKind want[] = {KeyKind::Op, KeyKind::Ctl, KeyKind::Ctl, KeyKind::Blob,
                          KeyKind::Blob, KeyKind::Blob, KeyKind::Blob, KeyKind::Blob};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(msg_purpose(i), want[i]) << i;
  EXPECT_EQ(msg_purpose(Msg{Msg::Hello{}}), KeyKind::Ctl);
  EXPECT_EQ(key_kind_label(msg_purpose(Msg{Msg::Ops{}})), "op");
}

// Each row gives a frame and the exact line read_msg returns for it. Refusal texts are compared in
// full, so rewording an error, or detecting a different problem first, changes the result.
TEST(MsgRead, AcceptanceAndRefusals) {
  const Bytes origin = cat(tx("origin"), tx("X"));
  // Canonical spelling of Want{"X", 1}. Rows with trailing bytes, a tag ahead of the envelope or
  // the name, swapped keys, or an unknown key must all come back as these bytes.
  const Bytes want_x1 = cat(hx("A1"), tx("Want"), hx("A2"), origin, tx("from_seq"), hx("01"));
  // Wraps a Hello body. The rows show that only watermarks is required: the positional form 81 A0
  // is enough, and null or undefined means unset. A repeated watermark key keeps the later value
  // (A:1 then A:2 gives 2), but a repeated field is refused even when its first value was null.
  auto hello = [](const Bytes& body) { return cat(hx("A1"), tx("Hello"), body); };
  // Wraps a body under any variant name. For the blob messages the rows allow map or positional
  // bodies, skip unknown keys and surplus elements, and take data as a byte string, a chunked byte
  // string or a list of integers up to 255. An idx of 4294967295 fits, while 4294967296 is refused
  // as beyond u32.
  auto body_of = [](std::string_view name, const Bytes& body) { return cat(hx("A1"), tx(name), body); };
  const Bytes wm_empty = cat(tx("watermarks"), hx("A0"));
  // A complete LAN entry with listen null. It serves both as an accepted second element of a
  // positional Hello and as the second occurrence in the duplicate lan row. The same three values
  // given as an array are refused, since this record has to be a map.
  const Bytes ad = cat(hx("A3"), tx("pubkey"), hx("41 01"), tx("ad_seq"), hx("02"), tx("listen"), hx("F6"));
  // Offsets in refusals count from the start of the frame. In the row that gives 01 for last, A1
  // is at 0, the BlobChunk name at 1 to 10, the array head at 11, the two texts at 12 to 15 and
  // idx at 16, so the bad item is at 17.
  struct Case {
    Bytes input;
    // Either "= " and the hex of the re-encoded message, or the description of the DecodeError.
    std::string want;
  } cases[] = {
      // envelope and names
      {cat(want_x1, hx("FF 00")), "= " + hex_of(want_x1)},
      {cat(hx("A1 43 4F 70 73 A2"), origin, tx("ops"), hx("80")), "= " + hex_of(encoded({Msg::Ops{"X", {}}}))},
      {cat(hx("A1"), tx("ops"), hx("A0")),
       "Semantic(unknown variant `ops`, expected one of `Ops`, `Hello`, `Want`, `BlobWant`, `BlobHave`, `BlobPull`, "
       "`BlobDeny`, `BlobChunk`)"},
      {cat(hx("A2"), tx("Want"), hx("A0"), tx("x"), hx("00")), "Semantic(invalid type: map, expected enum)"},
      {cat(hx("C1 A1 C1"), tx("Want"), hx("A2"), origin, tx("from_seq"), hx("01")), "= " + hex_of(want_x1)},
      {cat(hx("A1"), tx("Want"), hx("C1 A2"), origin, tx("from_seq"), hx("01")),
       "Semantic(invalid type: enum, expected struct variant Msg::Want)"},
      {tx("Want"), "Io(failed to fill whole buffer)"},
      // Want
      {cat(hx("A1"), tx("Want"), hx("A3"), tx("from_seq"), hx("01"), tx("zz"), hx("82 A0 80"), origin),
       "= " + hex_of(want_x1)},
      {cat(hx("A1"), tx("Want"), hx("81"), tx("X")), "Semantic(invalid length 1, expected struct variant Msg::Want with 2 elements)"},
      {cat(hx("A1"), tx("Want"), hx("A2"), origin, tx("from_seq"), hx("20")),
       "= " + hex_of(encoded({Msg::Want{"X", -1}}))},
      {cat(hx("A1"), tx("Want"), hx("A2"), origin, tx("from_seq"), hx("1B 80 00 00 00 00 00 00 00")),
       "Semantic(integer too large)"},
      // Hello
      {hello(cat(hx("A1"), tx("watermarks"), hx("A3"), tx("B"), hx("01"), tx("A"), hx("01"), tx("A"), hx("02"))),
       "= " + hex_of(encoded({Msg::Hello{{{"A", 2}, {"B", 1}}}}))},
      {hello(cat(hx("A1"), tx("watermarks"), hx("A1"), tx("A"), hx("1B 80 00 00 00 00 00 00 00"))),
       "Semantic(integer too large)"},
      {hello(cat(hx("A1"), tx("caps"), hx("80"))), "Semantic(missing field `watermarks`)"},
      {hello(hx("81 A0")), "= " + hex_of(encoded({Msg::Hello{}}))},
      {hello(cat(hx("82 A0"), ad)), "= " + hex_of(encoded({Msg::Hello{{}, lan::LanAd{{1}, 2, std::nullopt}}}))},
      {hello(cat(hx("83 A0 F6 81"), tx("c"))),
       "= " + hex_of(encoded({Msg::Hello{{}, std::nullopt, std::vector<std::string>{"c"}}}))},
      {hello(hx("80")), "Semantic(invalid length 0, expected struct variant Msg::Hello with 3 elements)"},
      {hello(cat(hx("A2"), wm_empty, tx("lan"), hx("F6"))), "= " + hex_of(encoded({Msg::Hello{}}))},
      {hello(cat(hx("A3"), wm_empty, tx("lan"), hx("F6"), tx("lan"), ad)), "Semantic(duplicate field `lan`)"},
      {hello(cat(hx("A2"), wm_empty, tx("caps"), hx("F7"))), "= " + hex_of(encoded({Msg::Hello{}}))},
      {hello(cat(hx("A2"), wm_empty, tx("caps"), hx("40"))),
       "= " + hex_of(encoded({Msg::Hello{{}, std::nullopt, std::vector<std::string>{}}}))},
      {hello(cat(hx("A2"), wm_empty, tx("caps"), hx("81 01"))), "Semantic(invalid type: integer `1`, expected string)"},
      {hello(cat(hx("A2"), wm_empty, tx("lan"), hx("83 41 01 02 F6"))), "Semantic(invalid type: sequence, expected map)"},
      // Ops
      {cat(hx("A1"), tx("Ops"), hx("A2"), origin, tx("ops"), hx("40")), "= " + hex_of(encoded({Msg::Ops{"X", {}}}))},
      {cat(hx("A1"), tx("Ops"), hx("A2"), origin, tx("ops"), hx("41 00")),
       "Semantic(invalid type: integer `0`, expected map)"},
      {cat(hx("A1"), tx("Ops"), hx("A2"), origin, tx("ops"), hx("A0")), "Semantic(invalid type: map, expected array)"},
      // pictures
      {body_of("BlobPull", cat(hx("A2"), tx("transfer"), tx("t"), tx("image_id"), tx("i"))),
       "= " + hex_of(encoded({Msg::BlobPull{"i", "t"}}))},
      {body_of("BlobPull", cat(hx("82"), tx("i"), tx("t"))), "= " + hex_of(encoded({Msg::BlobPull{"i", "t"}}))},
      {body_of("BlobPull", cat(hx("81"), tx("i"))),
       "Semantic(invalid length 1, expected struct variant Msg::BlobPull with 2 elements)"},
      {body_of("BlobPull", hx("80")), "Semantic(invalid length 0, expected struct variant Msg::BlobPull with 2 elements)"},
      {body_of("BlobPull", cat(hx("A2"), tx("image_id"), tx("i"), tx("image_id"), tx("i"))),
       "Semantic(duplicate field `image_id`)"},
      {body_of("BlobPull", cat(hx("A1"), tx("image_id"), tx("i"))), "Semantic(missing field `transfer`)"},
      {body_of("BlobHave", cat(hx("A2"), tx("size"), hx("A1 61 61 80"), tx("image_id"), tx("i"))),
       "= " + hex_of(encoded({Msg::BlobHave{"i"}}))},
      {body_of("BlobWant", cat(hx("A1"), tx("image_id"), hx("41 69"))), "Semantic(invalid type: bytes, expected string)"},
      {body_of("BlobWant", cat(hx("A1"), tx("image_id"), hx("7F 61 69 61 6A FF"))),
       "= " + hex_of(encoded({Msg::BlobWant{"ij"}}))},
      {body_of("BlobChunk", cat(hx("A3"), tx("image_id"), tx("i"), tx("transfer"), tx("t"), tx("last"), hx("F5"))),
       "Semantic(missing field `idx`)"},
      {body_of("BlobChunk", cat(hx("86"), tx("i"), tx("t"), hx("1A FF FF FF FF F4 83 01 02 03 00"))),
       "= " + hex_of(encoded({Msg::BlobChunk{"i", "t", 4294967295u, false, {1, 2, 3}}}))},
      {body_of("BlobChunk", cat(hx("85"), tx("i"), tx("t"), hx("1B 00 00 00 01 00 00 00 00 F4 40"))),
       "Semantic(invalid value: integer `4294967296`, expected u32)"},
      {body_of("BlobChunk", cat(hx("85"), tx("i"), tx("t"), hx("20 F4 40"))), "Semantic(unexpected negative integer)"},
      {body_of("BlobChunk", cat(hx("85"), tx("i"), tx("t"), hx("00 01 40"))), "Semantic(offset 17, expected bool)"},
      {body_of("BlobChunk", cat(hx("85"), tx("i"), tx("t"), hx("00 F5 81 19 01 00"))),
       "Semantic(invalid value: integer `256`, expected u8)"},
      {body_of("BlobChunk", cat(hx("85"), tx("i"), tx("t"), hx("00 F5 5F 41 01 42 02 03 FF"))),
       "= " + hex_of(encoded({Msg::BlobChunk{"i", "t", 0, true, {1, 2, 3}}}))},
      {body_of("BlobChunk", hx("07")), "Semantic(invalid type: integer `7`, expected struct variant Msg::BlobChunk)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_msg(c.input), c.want) << hex_of(c.input);
}

// The budget is shared by the whole frame: envelope, body, ops list and record leave 252 levels to
// a payload.
TEST(MsgRead, PayloadNestingInsideOps) {
  // Builds an Ops frame with one record whose payload is `depth` arrays deep. Only the payload
  // changes between calls, so the two expectations below differ in nothing but that depth.
  auto ops_with_payload_depth = [](size_t depth) {
    RemoteOp op = sample_op(1);
    Bytes record;
    oplog::serialize_remote_op_cbor(op, record);
    // Replace the null payload (F6 after the "payload" key) by `depth` nested arrays.
    const Bytes key = tx("payload");
    // Searches for the key with its text head included, then steps past it, so the position is
    // that of the payload's value.
    auto at = std::search(record.begin(), record.end(), key.begin(), key.end()) + key.size();
    // One-element array heads followed by an empty array, which is itself a level: depth 3 gives
    // 81 81 80. Hence depth - 1 repeats.
    Bytes nested = cat(repeat("81", depth - 1), hx("80"));
    record.erase(at);
    record.insert(at, nested.begin(), nested.end());
    return cat(hx("A1"), tx("Ops"), hx("A2"), tx("origin"), tx("X"), tx("ops"), hx("81"), record);
  };
  // Four outer containers and 252 arrays make 256 nested levels, the deepest accepted. Only the
  // prefix is compared, because it alone tells a decoded value from a refusal.
  EXPECT_EQ(read_msg(ops_with_payload_depth(252)).substr(0, 2), "= ");
  EXPECT_EQ(read_msg(ops_with_payload_depth(253)), "RecursionLimitExceeded");
}

// Random values of every variant write, read back and write again to the same bytes.
TEST(MsgRoundTrip, EveryVariantWithRandomValues) {
  // The fixed seed repeats the same numbers, lengths and byte strings on each run. The ids come
  // from ulid::mint() and not from this generator.
  std::mt19937_64 rng(7);
  // Lengths run from 0 to max inclusive, so empty byte strings can turn up too.
  auto bytes = [&](size_t max) {
    Bytes b(rng() % (max + 1));
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  auto id = [&] { return ulid::mint(); };
  auto i64 = [&] { return static_cast<int64_t>(rng()); };
  for (int round = 0; round < 50; ++round) {
    std::vector<RemoteOp> ops;
    // Gives 0 to 4 ops, so the empty list recurs every fifth round. Text lengths of 0 to 299 reach
    // across the one-, two- and three-byte CBOR heads.
    for (int i = 0; i < round % 5; ++i) {
      ops.push_back(RemoteOp{id(), std::string(49, 'h'), "item", id(), "set_field",
                             nlohmann::json{{"text", std::string(rng() % 300, 'x')}, {"n", i64()}, {"f", 0.5 * i}}, i64()});
    }
    std::optional<lan::LanAd> ad;
    // Round 3 has no ad, round 2 has an ad without listen, and round 1 has both. The remainders
    // for ops, ad and caps differ, which mixes these states over the rounds.
    if (round % 3) ad = lan::LanAd{bytes(32), rng(), round % 2 ? std::optional<lan::LanListen>{{static_cast<uint16_t>(rng()), {"10.0.0.5", "fd00::1"}}} : std::nullopt};
    std::optional<std::vector<std::string>> caps;
    // Covers the three states of caps: unset for remainders 0 and 3, an empty list for 1, two
    // entries for 2.
    if (round % 4 == 1) caps = std::vector<std::string>{};
    if (round % 4 == 2) caps = std::vector<std::string>{"board_columns_v1", id()};
    const Msg cases[] = {
        {Msg::Ops{id(), std::move(ops)}},
        {Msg::Hello{{{id(), i64()}, {id(), i64()}, {"", 0}}, ad, caps}},
        {Msg::Want{id(), i64()}},
        {Msg::BlobWant{id()}},
        {Msg::BlobHave{id()}},
        {Msg::BlobPull{id(), id()}},
        {Msg::BlobDeny{id(), id()}},
        {Msg::BlobChunk{id(), id(), static_cast<uint32_t>(rng()), round % 2 == 0, bytes(4096)}},
    };
    for (const Msg& m : cases) {
      const Bytes once = encoded(m);
      const Msg back = decode_msg(once);
      // Checked separately so that a message decoded as another variant is reported as such, and
      // not just as differing bytes.
      EXPECT_EQ(back.kind.index(), m.kind.index());
      EXPECT_EQ(hex_of(encoded(back)), hex_of(once));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Snapshot transfer messages

Bytes boot_bytes(const boot::BootMsg& m) {
  Bytes out;
  boot::encode_boot_msg(m, out);
  return out;
}

// Unlike read_msg, this decodes from the decoder that outcome() created over the input.
std::string read_boot(const Bytes& in) {
  return outcome(in, [](cbor::Decoder& d) { return boot::decode_boot_msg(d); }, boot_bytes);
}

TEST(BootMsgWrite, KnownBytes) {
  using boot::BootMsg;
  // A variant without fields is just its name as text, with no map around it.
  EXPECT_EQ(hex_of(boot_bytes({BootMsg::Req{}})), "63 52 65 71");
  const Bytes offer = boot_bytes({BootMsg::Offer{kId, 1048576, Bytes(32, 1)}});
  EXPECT_EQ(offer.size(), 97u);
  EXPECT_EQ(hex_of(offer), hex_of(cat(hx("A1"), tx("Offer"), hx("A3"), tx("transfer"), tx(kId), tx("bytes"),
                                      hx("1A 00 10 00 00"), tx("sha256"), hx("58 20"), Bytes(32, 1))));
  // 8589934592 is 2^33, so the bytes value takes a nine-byte integer instead of the five-byte one
  // above: 97 + 4 = 101.
  EXPECT_EQ(boot_bytes({BootMsg::Offer{kId, 8589934592, Bytes(32, 1)}}).size(), 101u);
  // An idx of 23 is the largest value that fits in the head byte. The chunk below uses 24, which
  // needs a second byte.
  EXPECT_EQ(hex_of(boot_bytes({BootMsg::Chunk{"t", 23, false, {}}})),
            hex_of(cat(hx("A1"), tx("Chunk"), hx("A4"), tx("transfer"), tx("t"), tx("idx"), hx("17"), tx("last"),
                       hx("F4"), tx("data"), hx("40"))));
  const Bytes chunk = boot_bytes({BootMsg::Chunk{"t", 24, true, Bytes(262144, 9)}});
  EXPECT_EQ(hex_of(Bytes(chunk.end() - 262144 - 5, chunk.end() - 262144)), "5A 00 04 00 00");
  // The idx value starts at offset 23: 1 (A1) + 6 (Chunk) + 1 (A4) + 9 (transfer) + 2 ("t") + 4
  // (idx).
  EXPECT_EQ(hex_of(Bytes(chunk.begin() + 23, chunk.begin() + 25)), "18 18");
}

TEST(BootMsgRead, AcceptanceAndRefusals) {
  using boot::BootMsg;
  // A hash of no bytes is accepted, as is one of a single byte in a row below: decoding does not
  // enforce 32 bytes.
  const Bytes offer_t5 = boot_bytes({BootMsg::Offer{"t", 5, {}}});
  const std::string names = "expected one of `Req`, `Offer`, `Chunk`";
  // The rows cover the name forms as well as the bodies. Content under Req is read and dropped, a
  // bare Offer takes the next item as its body, and a byte-string name works as a map key but not
  // as a bare name. When several fields are missing, the first in declared order is named: a Chunk
  // lacking idx and data reports idx.
  struct Case {
    Bytes input;
    std::string want;
  } cases[] = {
      {cat(hx("A1"), tx("Req"), hx("F6")), "= 63 52 65 71"},
      {cat(hx("A1"), tx("Req"), hx("82 01 02")), "= 63 52 65 71"},
      {cat(hx("A2"), tx("Req"), hx("F6"), tx("Offer"), hx("F6")), "Semantic(invalid type: map, expected enum)"},
      {cat(tx("Offer"), hx("A3"), tx("transfer"), tx("t"), tx("bytes"), hx("05"), tx("sha256"), hx("40")),
       "= " + hex_of(offer_t5)},
      {tx("Offer"), "Io(failed to fill whole buffer)"},
      {cat(hx("A1"), tx("Offer"), hx("83"), tx("t"), hx("05 41 00")), "= " + hex_of(boot_bytes({BootMsg::Offer{"t", 5, {0}}}))},
      {cat(hx("A1"), tx("Offer"), hx("82"), tx("t"), hx("05")),
       "Semantic(invalid length 2, expected struct variant BootMsg::Offer with 3 elements)"},
      {cat(hx("A1"), tx("Offer"), hx("83"), tx("t"), hx("20 40")), "= " + hex_of(boot_bytes({BootMsg::Offer{"t", -1, {}}}))},
      {cat(hx("A1"), tx("Offer"), hx("83"), tx("t"), hx("05"), tx("x")), "Semantic(invalid type: string, expected byte buffer)"},
      {cat(hx("A1"), tx("Chunk"), hx("A3"), tx("transfer"), tx("t"), tx("idx"), hx("00"), tx("data"), hx("40")),
       "Semantic(missing field `last`)"},
      {cat(hx("A1"), tx("Chunk"), hx("A2"), tx("transfer"), tx("t"), tx("last"), hx("F5")), "Semantic(missing field `idx`)"},
      {cat(hx("A1 45"), Bytes{'C', 'h', 'u', 'n', 'k'}, hx("84"), tx("t"), hx("00 F5 40")),
       "= " + hex_of(boot_bytes({BootMsg::Chunk{"t", 0, true, {}}}))},
      {tx("req"), "Semantic(unknown variant `req`, " + names + ")"},
      {hx("43 52 65 71"), "Semantic(invalid type: bytes, expected enum)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_boot(c.input), c.want) << hex_of(c.input);
}

}  // namespace
}  // namespace qv::sync::engine
