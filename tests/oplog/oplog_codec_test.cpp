/*
 * Pins the CBOR and JSON forms of RemoteOp, so that a change to either codec shows up as a changed
 * byte, text or error message. The CBOR tests build records by hand from sample_op and
 * record_head, then compare the writer's bytes with them or feed them to the reader, with outcome
 * turning results and failures into one string. The JSON tests do the same with text. Round trips
 * check that numbers keep their integer or float form, and the nesting tests check that both
 * readers stop at the same depth.
 */
#include "oplog/oplog_codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "oplog/cbor.h"
#include "base/error.h"
#include "base/util/json.h"
#include "base/util/json_strict.h"
#include "util/cbor_bytes.h"
#include "util/errors.h"
#include "util/nested_json.h"
#include "base/util/text.h"

namespace qv {
namespace {

using Json = nlohmann::json;
using namespace qv::test;  // hx, tx, cat, repeat, hex_of, outcome

// Reads one bare payload value, with no record around it, and gives its compact JSON text, so that
// the tables can hold values and errors alike.
std::string payload_text(const Bytes& input) {
  return outcome(input, [](cbor::Decoder& d) { return json::compact_text(oplog::read_payload_cbor(d)); });
}

RemoteOp sample_op() {
  RemoteOp op;
  op.op_id = "01ARYZ6S41TSV4RRFFQ69G5FAV";
  op.hlc = "0001767225600000-00000000-01ARYZ6S41TSV4RRFFQ69G5FAV";
  // The text above has 16 + 1 + 8 + 1 + 26 = 52 characters, so this cuts the last three and the
  // fill character is not used. The tests below count on exactly 49.
  op.hlc.resize(49, '0');
  op.entity = "item";
  op.entity_id = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
  op.kind = "create";
  op.payload = nullptr;
  op.origin_seq = 1;
  return op;
}

// The record's bytes up to its payload, for building inputs by hand.
Bytes record_head(const RemoteOp& op) {
  // A7 announces a map of seven entries but only five follow. The caller must add payload and
  // origin_seq, or drop this first byte and write another head.
  return cat(hx("A7"), tx("op_id"), tx(op.op_id), tx("hlc"), tx(op.hlc), tx("entity"), tx(op.entity),
             tx("entity_id"), tx(op.entity_id), tx("kind"), tx(op.kind));
}

TEST(OplogCodecCbor, RecordKnownAnswer) {
  RemoteOp op = sample_op();
  ASSERT_EQ(op.hlc.size(), 49u);
  Bytes out;
  oplog::serialize_remote_op_cbor(op, out);
  // One byte of map head, 144 for the five text entries, 8 + 1 for the null payload and 11 + 1 for
  // origin_seq make 173 + 7, less the 7 bytes already counted.
  EXPECT_EQ(out.size(), 173u);
  EXPECT_EQ(out, cat(record_head(op), tx("payload"), hx("F6"), tx("origin_seq"), hx("01")));
  // The heads of the 26- and 49-character texts.
  EXPECT_EQ(Bytes(out.begin() + 7, out.begin() + 9), hx("78 1A"));
  // Offset 39 is 1 for the map head, 6 + 28 for the op_id entry and 4 for the key "hlc". A length
  // above 23 needs its own byte after 78: 0x1A is 26 and 0x31 is 49.
  EXPECT_EQ(Bytes(out.begin() + 39, out.begin() + 41), hx("78 31"));

  op.payload = Json::object();
  struct Case {
    int64_t seq;
    const char* hex;
  };
  // 24 is the first value that no longer fits in the head byte, and 500 is 0x01F4 in two bytes. A
  // negative n is stored as -1 - n, so -1 becomes 0 under the head 20.
  for (const Case& c : {Case{1, "01"}, Case{24, "18 18"}, Case{500, "19 01 F4"}, Case{-1, "20"}}) {
    op.origin_seq = c.seq;
    // The writer appends to the buffer, so without this the next record would follow the last one.
    out.clear();
    oplog::serialize_remote_op_cbor(op, out);
    EXPECT_EQ(out, cat(record_head(op), tx("payload"), hx("A0"), tx("origin_seq"), hx(c.hex))) << c.seq;
  }
}

TEST(OplogCodecCbor, PayloadValuesKeepTheirForm) {
  struct Case {
    Json value;
    const char* hex;
  };
  // A float takes the shortest of the half, single and double forms that holds it exactly: 1.5
  // fits a half, 100000.0 is beyond a half's range and takes a single, and 0.1 needs a double.
  // Whole floats such as 2.0 are not turned into integers.
  const Case cases[] = {
      {Json(1.5), "F9 3E 00"},
      {Json(2.0), "F9 40 00"},
      {Json(-0.0), "F9 80 00"},
      {Json(100000.0), "FA 47 C3 50 00"},
      {Json(0.1), "FB 3F B9 99 99 99 99 99 9A"},
      {Json(5), "05"},
      {Json(-5), "24"},
      {Json(100000), "1A 00 01 86 A0"},
      {Json(uint64_t{18446744073709551615u}), "1B FF FF FF FF FF FF FF FF"},
      {Json(std::numeric_limits<int64_t>::min()), "3B 7F FF FF FF FF FF FF FF"},
      {Json(nullptr), "F6"},
      {Json(true), "F5"},
      {Json("\xE6\xBE\x84"), "63 E6 BE 84"},
      {Json::array({1, "a", Json::array()}), "83 01 61 61 80"},
      // Members in ascending byte order of their names, whatever order they were added in.
      {Json::object({{"topic_id", 1}, {"item_id", 2}, {"observed", true}}),
       "A3 67 69 74 65 6D 5F 69 64 02 68 6F 62 73 65 72 76 65 64 F5 68 74 6F 70 69 63 5F 69 64 01"},
      {Json::object({{"b", 1}, {"aa", 2}}), "A2 62 61 61 02 61 62 01"},  // byte order, not length first
  };
  for (const Case& c : cases) {
    Bytes out;
    cbor::Encoder e(out);
    oplog::write_payload_cbor(e, c.value);
    EXPECT_EQ(hex_of(out), hex_of(hx(c.hex))) << c.value.dump();
    cbor::Decoder d(out);
    const Json back = oplog::read_payload_cbor(d);
    // nlohmann's own == treats 2 and 2.0 as equal, so it would not notice a float that came back
    // as an integer.
    EXPECT_TRUE(json::strict_equal(back, c.value)) << c.value.dump() << " came back as " << back.dump();
    EXPECT_EQ(json::compact_text(back), json::compact_text(c.value));
  }
}

TEST(OplogCodecCbor, PayloadReading) {
  struct Case {
    Bytes input;
    std::string expected;
  };
  // The lengths sit on both sides of a limit that applies to keys alone: 4096 bytes pass, 4097 are
  // refused, yet a text value of 5000 bytes is read.
  const std::string key4096(4096, 'k'), key4097(4097, 'k'), long_text(5000, 't');
  // This is a template built at run time, so each use goes through fmt::runtime; fmt checks plain
  // format strings at compile time.
  const std::string any = "Semantic:invalid type: {}, expected any valid JSON value";
  // C2 and C3 are big integers, and C3 stands for -1 - n: C3 41 00 is -1, and C3 48 7F FF ... is
  // -1 - (2^63 - 1) = -2^63. Leading zeros are accepted up to 16 bytes, while a 17-byte one is
  // refused even though its value is 5. NaN and the infinities have no JSON form and read as null.
  const Case cases[] = {
      {hx("3B 7F FF FF FF FF FF FF FF"), "-9223372036854775808"},
      {hx("3B 80 00 00 00 00 00 00 00"), "Semantic:JSON number out of range"},
      {hx("1B 00 00 00 00 00 00 00 05"), "5"},
      {hx("C2 40"), "0"},
      {hx("C2 48 FF FF FF FF FF FF FF FF"), "18446744073709551615"},
      {hx("C2 49 01 00 00 00 00 00 00 00 00"), "Semantic:JSON number out of range"},
      {hx("C2 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05"), "5"},
      {hx("C3 41 00"), "-1"},
      {hx("C3 48 7F FF FF FF FF FF FF FF"), "-9223372036854775808"},
      {hx("C3 48 80 00 00 00 00 00 00 00"), "Semantic:JSON number out of range"},
      {hx("C3 50 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), "Semantic:integer too large"},
      {hx("C2 51 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05"), fmt::format(fmt::runtime(any), "enum")},
      {hx("C2 5F 41 05 FF"), fmt::format(fmt::runtime(any), "enum")},
      {hx("C1 05"), fmt::format(fmt::runtime(any), "enum")},
      {hx("D9 D9 F7 A0"), fmt::format(fmt::runtime(any), "enum")},
      {hx("F9 7E 00"), "null"},
      {hx("F9 7C 00"), "null"},
      {hx("FB FF F0 00 00 00 00 00 00"), "null"},
      {hx("F7"), "null"},
      {hx("F8 14"), "false"},
      {hx("FA 3F C0 00 00"), "1.5"},
      {hx("FB 40 00 00 00 00 00 00 00"), "2.0"},
      {hx("41 01"), fmt::format(fmt::runtime(any), "byte array")},
      {hx("5F FF"), fmt::format(fmt::runtime(any), "byte array")},
      {hx("F8 30"), "Semantic:invalid type: simple, expected known simple value"},
      {hx("FF"), "Semantic:invalid type: break, expected non-break"},
      {hx("62 C3 28"), "Syntax@0"},
      {hx("7F 61 61 60 61 62 FF"), "\"ab\""},
      {cat(hx("79 13 88"), Bytes(5000, 't')), "\"" + long_text + "\""},
      {hx("A2 61 61 01 61 61 02"), "{\"a\":2}"},  // a repeated key keeps its later value
      {hx("BF 61 62 01 61 61 9F F4 FF FF"), "{\"a\":[false],\"b\":1}"},
      {hx("A1 01 01"), "Semantic:invalid type: integer `1`, expected str"},
      {hx("A1 41 61 01"), "Semantic:invalid type: bytes, expected str"},
      {hx("A1 7F 61 61 FF 01"), "Semantic:invalid type: string, expected str"},
      {hx("A1 C1 61 61 01"), "Semantic:invalid type: tag, expected str"},
      {cat(hx("A1"), tx(key4096), hx("01")), "{\"" + key4096 + "\":1}"},
      {cat(hx("A1"), tx(key4097), hx("01")), "Semantic:invalid type: string, expected str"},
      {hx("82 01"), "Io"},
      {hx("9B 00 00 00 01 00 00 00 00 01"), "Io"},  // a declared count of 2^32 in a short input
  };
  for (const Case& c : cases) EXPECT_EQ(payload_text(c.input), c.expected) << hex_of(c.input);
}

// A Msg::Ops-like frame: envelope, body and the `ops` list take three levels, the record a fourth.
std::string read_ops_frame(cbor::Decoder& d) {
  constexpr std::string_view names[] = {"Ops"};
  constexpr cbor::Field fields[] = {{"ops"}};
  std::vector<RemoteOp> ops;
  d.read_enum(names, [&](size_t) {
    d.read_variant_body("Msg", "Ops", fields, [&](size_t) {
      // Records are decoded through the same decoder as the frame, so the levels already open
      // count towards the nesting limit.
      ops = d.read_list_of<RemoteOp>([&] { return oplog::decode_remote_op_cbor(d); });
    });
  });
  return fmt::format("{} ops", ops.size());
}

TEST(OplogCodecCbor, RecordReading) {
  const RemoteOp op = sample_op();
  const Bytes head = record_head(op);
  const Bytes seq = cat(tx("origin_seq"), hx("01"));
  // The count goes straight into the head byte, which works up to 23 entries. It must match the
  // entries given, except where a test wants a failure.
  auto record = [](uint8_t count, const Bytes& entries) { return cat(Bytes{static_cast<uint8_t>(0xA0 + count)}, entries); };
  // The five texts of the sample, for records written by hand.
  const Bytes texts(head.begin() + 1, head.end());
  // This leaves out kind as well as hlc; the error expected below names hlc, the earlier of the
  // missing fields.
  const Bytes no_hlc = cat(tx("op_id"), tx(op.op_id), tx("entity"), tx(op.entity), tx("entity_id"), tx(op.entity_id));
  struct Case {
    Bytes input;
    std::string expected;
  };
  // Entries may come in any order, an unknown one is skipped with its whole value, and a tag
  // before the record is accepted, although a tag inside the payload is not. 1B 80 00 ... is 2^63,
  // one more than int64_t holds. The offset 34 steps over the op_id entry, 6 bytes of key and 28
  // of value, to put an integer in its place.
  const Case cases[] = {
      {record(7, cat(texts, tx("payload"), hx("F6"), seq)), "ok"},
      {record(8, cat(texts, tx("note"), hx("82 01 A0"), tx("payload"), hx("F6"), seq)), "ok"},
      {record(7, cat(seq, tx("payload"), hx("F6"), texts)), "ok"},
      {cat(hx("D8 37 BF"), texts, tx("payload"), hx("F6"), seq, hx("FF")), "ok"},
      {record(7, cat(texts, hx("47 70 61 79 6C 6F 61 64 F6"), seq)), "ok"},  // a byte-string key
      {record(7, cat(texts, tx("payload"), hx("F6"), tx("origin_seq"), hx("20"))), "seq -1"},
      {record(7, cat(texts, tx("payload"), hx("F6"), tx("origin_seq"), hx("1B 80 00 00 00 00 00 00 00"))),
       "Semantic:integer too large"},
      {record(7, cat(texts, tx("payload"), hx("F6"), tx("origin_seq"), hx("F9 3C 00"))),
       "Semantic:invalid type: floating point `1`, expected integer"},
      {record(6, cat(texts, seq)), "Semantic:missing field `payload`"},
      {record(4, cat(no_hlc, seq)), "Semantic:missing field `hlc`"},
      {record(8, cat(texts, tx("payload"), hx("F6"), seq, tx("op_id"), tx("x"))), "Semantic:duplicate field `op_id`"},
      {record(7, cat(tx("op_id"), hx("05"), Bytes(texts.begin() + 34, texts.end()), tx("payload"), hx("F6"), seq)),
       "Semantic:invalid type: integer `5`, expected string"},
      {record(7, cat(texts, tx("payload"), hx("A1 61 62 41 00"), seq)),
       "Semantic:invalid type: byte array, expected any valid JSON value"},
      {cat(hx("87"), tx(op.op_id), tx(op.hlc), tx(op.entity), tx(op.entity_id), tx(op.kind), hx("F6 01")),
       "Semantic:invalid type: sequence, expected map"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.input,
                      [&](cbor::Decoder& d) -> std::string {
                        RemoteOp back = oplog::decode_remote_op_cbor(d);
                        // Lets the table check a negative origin_seq; the remaining comparisons
                        // are skipped for that row.
                        if (back.origin_seq != 1) return fmt::format("seq {}", back.origin_seq);
                        // These are EXPECT and not ASSERT because a fatal gtest assertion returns
                        // void, which a lambda returning a string cannot do.
                        EXPECT_EQ(back.op_id, op.op_id);
                        EXPECT_EQ(back.hlc, op.hlc);
                        EXPECT_EQ(back.entity_id, op.entity_id);
                        EXPECT_TRUE(back.payload.is_null());
                        return "ok";
                      }),
              c.expected)
        << hex_of(c.input);
  }
}

TEST(OplogCodecCbor, PayloadNestingInsideAnOpsFrame) {
  RemoteOp op = sample_op();
  // Gives a payload of depth nested arrays: depth - 1 arrays of one element around an empty one.
  // The depth must be at least 1, or the subtraction wraps.
  auto frame = [&](size_t depth) {
    Bytes out = cat(hx("A1"), tx("Ops"), hx("A1"), tx("ops"), hx("81"), record_head(op), tx("payload"),
                    repeat("81", depth - 1), hx("80"), tx("origin_seq"), hx("01"));
    return out;
  };
  // Four levels for the frame and record plus 252 for the payload make 256, the deepest that is
  // read; 253 makes one too many.
  EXPECT_EQ(outcome(frame(252), read_ops_frame), "1 ops");
  EXPECT_EQ(outcome(frame(253), read_ops_frame), "Recursion");
  // A failure in any record fails the whole list.
  Bytes two = cat(hx("A1"), tx("Ops"), hx("A1"), tx("ops"), hx("82"));
  // Appends a complete record after a list head that promises two, so the 05 pushed next stands
  // where the second record should begin.
  oplog::serialize_remote_op_cbor(op, two);
  two.push_back(0x05);
  EXPECT_EQ(outcome(two, read_ops_frame), "Semantic:invalid type: integer `5`, expected map");
}

TEST(OplogCodecCbor, RoundTripKeepsEveryValueAndForm) {
  RemoteOp op = sample_op();
  // The largest uint64_t is included because it does not fit a signed integer, and 2.0 because it
  // could be mistaken for one.
  op.payload = Json::parse(R"({"content":"x","n":[1,-1,2.0,0.5,18446744073709551615],"z":{"deep":[null,true]}})");
  op.origin_seq = -7;
  Bytes out;
  oplog::serialize_remote_op_cbor(op, out);
  cbor::Decoder d(out);
  const RemoteOp back = oplog::decode_remote_op_cbor(d);
  // Shows that decoding consumed the whole record and left nothing behind.
  EXPECT_TRUE(d.at_end());
  EXPECT_TRUE(json::strict_equal(back.payload, op.payload));
  EXPECT_TRUE(back.payload["n"][2].is_number_float());  // 2.0 stays a float
  // Comparing the JSON texts covers the remaining fields in one step.
  EXPECT_EQ(oplog::serialize_remote_op_json(back), oplog::serialize_remote_op_json(op));
}

TEST(OplogCodecJson, RecordTextInIndexOrder) {
  RemoteOp op = sample_op();
  op.entity = "a\"b\\c\n\x01\xE6\xBE\x84";
  // The members are given out of order and come out sorted by name, whereas the record's own
  // fields keep their fixed order.
  op.payload = Json::object({{"stage", "idea"}, {"born_device", "D"}, {"w", 1.0}, {"n", -3}});
  op.origin_seq = 42;
  EXPECT_EQ(oplog::serialize_remote_op_json(op),
            "{\"op_id\":\"01ARYZ6S41TSV4RRFFQ69G5FAV\",\"hlc\":\"" + op.hlc +
                "\",\"entity\":\"a\\\"b\\\\c\\n\\u0001\xE6\xBE\x84\",\"entity_id\":\"01BX5ZZKBKACTAV9WEVGEMMVRZ\","
                "\"kind\":\"create\",\"payload\":{\"born_device\":\"D\",\"n\":-3,\"stage\":\"idea\",\"w\":1.0},"
                "\"origin_seq\":42}");
}

TEST(OplogCodecJson, Reading) {
  // The braces are left out so that a row can put other members before or after these five.
  const std::string r = R"("op_id":"O","hlc":"H","entity":"E","entity_id":"I","kind":"K")";
  struct Case {
    std::string text;
    std::string expected;  // "ok", or the start of the error text
  };
  // Unlike CBOR, the JSON reader also takes an array of exactly seven values in field order. A
  // number written with a fraction or exponent is a float, so 3.0 and 1e2 are refused for
  // origin_seq though both are whole. Whitespace may follow the record, but any other text may
  // not.
  const Case cases[] = {
      {"{" + r + R"(,"payload":{"a":1.0},"origin_seq":3})", "ok"},
      {"{" + r + R"(,"payload":{"a":1.0},"origin_seq":3,"note":[1,{"x":2}]})", "ok"},
      {R"({"origin_seq":3,"payload":{"a":1.0},)" + r + "}", "ok"},
      {"{" + r + R"(,"note":1,"note":2,"payload":{"a":1.0},"origin_seq":3})", "ok"},  // unknown keys may repeat
      {" \n{" + r + R"(,"payload":{"a":1.0},"origin_seq":3}
)",
       "ok"},
      {R"(["O","H","E","I","K",{"a":1.0},3])", "ok"},
      {"{" + r + R"(,"hlc":"H2","payload":null,"origin_seq":3})", "duplicate field `hlc`"},
      {"{" + r + R"(,"origin_seq":3})", "missing field `payload`"},
      {R"({"op_id":"O","entity":"E","entity_id":"I","payload":1,"origin_seq":3})", "missing field `hlc`"},
      {"{" + r + R"(,"payload":null,"origin_seq":3.0})", "invalid type: floating point `3.0`, expected i64"},
      {"{" + r + R"(,"payload":null,"origin_seq":1e2})", "invalid type: floating point"},
      {"{" + r + R"(,"payload":null,"origin_seq":9223372036854775808})", "invalid value: integer `9223372036854775808`"},
      {"{" + r + R"(,"payload":null,"origin_seq":"3"})", "invalid type: string \"3\", expected i64"},
      {R"({"op_id":5,"hlc":"H","entity":"E","entity_id":"I","kind":"K","payload":null,"origin_seq":3})",
       "invalid type: integer `5`, expected a string"},
      {R"(["O","H","E","I","K",{"a":1.0}])", "invalid length 6, expected struct RemoteOp with 7 elements"},
      {R"(["O","H","E","I","K",{"a":1.0},3,4])", "invalid length 8"},
      {R"("O")", "invalid type: string \"O\", expected struct RemoteOp"},
      {"{" + r + R"(,"payload":null,"origin_seq":3} {})", "invalid JSON: "},
      {"{" + r + R"(,"payload":null,"origin_seq":3}x)", "invalid JSON: "},
      {"{" + r + R"(,"payload":null,"origin_seq":3)", "invalid JSON: "},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      const RemoteOp op = oplog::deserialize_remote_op_json(c.text);
      // Joining the five one-letter values catches a field stored in the wrong place.
      EXPECT_EQ(op.op_id + op.hlc + op.entity + op.entity_id + op.kind, "OHEIK");
      EXPECT_EQ(op.origin_seq, 3);
      // On a const value nlohmann's operator[] needs the member to exist, so a row that reads
      // successfully must carry "a" in its payload.
      EXPECT_TRUE(op.payload["a"].is_number_float());
      got = "ok";
    } catch (const Error& e) {
      got = e.what();
    }
    // Only the start is compared, which leaves the parser's own wording after "invalid JSON: "
    // open.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.text << "\n  gave: " << got;
  }
  // null is a present payload; -2^63 fits.
  const RemoteOp op = oplog::deserialize_remote_op_json(R"(["O","H","E","I","K",null,-9223372036854775808])");
  EXPECT_TRUE(op.payload.is_null());
  EXPECT_EQ(op.origin_seq, std::numeric_limits<int64_t>::min());
}

TEST(OplogCodecJson, RoundTrip) {
  RemoteOp op = sample_op();
  // In a raw string the escapes reach the JSON parser untouched, so the payload holds the
  // character U+00E9 and a real newline.
  op.payload = Json::parse(R"({"f":[1.0,-0.0,2.5e-300,1e300],"i":[0,-1,18446744073709551615],"s":"\u00e9\n"})");
  const std::string text = oplog::serialize_remote_op_json(op);
  const RemoteOp back = oplog::deserialize_remote_op_json(text);
  EXPECT_TRUE(json::strict_equal(back.payload, op.payload)) << text;
  // Writing the record again must give the same text, which also checks the fields outside the
  // payload.
  EXPECT_EQ(oplog::serialize_remote_op_json(back), text);
}

// The record is the text's first level. The deepest record the JSON reader accepts is also the
// deepest the CBOR reader accepts, so a quarantined op reads back as it arrived.
TEST(OplogCodecJson, NestingIsBoundedForTheWholeRecord) {
  const std::string r = R"("op_id":"O","hlc":"H","entity":"E","entity_id":"I","kind":"K")";
  // The record itself is one level, so the payload gets levels - 1.
  auto record = [&](int levels) { return "{" + r + ",\"payload\":" + test::nested_json(levels - 1) + ",\"origin_seq\":3}"; };
  for (int levels : {255, 256}) {
    const RemoteOp op = oplog::deserialize_remote_op_json(record(levels));
    EXPECT_EQ(oplog::serialize_remote_op_json(op), record(levels));
    Bytes cbor;
    oplog::serialize_remote_op_cbor(op, cbor);
    cbor::Decoder d(cbor);
    EXPECT_TRUE(json::strict_equal(oplog::decode_remote_op_cbor(d).payload, op.payload)) << levels;
  }
  const std::string refusal = "invalid JSON: nested deeper than 256 levels";
  // The limit counts the array form of a record and the value of a skipped key too. In the third
  // text the array is level 1 and the payload brings 256 more, making 257.
  for (const std::string& text :
       {record(257), record(100'000), R"(["O","H","E","I","K",)" + test::nested_json(256) + ",3]",
        "{" + r + ",\"note\":" + test::nested_json(100'000) + R"(,"payload":null,"origin_seq":3})"}) {
    // The texts can run past 100,000 characters, so a failure prints only their start.
    EXPECT_EQ(test::error_text([&] { oplog::deserialize_remote_op_json(text); }), refusal) << text.substr(0, 90);
  }
  // One level more than the JSON reader accepts is one level more than the CBOR budget too.
  RemoteOp op = sample_op();
  // Json::parse builds the payload directly, past the record reader's limit. Writing it succeeds,
  // and the refusal comes on reading, at 1 + 256 = 257 levels.
  op.payload = Json::parse(test::nested_json(256));
  Bytes cbor;
  oplog::serialize_remote_op_cbor(op, cbor);
  EXPECT_EQ(outcome(cbor, [](cbor::Decoder& d) { return oplog::decode_remote_op_cbor(d).kind; }), "Recursion");
}

TEST(OplogCodec, FieldIndex) {
  // Ties each name's index to its position in the table.
  for (size_t i = 0; i < oplog::kRemoteOpFieldNames.size(); ++i) {
    EXPECT_EQ(oplog::remote_op_field_index(oplog::kRemoteOpFieldNames[i]), i);
  }
  // Near misses must not match: the lookup is exact about case, trailing spaces and length.
  for (const char* key : {"note", "Op_id", "op_id ", "", "payloads"}) {
    EXPECT_EQ(oplog::remote_op_field_index(key), std::nullopt) << key;
  }
}

}  // namespace
}  // namespace qv
