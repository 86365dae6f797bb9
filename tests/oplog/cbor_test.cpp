/*
 * Checks the CBOR encoder against exact bytes and the decoder against the text or error that each
 * input gives. Most decoder cases go through read_msg, which drives the reader API the way a real
 * message type would and renders what it read as one string; outcome turns a thrown error into a
 * string too, so success and failure share a table column. Inputs are assembled from hex heads
 * (hx) and text items (tx) joined by cat, which lets one malformed item sit inside an otherwise
 * good message. Error offsets count bytes from the start of the whole input, so changing a wrapper
 * shifts the expected numbers.
 */
#include "oplog/cbor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "util/cbor_bytes.h"
#include "base/util/text.h"

namespace qv {
namespace {

using namespace qv::test;  // hx, tx, cat, repeat, hex_of, outcome

// ---------------------------------------------------------------------------------------------
// A small message family decoded the way the peer messages are, as an example of the reader API:
//   enum Msg { Req, Want { origin: text, from_seq: i64 },
//              Hello { watermarks: map text -> i64, lan: optional defaulted Ad, caps: optional
//                      defaulted list of text },
//              Chunk { idx: u32, last: bool, data: bytes } }
//   record Ad { port: u16, addrs: list of text }

constexpr std::string_view kMsgNames[] = {"Req", "Want", "Hello", "Chunk"};
// The position in each table is the index handed to the field callback, and also the element
// position in the array form. Reordering entries therefore changes both the callbacks below and
// the accepted array layout.
constexpr cbor::Field kWant[] = {{"origin"}, {"from_seq"}};
// Only watermarks is required here: an input without lan or caps still decodes, while one without
// watermarks is refused as a missing field or, in array form, as too short.
constexpr cbor::Field kHello[] = {{"watermarks"},
                                  {"lan", cbor::Presence::Defaulted},
                                  {"caps", cbor::Presence::Defaulted}};
constexpr cbor::Field kChunk[] = {{"idx"}, {"last"}, {"data"}};
constexpr cbor::Field kAd[] = {{"port"}, {"addrs"}};

// Reads the nested Ad with read_record, which takes a map and refuses an array, unlike the body of
// a struct variant. Each callback has to consume exactly one value, or the next key would be read
// from the wrong place.
std::string read_ad(cbor::Decoder& d) {
  uint16_t port = 0;
  std::vector<std::string> addrs;
  d.read_record(kAd, [&](size_t f) {
    if (f == 0) {
      port = d.read_u16();
    } else {
      addrs = d.read_list_of<std::string>([&] { return d.read_text(); });
    }
  });
  return fmt::format("{}@{}", port, fmt::join(addrs, ","));
}

// read_enum resolves the variant name to an index in kMsgNames, and the matching case reads the
// body. Fields land in locals first and are formatted only after the whole body is read, so their
// order in the input does not show in the result.
std::string read_msg(cbor::Decoder& d) {
  std::string out;
  d.read_enum(kMsgNames, [&](size_t variant) {
    switch (variant) {
      // Nothing is consumed for a unit variant, so in the map form the value after the name stays
      // in the input.
      case 0: out = "Req"; break;
      case 1: {
        std::string origin;
        int64_t from_seq = 0;
        // "Msg" and "Want" serve the error text, as in "expected struct variant Msg::Want";
        // matching the variant name was already done by read_enum.
        d.read_variant_body("Msg", "Want", kWant, [&](size_t f) {
          if (f == 0) {
            origin = d.read_text();
          } else {
            from_seq = d.read_i64();
          }
        });
        out = fmt::format("Want({},{})", origin, from_seq);
        break;
      }
      case 2: {
        std::map<std::string, int64_t> watermarks;
        std::optional<std::string> lan;
        std::optional<std::vector<std::string>> caps;
        d.read_variant_body("Msg", "Hello", kHello, [&](size_t f) {
          // The required field comes first, then take_absent is asked once for both optional ones.
          // It has to run before the typed reads: a null accepted there leaves the optional empty,
          // whereas read_text or a list read would refuse it.
          if (f == 0) {
            d.read_map([&] {
              // The key is read in a statement of its own. In a single assignment,
              // watermarks[read_text()] = read_i64(), C++17 evaluates the right side first and
              // would read the value before the key.
              std::string origin = d.read_text();
              watermarks[origin] = d.read_i64();  // a repeated origin keeps its later value
            });
          } else if (d.take_absent()) {
          } else if (f == 1) {
            lan = read_ad(d);
          } else {
            caps = d.read_list_of<std::string>([&] { return d.read_text(); });
          }
        });
        std::vector<std::string> wm;
        // std::map iterates in key order, so the rendered text does not depend on the order of
        // entries in the input.
        for (const auto& [k, v] : watermarks) wm.push_back(fmt::format("{}={}", k, v));
        // An absent field prints as "-" and an empty list as "[]", which keeps the two apart in
        // the expected strings.
        out = fmt::format("Hello({};{};{})", fmt::join(wm, ","), lan.value_or("-"),
                          caps ? fmt::format("[{}]", fmt::join(*caps, ",")) : "-");
        break;
      }
      case 3: {
        uint32_t idx = 0;
        bool last = false;
        Bytes data;
        // Each test is on a distinct index, so exactly one read happens per call even without
        // else.
        d.read_variant_body("Msg", "Chunk", kChunk, [&](size_t f) {
          if (f == 0) idx = d.read_u32();
          if (f == 1) last = d.read_bool();
          if (f == 2) data = d.read_bytes();
        });
        out = fmt::format("Chunk({},{},{})", idx, last, hex_of(data));
        break;
      }
    }
  });
  return out;
}

// Gives the rendered message on success, otherwise the error kind with its detail: "Io",
// "Recursion", "Syntax@10" for an offset, "Semantic:..." for a message, or "Semantic@18:..." when
// a semantic error carries an offset as well.
std::string msg(const Bytes& input) { return outcome(input, read_msg); }

// A Want body map around one entry for the field under test.
Bytes want_with(const Bytes& entries, uint8_t count) {
  // The entry count sits in the low five bits of the map head, so 2 gives A2. Counts must stay
  // below 24, where the head byte starts to mean that a length follows. The count is not checked
  // against the entries, which lets truncated bodies be built.
  return cat(hx("A1"), tx("Want"), Bytes{static_cast<uint8_t>(0xA0 + count)}, entries);
}
const Bytes kOrigin = cat(tx("origin"), tx("X"));

// ---------------------------------------------------------------------------------------------
// Writing

TEST(CborEncoder, ShortestHeadsAndValues) {
  struct Case {
    std::function<void(cbor::Encoder&)> write;
    const char* hex;
  };
  // Values up to 23 fit in the head byte; 24 needs one more, hence 18 18. A negative n is stored
  // as -1 - n, so -25 becomes 24 and encodes as 38 18, and INT64_MIN becomes 2^63 - 1. Among the
  // floats, 65504 is the largest finite half; 65520 needs twelve significant bits where a half
  // holds eleven, so it goes to single. 2^-25 lies below the smallest half subnormal and does the
  // same.
  const Case cases[] = {
      {[](auto& e) { e.uint(0); }, "00"},
      {[](auto& e) { e.uint(23); }, "17"},
      {[](auto& e) { e.uint(24); }, "18 18"},
      {[](auto& e) { e.uint(255); }, "18 FF"},
      {[](auto& e) { e.uint(256); }, "19 01 00"},
      {[](auto& e) { e.uint(65535); }, "19 FF FF"},
      {[](auto& e) { e.uint(65536); }, "1A 00 01 00 00"},
      {[](auto& e) { e.uint(4294967295); }, "1A FF FF FF FF"},
      {[](auto& e) { e.uint(4294967296); }, "1B 00 00 00 01 00 00 00 00"},
      {[](auto& e) { e.uint(UINT64_MAX); }, "1B FF FF FF FF FF FF FF FF"},
      {[](auto& e) { e.int64(-1); }, "20"},
      {[](auto& e) { e.int64(-24); }, "37"},
      {[](auto& e) { e.int64(-25); }, "38 18"},
      {[](auto& e) { e.int64(-256); }, "38 FF"},
      {[](auto& e) { e.int64(-257); }, "39 01 00"},
      {[](auto& e) { e.int64(INT64_MIN); }, "3B 7F FF FF FF FF FF FF FF"},
      {[](auto& e) { e.text(""); }, "60"},
      {[](auto& e) { e.text("\xE6\xBE\x84"); }, "63 E6 BE 84"},  // length in bytes, not characters
      {[](auto& e) { e.bytes(Bytes(24, 0xAB)); }, "58 18 AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB"},
      {[](auto& e) { e.array(2); }, "82"},
      {[](auto& e) { e.map(0); }, "A0"},
      {[](auto& e) { e.boolean(false); }, "F4"},
      {[](auto& e) { e.boolean(true); }, "F5"},
      {[](auto& e) { e.null(); }, "F6"},
      // Floats: the shortest of half, single and double that holds the value exactly.
      {[](auto& e) { e.float64(1.5); }, "F9 3E 00"},
      {[](auto& e) { e.float64(2.0); }, "F9 40 00"},
      {[](auto& e) { e.float64(-0.0); }, "F9 80 00"},
      {[](auto& e) { e.float64(0.0); }, "F9 00 00"},
      {[](auto& e) { e.float64(65504.0); }, "F9 7B FF"},
      {[](auto& e) { e.float64(0x1p-24); }, "F9 00 01"},   // smallest half subnormal
      {[](auto& e) { e.float64(0x1p-14); }, "F9 04 00"},   // smallest half normal
      {[](auto& e) { e.float64(65520.0); }, "FA 47 7F F0 00"},
      {[](auto& e) { e.float64(100000.0); }, "FA 47 C3 50 00"},
      {[](auto& e) { e.float64(0x1p-25); }, "FA 33 00 00 00"},
      {[](auto& e) { e.float64(0.1); }, "FB 3F B9 99 99 99 99 99 9A"},
      {[](auto& e) { e.float64(1e300); }, "FB 7E 37 E4 3C 88 00 75 9C"},
      {[](auto& e) { e.float64(std::numeric_limits<double>::infinity()); }, "F9 7C 00"},
      {[](auto& e) { e.float64(-std::numeric_limits<double>::infinity()); }, "F9 FC 00"},
      {[](auto& e) { e.float64(std::nan("")); }, "F9 7E 00"},
      // Whole messages: a unit variant is its bare name, a struct variant a one-entry map.
      {[](auto& e) { e.unit_variant("Req"); }, "63 52 65 71"},
      {[](auto& e) { e.struct_variant("Ping", 0); }, "A1 64 50 69 6E 67 A0"},
  };
  for (const Case& c : cases) {
    Bytes out;
    cbor::Encoder e(out);
    c.write(e);
    // Both sides pass through hex_of, so a mismatch prints as readable hex in one common format.
    EXPECT_EQ(hex_of(out), hex_of(hx(c.hex))) << c.hex;
  }
}

TEST(CborEncoder, StructVariantWithFieldsInDeclarationOrder) {
  // Msg::Want with a 26-character origin and from_seq 1 takes 52 bytes.
  const std::string origin(26, '0');
  Bytes out;
  cbor::Encoder e(out);
  // The 2 is the declared number of fields. The encoder is told it up front, so exactly two key
  // and value pairs have to follow.
  e.struct_variant("Want", 2);
  e.key("origin");
  e.text(origin);
  e.key("from_seq");
  e.int64(1);
  // The sum is 1 for A1, 5 for "Want", 1 for A2, 7 for "origin", 2 + 26 for the text with its
  // one-byte length, 9 for "from_seq" and 1 for the value.
  EXPECT_EQ(out.size(), 52u);
  EXPECT_EQ(out, cat(hx("A1"), tx("Want"), hx("A2"), tx("origin"), hx("78 1A"), Bytes(26, '0'), tx("from_seq"), hx("01")));
  EXPECT_EQ(msg(out), "Want(" + origin + ",1)");
}

// ---------------------------------------------------------------------------------------------
// Reading: one table over the message family

TEST(CborDecoder, EnvelopeForms) {
  struct Case {
    Bytes input;
    const char* expected;
  };
  const Bytes want_body = cat(hx("A2"), kOrigin, tx("from_seq"), hx("01"));
  // A text name that is not UTF-8 is a syntax error, but a byte-string name is shown with U+FFFD
  // in place of the bad byte and refused as unknown. That expected literal is split before the "A"
  // because \xBD followed by A would otherwise read as one longer hex escape. Tags are skipped
  // before the envelope and the name, yet a tag before the body is refused.
  const Case cases[] = {
      {hx("63 52 65 71"), "Req"},
      {hx("63 52 65 71 FF FF 1C"), "Req"},  // bytes after the message are not looked at
      {cat(hx("A1"), tx("Req"), hx("05")), "Req"},
      {cat(hx("A1"), tx("Req"), hx("A1 61 78 01")), "Req"},
      {cat(hx("A1"), tx("Req"), hx("1C")), "Req"},  // a unit variant's value is left unread
      {cat(hx("A1"), tx("Req")), "Req"},
      {cat(tx("Want"), want_body), "Want(X,1)"},  // bare name, then the body as the next item
      {tx("Want"), "Io"},
      {hx(""), "Io"},
      {cat(hx("A1"), hx("44 57 61 6E 74"), want_body), "Want(X,1)"},  // name as a byte string
      {cat(hx("D9 D9 F7 A1 C1"), tx("Want"), want_body), "Want(X,1)"},  // tags before envelope and name
      {cat(hx("A1"), tx("Want"), hx("C1"), want_body), "Semantic:invalid type: enum, expected struct variant Msg::Want"},
      {cat(hx("A2"), tx("Req"), hx("01"), tx("Want"), want_body), "Semantic:invalid type: map, expected enum"},
      {cat(hx("BF"), tx("Req"), hx("01 FF")), "Semantic:invalid type: map, expected enum"},
      {hx("02"), "Semantic:invalid type: integer `2`, expected enum"},
      {hx("43 52 65 71"), "Semantic:invalid type: bytes, expected enum"},
      {cat(hx("A1 02"), want_body), "Semantic:invalid type: integer `2`, expected str or bytes"},
      {cat(hx("A1 7F"), tx("Want"), hx("FF"), want_body), "Semantic:invalid type: string, expected str or bytes"},
      {tx("Ping"), "Semantic:unknown variant `Ping`, expected one of `Req`, `Want`, `Hello`, `Chunk`"},
      {tx("want"), "Semantic:unknown variant `want`, expected one of `Req`, `Want`, `Hello`, `Chunk`"},
      {hx("A1 42 FF 41 00"), "Semantic:unknown variant `\xEF\xBF\xBD" "A`, expected one of `Req`, `Want`, `Hello`, `Chunk`"},
      {hx("62 C3 28"), "Syntax@0"},  // a text name that is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(msg(c.input), c.expected) << hex_of(c.input);
}

TEST(CborDecoder, BodyForms) {
  struct Case {
    Bytes input;
    std::string expected;
  };
  const Bytes seq = cat(tx("from_seq"), hx("01"));
  // The smallest body Hello accepts: the one required field with an empty map. Cases add lan or
  // caps to it.
  const Bytes wm = cat(tx("watermarks"), hx("A0"));
  const Bytes hello = cat(hx("A1"), tx("Hello"));
  // Port 19 B7 98 is 0xB798, or 47000, followed by a list of one address.
  const Bytes ad = cat(hx("A2"), tx("port"), hx("19 B7 98"), tx("addrs"), hx("81"), tx("10.0.0.5"));
  const std::string want = "struct variant Msg::Want";
  // The skipped "zz" values mix nested, indefinite and tagged items, so skip_value has to find the
  // end of each for the fields after it to read. A byte string given for caps is taken as a list
  // of its bytes: 41 61 fails on element 97, and an empty one has no element to fail on. For the
  // big numbers, C3 41 05 is -1 - 5 = -6, and 3B with 2^63 is -1 - 2^63, one below the int64
  // range.
  const Case cases[] = {
      // Map form: any order, unknown keys skipped (any value, any number of times).
      {want_with(cat(seq, kOrigin), 2), "Want(X,1)"},
      {want_with(cat(tx("zz"), hx("82 A1 61 79 F6 9F FF"), kOrigin, tx("zz"), hx("C5 F9 3E 00"), seq), 4), "Want(X,1)"},
      {cat(hx("A1"), tx("Want"), hx("BF"), kOrigin, seq, hx("FF")), "Want(X,1)"},
      {want_with(cat(kOrigin, kOrigin, seq), 3), "Semantic:duplicate field `origin`"},
      {want_with(kOrigin, 1), "Semantic:missing field `from_seq`"},
      {want_with(cat(tx("zz"), hx("00")), 1), "Semantic:missing field `origin`"},  // the first missing
      {want_with(cat(kOrigin, hx("01 01"), seq), 3), "Semantic:invalid type: integer `1`, expected str or bytes"},
      {want_with(cat(kOrigin, seq, tx("zz"), hx("F8 30")), 3), "Semantic:invalid type: simple, expected known simple value"},
      {cat(hx("A1"), tx("Want"), hx("BF"), kOrigin, tx("zz"), hx("FF")), "Semantic:invalid type: break, expected non-break"},
      // Array form: fields by position; surplus elements are not read; short arrays refused.
      {cat(hx("A1"), tx("Want"), hx("82"), tx("X"), hx("01")), "Want(X,1)"},
      {cat(hx("A1"), tx("Want"), hx("83"), tx("X"), hx("01 1C")), "Want(X,1)"},
      {cat(hx("A1"), tx("Want"), hx("9F"), tx("X"), hx("01 FF")), "Want(X,1)"},
      {cat(hx("A1"), tx("Want"), hx("81"), tx("X")), "Semantic:invalid length 1, expected struct variant Msg::Want with 2 elements"},
      {cat(hx("A1"), tx("Want"), hx("9F FF")), "Semantic:invalid length 0, expected struct variant Msg::Want with 2 elements"},
      // Optional and defaulted fields.
      {cat(hello, hx("A1"), wm), "Hello(;-;-)"},
      {cat(hello, hx("A2"), wm, tx("caps"), hx("F6")), "Hello(;-;-)"},
      {cat(hello, hx("A2"), wm, tx("caps"), hx("80")), "Hello(;-;[])"},
      {cat(hello, hx("A2"), wm, tx("caps"), hx("40")), "Hello(;-;[])"},  // an empty byte string is an empty list
      {cat(hello, hx("A2"), wm, tx("caps"), hx("41 61")), "Semantic:invalid type: integer `97`, expected string"},
      {cat(hello, hx("A3"), wm, tx("lan"), hx("F6"), tx("lan"), ad), "Semantic:duplicate field `lan`"},
      {cat(hello, hx("A2"), wm, tx("lan"), ad), "Hello(;47000@10.0.0.5;-)"},
      {cat(hello, hx("A1"), tx("caps"), hx("80")), "Semantic:missing field `watermarks`"},
      {cat(hello, hx("81 A0")), "Hello(;-;-)"},
      {cat(hello, hx("82 A0"), ad), "Hello(;47000@10.0.0.5;-)"},
      {cat(hello, hx("83 A0 F6 81"), tx("board_columns_v1")), "Hello(;-;[board_columns_v1])"},
      {cat(hello, hx("9F A0 FF")), "Hello(;-;-)"},
      {cat(hello, hx("80")), "Semantic:invalid length 0, expected struct variant Msg::Hello with 3 elements"},
      {cat(hello, hx("A1"), tx("watermarks"), hx("A2"), tx("B"), hx("01"), tx("B"), hx("02")), "Hello(B=2;-;-)"},
      {cat(hello, hx("A1"), tx("watermarks"), hx("A1"), tx("A"), hx("FB 3F F8 00 00 00 00 00 00")),
       "Semantic:invalid type: floating point `1.5`, expected integer"},
      {cat(hello, hx("A1"), tx("watermarks"), hx("80")), "Semantic:invalid type: sequence, expected map"},
      {cat(hello, hx("A2"), wm, tx("lan"), hx("82 19 B7 98 80")), "Semantic:invalid type: sequence, expected map"},
      // A body of the wrong type is described as the variant sees it.
      {cat(hx("A1"), tx("Want"), tx("x\"y")), "Semantic:invalid type: string \"x\\\"y\", expected " + want},
      {cat(hx("A1"), tx("Want"), hx("F6")), "Semantic:invalid type: Option value, expected " + want},
      {cat(hx("A1"), tx("Want"), hx("F7")), "Semantic:invalid type: Option value, expected " + want},
      {cat(hx("A1"), tx("Want"), hx("42 01 02")), "Semantic:invalid type: byte array, expected " + want},
      {cat(hx("A1"), tx("Want"), hx("05")), "Semantic:invalid type: integer `5`, expected " + want},
      {cat(hx("A1"), tx("Want"), hx("3B 80 00 00 00 00 00 00 00")),
       "Semantic:invalid type: integer `-9223372036854775809` as i128, expected " + want},
      {cat(hx("A1"), tx("Want"), hx("C2 41 05")), "Semantic:invalid type: integer `5` as u128, expected " + want},
      {cat(hx("A1"), tx("Want"), hx("C3 41 05")), "Semantic:invalid type: integer `-6` as i128, expected " + want},
      {cat(hx("A1"), tx("Want"), hx("C3 50"), Bytes(16, 0xFF)),
       "Semantic:invalid type: integer `-340282366920938463463374607431768211456` as i128, expected " + want},
      {cat(hx("A1"), tx("Want"), hx("F5")), "Semantic:invalid type: boolean `true`, expected " + want},
      {cat(hx("A1"), tx("Want"), hx("F9 3E 00")), "Semantic:invalid type: floating point `1.5`, expected " + want},
      {cat(hx("A1"), tx("Want"), hx("FF")), "Semantic:invalid type: break, expected non-break"},
      {cat(hx("A1"), tx("Want"), hx("F8 30")), "Semantic:invalid type: simple, expected known simple value"},
  };
  for (const Case& c : cases) EXPECT_EQ(msg(c.input), c.expected) << hex_of(c.input);
}

TEST(CborDecoder, FieldKinds) {
  struct Case {
    Bytes value;  // the value of the field under test
    const char* expected;
  };
  // idx (u32), last (bool) and data (bytes) of Msg::Chunk; each case replaces one of them.
  auto chunk = [](const Bytes& idx, const Bytes& last, const Bytes& data) {
    // With one-byte values for idx and last, the value of last starts at offset 18 and that of
    // data at 24: 1 + 6 + 1 bytes of envelope, then 4 + 1 for idx, 5 for the key last, and 1 + 5
    // up to data. The offsets in the tables below follow from this.
    return cat(hx("A1"), tx("Chunk"), hx("A3"), tx("idx"), idx, tx("last"), last, tx("data"), data);
  };
  const Bytes t = hx("F5"), d0 = hx("40"), i0 = hx("00");
  // Integers may arrive as tag 2 byte strings, read big-endian: 42 01 00 is 256 and an empty
  // string is 0. Leading zeros do not count towards the size, so 17 bytes starting with 00 pass as
  // 16 and fail only for the integer type, while 17 significant bytes are refused earlier with a
  // different text.
  const Case idx_cases[] = {
      {hx("1A FF FF FF FF"), "Chunk(4294967295,true,)"},
      {hx("1B 00 00 00 01 00 00 00 00"), "Semantic:invalid value: integer `4294967296`, expected u32"},
      {hx("18 05"), "Chunk(5,true,)"},  // heads need not be shortest
      {hx("1B 00 00 00 00 00 00 00 05"), "Chunk(5,true,)"},
      {hx("C2 42 01 00"), "Chunk(256,true,)"},
      {hx("C2 40"), "Chunk(0,true,)"},
      {hx("C2 5F 41 01 41 00 FF"), "Chunk(256,true,)"},
      {hx("C2 51 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"), "Semantic:integer too large"},  // 16 significant bytes
      {hx("C2 51 01 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"), "Semantic:bigint too large"},
      {hx("C2 05"), "Semantic:invalid type: integer `5`, expected bytes"},
      {hx("C1 D8 64 05"), "Chunk(5,true,)"},  // other tags skipped
      {hx("20"), "Semantic:unexpected negative integer"},
      {hx("C3 40"), "Semantic:unexpected negative integer"},
      {hx("F9 3E 00"), "Semantic:invalid type: floating point `1.5`, expected integer"},
      {hx("61 31"), "Semantic:invalid type: string, expected integer"},
      {hx("F6"), "Semantic:invalid type: null, expected integer"},
  };
  for (const Case& c : idx_cases) EXPECT_EQ(msg(chunk(c.value, t, d0)), c.expected) << hex_of(c.value);

  // F8 14 and F8 15 are the two-byte spellings of false and true. Integers 0 and 1 are not taken
  // as booleans.
  const Case last_cases[] = {
      {hx("F4"), "Chunk(0,false,)"},
      {hx("F8 14"), "Chunk(0,false,)"},
      {hx("F8 15"), "Chunk(0,true,)"},
      {hx("C6 F5"), "Chunk(0,true,)"},
      {hx("00"), "Semantic@18:expected bool"},
      {hx("01"), "Semantic@18:expected bool"},
      {hx("F6"), "Semantic@18:expected bool"},
  };
  for (const Case& c : last_cases) EXPECT_EQ(msg(chunk(i0, c.value, d0)), c.expected) << hex_of(c.value);

  // Bytes may come as a byte string, as segments, or as a list of integers that each fit in a
  // byte. In 5F 41 01 61 02 FF the outer head is at 24 and the first segment at 25, so the
  // offending one is reported at 27.
  const Case data_cases[] = {
      {hx("43 01 02 03"), "Chunk(0,true,01 02 03)"},
      {hx("83 01 02 03"), "Chunk(0,true,01 02 03)"},
      {hx("9F 01 18 FF FF"), "Chunk(0,true,01 FF)"},
      {hx("81 19 01 00"), "Semantic:invalid value: integer `256`, expected u8"},
      {hx("81 20"), "Semantic:unexpected negative integer"},
      {hx("C1 43 01 02 03"), "Chunk(0,true,01 02 03)"},
      {hx("5F 41 01 40 42 02 03 FF"), "Chunk(0,true,01 02 03)"},
      {hx("5F 5F 41 01 FF 41 02 FF"), "Chunk(0,true,01 02)"},  // a segment may itself be indefinite
      {hx("5F 41 01 61 02 FF"), "Syntax@27"},                   // a segment of another type
      {hx("5F 41 01 01 FF"), "Syntax@27"},
      {hx("5F 41 01"), "Io"},
      {hx("63 61 62 63"), "Semantic:invalid type: string, expected byte buffer"},
      {hx("5B 00 00 00 01 00 00 00 00 01"), "Io"},  // a declared length of 2^32 in a short input
  };
  for (const Case& c : data_cases) EXPECT_EQ(msg(chunk(i0, t, c.value)), c.expected) << hex_of(c.value);
}

TEST(CborDecoder, TextAndSignedFields) {
  struct Case {
    Bytes value;
    const char* expected;
  };
  // origin (text) of Msg::Want.
  const Bytes seq = cat(tx("from_seq"), hx("01"));
  // The value of origin starts at offset 14. A one-letter segment after the 7F head ends at 16, so
  // a fault in the second segment is reported at 17.
  const Case origin_cases[] = {
      {hx("7F 62 41 42 60 7F 61 43 FF FF"), "Want(ABC,1)"},
      {hx("D8 20 61 41"), "Want(A,1)"},
      {hx("62 C3 28"), "Syntax@14"},            // not UTF-8: at the head of the text
      {hx("7F 61 41 62 C3 28 FF"), "Syntax@17"},  // in a segment: at that segment's head
      {hx("7F 61 41 41 42 FF"), "Syntax@17"},
      {hx("41 41"), "Semantic:invalid type: bytes, expected string"},
      {hx("F6"), "Semantic:invalid type: null, expected string"},
  };
  for (const Case& c : origin_cases) {
    EXPECT_EQ(msg(want_with(cat(tx("origin"), c.value, seq), 2)), c.expected) << hex_of(c.value);
  }
  // Both spellings of the int64 bounds are covered. Tag 3 also means -1 - n: payload 00 gives -1,
  // 7F FF... gives INT64_MIN, and 80 00... lies one below it and is refused.
  const Case seq_cases[] = {
      {hx("20"), "Want(X,-1)"},
      {hx("3B 7F FF FF FF FF FF FF FF"), "Want(X,-9223372036854775808)"},
      {hx("1B 7F FF FF FF FF FF FF FF"), "Want(X,9223372036854775807)"},
      {hx("1B 80 00 00 00 00 00 00 00"), "Semantic:integer too large"},
      {hx("3B 80 00 00 00 00 00 00 00"), "Semantic:integer too large"},
      {hx("C3 41 00"), "Want(X,-1)"},
      {hx("C3 48 7F FF FF FF FF FF FF FF"), "Want(X,-9223372036854775808)"},
      {hx("C3 48 80 00 00 00 00 00 00 00"), "Semantic:integer too large"},
  };
  for (const Case& c : seq_cases) {
    EXPECT_EQ(msg(want_with(cat(kOrigin, tx("from_seq"), c.value), 2)), c.expected) << hex_of(c.value);
  }
}

TEST(CborDecoder, MalformedHeads) {
  // As the value of an unknown key, so that only the head itself is at fault; `ends` cases are
  // the last bytes of the input.
  struct Case {
    const char* hex;
    const char* expected;
    bool ends = false;
  };
  // The value under test starts at offset 10, after A1, "Want", A3 and "zz". Low bits 28 to 30 are
  // reserved in any head, and 31 (indefinite) has no meaning for integers and tags, so these fail
  // at the head itself. For negative big numbers 7F FF... gives exactly -2^127, the lowest value
  // accepted in 16 bytes.
  const Case cases[] = {
      {"1C", "Syntax@10"}, {"1D", "Syntax@10"}, {"1E", "Syntax@10"}, {"5C", "Syntax@10"},
      {"7D", "Syntax@10"}, {"9E", "Syntax@10"}, {"BC", "Syntax@10"}, {"DC", "Syntax@10"},
      {"FC", "Syntax@10"}, {"1F", "Syntax@10"}, {"3F", "Syntax@10"}, {"DF 00", "Syntax@10"},
      {"19 01", "Io", true}, {"1B 00 00 00", "Io", true}, {"F8", "Io", true}, {"C1", "Io", true},
      {"42 01", "Io", true}, {"82 01", "Io", true},
      {"F8 30", "Semantic:invalid type: simple, expected known simple value"},
      {"E0", "Semantic:invalid type: simple, expected known simple value"},
      {"FF", "Semantic:invalid type: break, expected non-break"},
      {"F7", "Want(X,1)"},
      {"FA 7F C0 00 00", "Want(X,1)"},
      {"C3 50 7F FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF", "Want(X,1)"},
      {"C3 50 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "Semantic:integer too large"},  // below -2^127
      {"C3 51 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "Want(X,1)"},  // a plain tagged item
      {"C2 50 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF", "Want(X,1)"},
      {"7F 61 41 FF", "Want(X,1)"},
      {"7F 41 41 FF", "Syntax@11"},
      {"62 FF FF", "Syntax@10"},
  };
  for (const Case& c : cases) {
    // With the two good fields after it, "Want(X,1)" also proves that the skip ended on the right
    // byte. For the `ends` cases nothing may follow, or the truncated item would take its missing
    // bytes from the next field.
    const Bytes rest = c.ends ? Bytes{} : cat(kOrigin, tx("from_seq"), hx("01"));
    EXPECT_EQ(msg(want_with(cat(tx("zz"), hx(c.hex), rest), 3)), c.expected) << c.hex;
  }
}

TEST(CborDecoder, NameLengthLimit) {
  // One byte either side of the limit. The shorter name is merely unknown and skipped; the longer
  // one is refused before it is compared with any field.
  const std::string key4096(4096, 'k'), key4097(4097, 'k');
  EXPECT_EQ(msg(want_with(cat(tx(key4096), hx("00"), kOrigin, tx("from_seq"), hx("01")), 3)), "Want(X,1)");
  EXPECT_EQ(msg(want_with(cat(tx(key4097), hx("00"), kOrigin, tx("from_seq"), hx("01")), 3)),
            "Semantic:invalid type: string, expected str or bytes");
  // A long text value is fine: only names are limited.
  const std::string long_origin(5000, 'o');
  EXPECT_EQ(msg(want_with(cat(tx("origin"), tx(long_origin), tx("from_seq"), hx("01")), 2)),
            "Want(" + long_origin + ",1)");
}

TEST(CborDecoder, NestingBudget) {
  // A Msg struct variant in the map form uses two levels; a skipped value may nest 254 arrays.
  auto nested = [](size_t depth) {
    // depth counts the arrays including the empty innermost one: 3 gives 81 81 80. It must be at
    // least 1, since depth - 1 is unsigned and would wrap.
    return want_with(cat(tx("zz"), repeat("81", depth - 1), hx("80"), kOrigin, tx("from_seq"), hx("01")), 3);
  };
  // 2 levels for the message plus 254 arrays make 256, the most that is accepted; one more array
  // exceeds it.
  EXPECT_EQ(msg(nested(254)), "Want(X,1)");
  EXPECT_EQ(msg(nested(255)), "Recursion");
  // Tags in a skipped value take a level each.
  auto tagged = [](size_t tags) {
    // Here the innermost 00 is no container and takes no level, so the count of tags alone has the
    // same limit as the count of arrays.
    return want_with(cat(tx("zz"), repeat("C1", tags), hx("00"), kOrigin, tx("from_seq"), hx("01")), 3);
  };
  EXPECT_EQ(msg(tagged(254)), "Want(X,1)");
  EXPECT_EQ(msg(tagged(255)), "Recursion");
  // Hostile depth ends with an error, not a crash: a megabyte of array heads, of map heads, and
  // a long run of tags before a field value (skipped in a loop).
  EXPECT_EQ(msg(cat(hx("A1"), tx("Want"), hx("A1"), tx("zz"), repeat("9F", 1 << 20))), "Recursion");
  // A1 60 is a one-entry map with an empty key, whose value is the next such map. Two bytes
  // repeated 2^19 times make the megabyte.
  EXPECT_EQ(msg(cat(hx("A1"), tx("Want"), hx("A1"), tx("zz"), repeat("A1 60", 1 << 19))), "Recursion");
  // These tags stand before a value that is read, not skipped, so they use no nesting budget and
  // the message still decodes.
  EXPECT_EQ(msg(want_with(cat(tx("origin"), repeat("C1", 100000), tx("X"), tx("from_seq"), hx("01")), 2)), "Want(X,1)");
}

TEST(CborDecoder, NestedIndefiniteSegmentsAreJoinedWithoutRecursion) {
  // Nested indefinite segments cost no stack and no budget: a megabyte of them reads when the
  // breaks close them all, and fails at the end of the input when they do not.
  const size_t depth = 1 << 20;
  const Bytes closed = cat(repeat("7F", depth), tx("A"), repeat("FF", depth));
  // The same bytes go through both paths: read as a field here, then skipped under an unknown key
  // below.
  EXPECT_EQ(msg(want_with(cat(tx("origin"), closed, tx("from_seq"), hx("01")), 2)), "Want(A,1)");
  EXPECT_EQ(msg(want_with(cat(tx("zz"), closed, kOrigin, tx("from_seq"), hx("01")), 3)), "Want(X,1)");
  EXPECT_EQ(msg(want_with(cat(tx("origin"), repeat("7F", depth)), 1)), "Io");
  EXPECT_EQ(msg(cat(hx("A1"), tx("Chunk"), hx("A1"), tx("data"), repeat("5F", depth))), "Io");
}

TEST(CborDecoder, DeclaredCountsAreNotTrustedForAllocation) {
  // Each claims 2^32 elements in a 10-byte input and fails at its end.
  const Bytes list = hx("9B 00 00 00 01 00 00 00 00 60");
  // After the nine-byte head only one element is there, an empty text. The read of the second one
  // meets the end of the input, so the declared count never has to be believed.
  EXPECT_EQ(outcome(list, [](cbor::Decoder& d) {
              return fmt::format("{}", d.read_list_of<std::string>([&] { return d.read_text(); }).size());
            }),
            "Io");
  // read_bytes also accepts a list of integers, so its list path needs the same check as
  // read_list_of.
  EXPECT_EQ(outcome(hx("9B 00 00 00 01 00 00 00 00 01"), [](cbor::Decoder& d) { return hex_of(d.read_bytes()); }), "Io");
  // The single 60 is an empty key that matches no field, and its value is already past the end.
  // "read" would appear only if the record were accepted.
  EXPECT_EQ(outcome(hx("BB 00 00 00 01 00 00 00 00 60"), [](cbor::Decoder& d) {
              d.read_record(kWant, [&](size_t) { d.skip_value(); });
              return std::string("read");
            }),
            "Io");
  EXPECT_EQ(outcome(hx("7B 00 00 00 01 00 00 00 00 41"), [](cbor::Decoder& d) { return d.read_text(); }), "Io");
}

TEST(CborDecoder, TextEnumValueInsideARecord) {
  // The one-entry map form's value is read and dropped, so the next field reads in step.
  constexpr std::string_view actions[] = {"Remove", "GrantAdmin", "RevokeAdmin"};
  constexpr cbor::Field fields[] = {{"action"}, {"n"}};
  auto read = [&](cbor::Decoder& d) {
    // 99 is no valid index, so an action that was never set would show up instead of passing for
    // "Remove".
    size_t action = 99;
    uint64_t n = 0;
    d.read_record(fields, [&](size_t f) {
      if (f == 0) {
        // Returns the position of the name in actions, which the expected strings show before the
        // slash.
        action = d.read_text_enum(actions);
      } else {
        n = d.read_u64();
      }
    });
    return fmt::format("{}/{}", action, n);
  };
  EXPECT_EQ(outcome(cat(hx("A2"), tx("action"), tx("GrantAdmin"), tx("n"), hx("05")), read), "1/5");
  // If 82 01 02 were left in place, the record would take it for the next key and n would not be
  // read.
  EXPECT_EQ(outcome(cat(hx("A2"), tx("action"), hx("A1"), tx("RevokeAdmin"), hx("82 01 02"), tx("n"), hx("05")), read), "2/5");
  // A byte-string name is accepted inside the one-entry map but refused as a bare value, as the
  // next case shows.
  EXPECT_EQ(outcome(cat(hx("A2"), tx("action"), hx("A1 46"), Bytes{'R', 'e', 'm', 'o', 'v', 'e'}, hx("F6"), tx("n"), hx("05")), read), "0/5");
  EXPECT_EQ(outcome(cat(hx("A2"), tx("action"), hx("46"), Bytes{'R', 'e', 'm', 'o', 'v', 'e'}, tx("n"), hx("05")), read),
            "Semantic:invalid type: bytes, expected enum");
  // Names are matched with their case. The error ends the read, so the missing n is not reported.
  EXPECT_EQ(outcome(cat(hx("A1"), tx("action"), tx("grantadmin")), read),
            "Semantic:unknown variant `grantadmin`, expected one of `Remove`, `GrantAdmin`, `RevokeAdmin`");
  // A plain record is a map only.
  EXPECT_EQ(outcome(hx("82 01 02"), read), "Semantic:invalid type: sequence, expected map");
}

TEST(CborDecoder, OneItemFromTheStartOfTheInput) {
  const Bytes with_tail = cat(tx("Req"), hx("00"));
  cbor::Decoder d(with_tail);
  EXPECT_EQ(read_msg(d), "Req");
  // One head byte and three letters; the trailing 00 is neither read nor refused.
  EXPECT_EQ(d.offset(), 4u);
  EXPECT_FALSE(d.at_end());
  const Bytes exact = tx("Req");
  cbor::Decoder e(exact);
  read_msg(e);
  EXPECT_TRUE(e.at_end());
  const Bytes chunk = hx("1A 00 04 00 00");
  cbor::Decoder c(chunk);
  // The free function reads a single integer without a surrounding record: 00 04 00 00 is 4 *
  // 65536.
  EXPECT_EQ(cbor::read_u32(c), 262144u);
}

// The text names the kind and then only what the error holds: a semantic error prints an offset
// only when it was given one.
TEST(CborDecodeError, DescribesItsKindAndWhatItCarries) {
  EXPECT_STREQ(cbor::DecodeError::io().what(), "Io(failed to fill whole buffer)");
  EXPECT_STREQ(cbor::DecodeError::syntax(12).what(), "Syntax(offset 12)");
  EXPECT_STREQ(cbor::DecodeError::semantic("missing field `a`").what(), "Semantic(missing field `a`)");
  EXPECT_STREQ(cbor::DecodeError::semantic("expected bool", 3).what(), "Semantic(offset 3, expected bool)");
  EXPECT_STREQ(cbor::DecodeError::recursion_limit().what(), "RecursionLimitExceeded");
}

TEST(CborDecoder, FloatHeadsReadBackExactly) {
  // The values cover all three widths: 1.5 and 65504 are written as halves, 100000 as single, 0.1
  // and 1e300 as double.
  const double values[] = {1.5, 2.0, -0.0, 100000.0, 0.1, 65504.0, 0x1p-24, 1e300, -3.25e-10};
  for (double v : values) {
    Bytes out;
    cbor::Encoder(out).float64(v);
    cbor::Decoder d(out);
    const cbor::Head h = d.pull();
    // ASSERT rather than EXPECT, so that float_value is not asked of a head that holds no float.
    ASSERT_TRUE(h.is_float());
    // Compared as bits because -0.0 == 0.0 holds for doubles, and a lost sign would go unnoticed.
    EXPECT_EQ(std::bit_cast<uint64_t>(h.float_value()), std::bit_cast<uint64_t>(v)) << v;
  }
  const Bytes nan_bytes = hx("F9 7E 00");
  cbor::Decoder nan(nan_bytes);
  // NaN is unequal to itself, so it is tested by class instead of by value.
  EXPECT_TRUE(std::isnan(nan.pull().float_value()));
}

}  // namespace
}  // namespace qv
