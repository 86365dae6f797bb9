/*
 * Pins the exact bytes and refusal texts of the LAN codecs: framed wire messages, handshake
 * messages and adverts. The tests write known values and compare hex, then feed hand-built CBOR to
 * the readers. Helpers turn each reading into one string, either "= " with the value encoded again
 * or the refusal's text, so tables can list input and result side by side. Wire frames carry a
 * 4-byte length and size limits that depend on the handshake; the handshake messages and adverts
 * are plain CBOR, and a stored advert is the hex of that CBOR.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "sync/codec/lan_ad.h"
#include "sync/codec/lan_msg.h"
#include "sync/codec/lan_wire.h"
#include "sync/codec/outcome.h"
#include "util/cbor_bytes.h"
#include "util/errors.h"
#include "util/test_time.h"

namespace qv::sync::lan {
namespace {

using namespace qv::test;  // hx, tx, cat, repeat, hex_of, outcome

// Its 26 characters take 28 bytes in CBOR, two of them for the length. The frame sizes below count
// on that.
const std::string kId = "01HZX3J4K5M6N7P8Q9R0STVWXY";

// ---------------------------------------------------------------------------------------------
// Frames

Bytes body_of(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

// Writes the decoded value again before comparing, so different accepted spellings of one message
// give the same string. An exception other than LanError passes through and fails the test.
std::string read_wire(const Bytes& body, bool handshake_finished = true) {
  try {
    return "= " + hex_of(body_of(encode_wire(decode_wire(body, handshake_finished))));
  } catch (const LanError& e) {
    return e.text();
  }
}

TEST(LanWireWrite, KnownFramesAndSizes) {
  EXPECT_EQ(hex_of(encode_wire({LanWire::Ping{}})), "00 00 00 07 A1 64 50 69 6E 67 A0");
  EXPECT_EQ(hex_of(encode_wire({LanWire::Pong{}})), "00 00 00 07 A1 64 50 6F 6E 67 A0");
  // 126 bytes of body (7E) after the 4-byte prefix. Fields are written as a map with their names,
  // in the order ver, from, nonce_d, mac.
  const Bytes intro = encode_wire({LanWire::Intro{1, kId, Bytes(32, 1), Bytes(32, 2)}});
  EXPECT_EQ(intro.size(), 130u);
  EXPECT_EQ(hex_of(intro), hex_of(cat(hx("00 00 00 7E A1"), tx("Intro"), hx("A4"), tx("ver"), hx("01"), tx("from"), tx(kId),
                                      tx("nonce_d"), hx("58 20"), Bytes(32, 1), tx("mac"), hx("58 20"), Bytes(32, 2))));
  EXPECT_EQ(body_of(encode_wire({LanWire::Accept{Bytes(205, 0)}})).size(), 221u);
  EXPECT_EQ(body_of(encode_wire({LanWire::Confirm{Bytes(164, 0)}})).size(), 181u);

  // The largest frame with two ids of this length: 82 bytes of names, ids and heads plus 1048494
  // of blob make 1048576, or 00 10 00 00 in the prefix. The limit applies to the body, without the
  // prefix.
  const Bytes largest = encode_wire({LanWire::Frame{kId, kId, Bytes(1048494, 3)}});
  EXPECT_EQ(largest.size(), 4u + 1048576u);
  EXPECT_EQ(hex_of(Bytes(largest.begin(), largest.begin() + 4)), "00 10 00 00");
  try {
    // One blob byte more gives a body of 1048577. The writer refuses it itself, so a sender learns
    // of it before anything goes out.
    encode_wire({LanWire::Frame{kId, kId, Bytes(1048495, 3)}});
    ADD_FAILURE() << "a body over the limit was written";
  } catch (const LanError& e) {
    EXPECT_EQ(e.kind(), LanError::Kind::FrameTooLarge);
    EXPECT_EQ(e.bytes(), 1048577u);
    EXPECT_EQ(e.text(), "局域网帧超上限(1048577 字节)");
  }
}

TEST(LanWireRead, LimitsBeforeAndAfterTheHandshake) {
  // Both limits are inclusive: 4096 bytes before the handshake has finished and 1048576 after it.
  // A length of 0 is refused in either state, as undecodable rather than as too large.
  const std::pair<uint64_t, bool> ok[] = {{1, false}, {4096, false}, {4096, true}, {1048576, true}};
  for (auto [n, finished] : ok) EXPECT_NO_THROW(check_frame_length(n, finished)) << n;
  auto refusal = [](uint64_t n, bool finished) {
    try {
      check_frame_length(n, finished);
    } catch (const LanError& e) {
      return e.text();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refusal(0, false), "局域网帧无法解码");
  EXPECT_EQ(refusal(0, true), "局域网帧无法解码");
  EXPECT_EQ(refusal(4097, false), "局域网帧超上限(4097 字节)");
  EXPECT_EQ(refusal(1048577, true), "局域网帧超上限(1048577 字节)");
  // The prefix is big-endian: 00 10 00 01 is 1048577. frame_length just reads the number, even one
  // over the limit; refusing it is left to check_frame_length.
  const uint8_t prefix[4] = {0x00, 0x10, 0x00, 0x01};
  EXPECT_EQ(frame_length(prefix), 1048577u);

  // decode_wire applies the same limits to the body it is given.
  const Bytes ping = body_of(encode_wire({LanWire::Ping{}}));
  // A Ping with one unknown field as padding: 1 + 5 + 1 + 2 + 3 + 4085 = 4097 bytes, one over the
  // early limit. Once the handshake has finished the same body is read, the field is skipped and a
  // plain Ping comes back.
  const Bytes padded_4097 = cat(hx("A1"), tx("Ping"), hx("A1"), tx("x"), hx("59 0F F5"), Bytes(4085, 0));
  ASSERT_EQ(padded_4097.size(), 4097u);
  EXPECT_EQ(read_wire(ping, false), "= " + hex_of(ping));
  EXPECT_EQ(read_wire(padded_4097, false), "局域网帧超上限(4097 字节)");
  EXPECT_EQ(read_wire(padded_4097, true), "= " + hex_of(ping));
  const Bytes big = body_of(encode_wire({LanWire::Frame{kId, kId, Bytes(1048494, 3)}}));
  EXPECT_EQ(read_wire(big), "= " + hex_of(big));
  // The extra byte makes the body both too long and followed by trailing data. The text names the
  // size, so the length is checked before decoding starts.
  EXPECT_EQ(read_wire(cat(big, hx("00"))), "局域网帧超上限(1048577 字节)");
}

TEST(LanWireRead, ExactBodies) {
  const std::string undecodable = "局域网帧无法解码";
  const std::string ping = "= " + hex_of(body_of(encode_wire({LanWire::Ping{}})));
  const std::string frame = "= " + hex_of(body_of(encode_wire({LanWire::Frame{"a", "b", {1, 2, 3}}})));
  // The accepted forms are wider than the written one. The variant name may stand without its
  // outer map or be a byte string; fields may come as a map in any order with unknown keys, or as
  // an array by position; a blob may be an array of integers from 0 to 255. Refused are an outer
  // map of two entries or of indefinite length, an array with too few or too many elements,
  // repeated or missing fields, and a negative ver (20 is -1).
  const std::pair<Bytes, std::string> cases[] = {
      {cat(hx("A1"), tx("Ping"), hx("A0 00")), undecodable},  // a byte after the value
      {cat(tx("Ping"), hx("A0")), ping},
      {tx("Ping"), undecodable},
      {cat(hx("A2"), tx("Ping"), hx("A0"), tx("Pong"), hx("A0")), undecodable},
      {cat(hx("BF"), tx("Ping"), hx("A0 FF")), undecodable},
      {cat(hx("A1 44"), Bytes{'P', 'i', 'n', 'g'}, hx("A0")), ping},
      {cat(hx("A1"), tx("ping"), hx("A0")), undecodable},
      {hx("A1 04 A0"), undecodable},
      {cat(hx("A1"), tx("Ping"), hx("A1"), tx("x"), hx("01")), ping},
      {cat(hx("A1"), tx("Ping"), hx("80")), ping},
      {cat(hx("A1"), tx("Ping"), hx("81 01")), undecodable},
      {cat(hx("A1"), tx("Ping"), hx("F6")), undecodable},
      {cat(hx("A1"), tx("Pong"), hx("F5")), undecodable},
      {cat(hx("A1"), tx("Frame"), hx("83"), tx("a"), tx("b"), hx("43 01 02 03")), frame},
      {cat(hx("A1"), tx("Frame"), hx("82"), tx("a"), tx("b")), undecodable},
      {cat(hx("A1"), tx("Frame"), hx("84"), tx("a"), tx("b"), hx("43 01 02 03 00")), undecodable},
      {cat(hx("A1"), tx("Frame"), hx("A4"), tx("x"), hx("00"), tx("from"), tx("a"), tx("to"), tx("b"), hx("44"),
           Bytes{'b', 'l', 'o', 'b'}, hx("83 01 02 03")),
       frame},
      {cat(hx("A1"), tx("Frame"), hx("83"), tx("a"), tx("b"), hx("81 19 01 00")), undecodable},
      {cat(hx("A1"), tx("Accept"), hx("A2"), tx("blob"), hx("40"), tx("blob"), hx("40")), undecodable},
      {cat(hx("A1"), tx("Accept"), hx("A0")), undecodable},
      {cat(hx("A1"), tx("Intro"), hx("84 02"), tx("x"), hx("45 00 00 00 00 00 40")),
       "= " + hex_of(body_of(encode_wire({LanWire::Intro{2, "x", Bytes(5, 0), {}}})))},
      {cat(hx("A1"), tx("Intro"), hx("84 20"), tx("x"), hx("40 40")), undecodable},
      {hx(""), undecodable},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(read_wire(body), want) << hex_of(body);
}

TEST(LanWireRead, HostileBodiesEndFast) {
  const auto start = std::chrono::steady_clock::now();
  // The body is 13 + 1048560 = 1048573 bytes, just under the limit, so the size check lets it
  // through and the decoder itself has to stop the nesting.
  EXPECT_EQ(read_wire(cat(hx("A1"), tx("Frame"), hx("A1"), tx("blob"), repeat("5F", 1048560))), "局域网帧无法解码");
  // The blob claims 2^32 elements and brings one, so memory must not be reserved by the claimed
  // count.
  EXPECT_EQ(read_wire(cat(hx("A1"), tx("Frame"), hx("A1"), tx("blob"), hx("9B 00 00 00 01 00 00 00 00 01"))),
            "局域网帧无法解码");
  // The nesting sits under a field Ping does not have. 300 levels are refused; 200 are skipped and
  // leave an ordinary Ping.
  EXPECT_EQ(read_wire(cat(hx("A1"), tx("Ping"), hx("A1 60"), repeat("81", 300), hx("00"))), "局域网帧无法解码");
  EXPECT_EQ(read_wire(cat(hx("A1"), tx("Ping"), hx("A1 60"), repeat("81", 200), hx("00"))),
            "= " + hex_of(body_of(encode_wire({LanWire::Ping{}}))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(std::chrono::seconds(2)));
}

// ---------------------------------------------------------------------------------------------
// Handshake messages

std::string read_lan_msg(const Bytes& in) {
  // decode_lan_msg takes the whole input, so the decoder that outcome offers goes unused.
  return outcome(in, [&](cbor::Decoder&) { return decode_lan_msg(in); }, encode_lan_msg);
}

TEST(LanMsg, WrittenFormAndReading) {
  // 165 bytes: 1 + 7 + 1 for the outer map, name and field map, 42 for each nonce entry and 72 for
  // the signature entry. It starts directly with A1, as handshake messages have no length prefix
  // of their own.
  const Bytes accept = encode_lan_msg({LanMsg::Accept{Bytes(32, 1), Bytes(32, 2), Bytes(64, 3)}});
  EXPECT_EQ(accept.size(), 165u);
  EXPECT_EQ(hex_of(accept), hex_of(cat(hx("A1"), tx("Accept"), hx("A3"), tx("nonce_d"), hx("58 20"), Bytes(32, 1),
                                       tx("nonce_l"), hx("58 20"), Bytes(32, 2), tx("sig_l"), hx("58 40"), Bytes(64, 3))));
  const Bytes confirm = encode_lan_msg({LanMsg::Confirm{Bytes(32, 2), Bytes(64, 4)}});
  EXPECT_EQ(confirm.size(), 124u);
  EXPECT_EQ(hex_of(Bytes(confirm.begin(), confirm.begin() + 2)), "A1 67");

  const std::string confirm_12 = "= " + hex_of(encode_lan_msg({LanMsg::Confirm{{1}, {2}}}));
  // These rules differ from those of the wire frames: a surplus array element is ignored here, as
  // the Confirm with 3 elements shows, where a Frame with one too many is refused. The refusals
  // also keep their reason, while a wire frame reports a single text for anything undecodable.
  // Byte-string names, unknown fields and arrays by position are accepted in both.
  const std::pair<Bytes, std::string> cases[] = {
      {cat(hx("A1"), tx("Accept"), hx("83 41 01 41 02 41 03")), "= " + hex_of(encode_lan_msg({LanMsg::Accept{{1}, {2}, {3}}}))},
      {cat(hx("A1"), tx("Accept"), hx("A2"), tx("nonce_d"), hx("40"), tx("nonce_l"), hx("40")), "Semantic(missing field `sig_l`)"},
      {cat(hx("A1"), tx("Accept"), hx("A4"), tx("nonce"), hx("40"), tx("nonce_d"), hx("40"), tx("nonce_l"), hx("40"),
           tx("sig_l"), hx("40")),
       "= " + hex_of(encode_lan_msg({LanMsg::Accept{}}))},
      {cat(hx("A1"), tx("Confirm"), hx("F5")), "Semantic(invalid type: boolean `true`, expected struct variant LanMsg::Confirm)"},
      {cat(hx("A2"), tx("Confirm"), hx("80"), tx("Accept"), hx("80")), "Semantic(invalid type: map, expected enum)"},
      {cat(hx("A1 47"), Bytes{'C', 'o', 'n', 'f', 'i', 'r', 'm'}, hx("82 41 01 41 02")), confirm_12},
      {cat(hx("A1"), tx("Confirm"), hx("83 41 01 41 02 00")), confirm_12},
      {cat(hx("A1"), tx("Confirm"), hx("81 41 01")), "Semantic(invalid length 1, expected struct variant LanMsg::Confirm with 2 elements)"},
      {cat(hx("A1"), tx("Hello"), hx("80")), "Semantic(unknown variant `Hello`, expected `Accept` or `Confirm`)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(read_lan_msg(in), want) << hex_of(in);
  // A field as an array of 32 integers reads as the same 32 bytes.
  Bytes as_array = cat(hx("A1"), tx("Confirm"), hx("82 98 20"));
  // An integer below 24 is a single CBOR byte equal to its value, so pushing a 2 appends the
  // element 2. Values from 24 up would need a head byte in front.
  for (int i = 0; i < 32; ++i) as_array.push_back(2);
  as_array = cat(as_array, hx("58 40"), Bytes(64, 4));
  EXPECT_EQ(decode_lan_msg(as_array), decode_lan_msg(confirm));
}

// ---------------------------------------------------------------------------------------------
// Adverts

Bytes ad_bytes(const LanAd& ad) {
  Bytes out;
  // The encoder writes into `out`, which must therefore be declared first and is returned once the
  // advert is complete.
  cbor::Encoder e(out);
  encode_lan_ad(e, ad);
  return out;
}
Bytes peer_ad_bytes(const LanPeerAd& ad) {
  Bytes out;
  cbor::Encoder e(out);
  encode_lan_peer_ad(e, ad);
  return out;
}

TEST(LanAdverts, WrittenForms) {
  Bytes listen;
  cbor::Encoder e(listen);
  // Writes the key "listen" together with its value, so the output is an entry for a map that the
  // caller has opened, not an item of its own. The checks split it after 7 bytes: one head byte
  // and the six letters.
  encode_lan_listen(e, LanListen{47000, {"10.0.0.5"}});
  EXPECT_EQ(hex_of(Bytes(listen.begin() + 7, listen.end())),
            "A2 64 70 6F 72 74 19 B7 98 65 61 64 64 72 73 81 68 31 30 2E 30 2E 30 2E 35");
  EXPECT_EQ(hex_of(Bytes(listen.begin(), listen.begin() + 7)), hex_of(tx("listen")));
  // Without a listen value the key is still written, with null (F6), so the map has three entries
  // either way.
  EXPECT_EQ(hex_of(ad_bytes({{1}, 2, std::nullopt})),
            hex_of(cat(hx("A3"), tx("pubkey"), hx("41 01"), tx("ad_seq"), hx("02"), tx("listen"), hx("F6"))));
  // UINT64_MAX takes the full 9-byte form. A listen value with no addresses is written as an empty
  // array and stays distinct from null.
  EXPECT_EQ(hex_of(peer_ad_bytes({{1}, true, UINT64_MAX, LanListen{1, {}}, 5})),
            hex_of(cat(hx("A5"), tx("pubkey"), hx("41 01"), tx("key_conflict"), hx("F5"), tx("ad_seq"),
                       hx("1B FF FF FF FF FF FF FF FF"), tx("listen"), hx("A2"), tx("port"), hx("01"), tx("addrs"),
                       hx("80"), tx("received_at"), hx("05"))));
}

TEST(LanAdverts, Reading) {
  // The decoder returns an optional because the advert itself may be null. Undefined (F7) reads
  // the same way, and both are shown as F6.
  auto read_ad = [](const Bytes& in) {
    return outcome(in, [](cbor::Decoder& d) { return decode_lan_ad(d); }, [](const std::optional<LanAd>& ad) {
      return ad ? ad_bytes(*ad) : hx("F6");
    });
  };
  const Bytes key = cat(tx("pubkey"), hx("41 01")), seq = cat(tx("ad_seq"), hx("02"));
  auto listen = [](const Bytes& port, const Bytes& addrs) {
    return cat(tx("listen"), hx("A2"), tx("port"), port, tx("addrs"), addrs);
  };
  // Unlike the message variants, an advert and its listen value must be maps, though their keys
  // may come in any order. The port has to fit 16 bits: 65535 is read, 65536 refused. An ad_seq
  // given as a big number (C2) of nine bytes, 01 and eight zeros, is 2^64, one more than 64 bits
  // hold. An empty byte string passes as an empty address list, and a list of indefinite length is
  // accepted.
  const std::pair<Bytes, std::string> cases[] = {
      {hx("F6"), "= F6"},
      {hx("F7"), "= F6"},
      {cat(hx("A2"), seq, key), "= " + hex_of(ad_bytes({{1}, 2, std::nullopt}))},
      {cat(hx("A4"), tx("x"), hx("A1 61 61 80"), key, seq, listen(hx("19 FF FF"), hx("40"))),
       "= " + hex_of(ad_bytes({{1}, 2, LanListen{65535, {}}}))},
      {cat(hx("A3"), key, seq, listen(hx("1A 00 01 00 00"), hx("80"))), "Semantic(invalid value: integer `65536`, expected u16)"},
      {cat(hx("A3"), key, seq, listen(hx("20"), hx("80"))), "Semantic(unexpected negative integer)"},
      {cat(hx("A3"), key, seq, tx("listen"), hx("82 01 80")), "Semantic(invalid type: sequence, expected map)"},
      {cat(hx("A3"), key, tx("ad_seq"), hx("C2 49 01 00 00 00 00 00 00 00 00"), tx("listen"), hx("F6")),
       "Semantic(integer too large)"},
      {cat(hx("82 41 01 02")), "Semantic(invalid type: sequence, expected map)"},
      {cat(hx("A1"), key), "Semantic(missing field `ad_seq`)"},
      {cat(hx("A3"), key, seq, listen(hx("01"), cat(hx("9F"), tx("a"), tx("b"), hx("FF")))),
       "= " + hex_of(ad_bytes({{1}, 2, LanListen{1, {"a", "b"}}}))},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(read_ad(in), want) << hex_of(in);

  // A kept advert without key_conflict reads it as false; key_conflict takes only booleans.
  const Bytes no_conflict = cat(hx("A3"), key, seq, tx("received_at"), hx("07"));
  cbor::Decoder d(no_conflict);
  // listen is missing as well and reads as no value. The extra parentheses keep the macro from
  // splitting the braces at their commas.
  EXPECT_EQ(lan_peer_ad_visit_map(d), (LanPeerAd{{1}, false, 2, std::nullopt, 7}));
  // The offset in the refusal is that of the wrong value: 1 byte for the map head, 9 for the
  // pubkey entry and 13 for the name key_conflict put the 01 at 23.
  const Bytes conflict_1 = cat(hx("A4"), key, tx("key_conflict"), hx("01"), seq, tx("received_at"), hx("07"));
  EXPECT_EQ(outcome(conflict_1, [](cbor::Decoder& dd) { return lan_peer_ad_visit_map(dd); }, peer_ad_bytes),
            "Semantic(offset 23, expected bool)");
}

TEST(LanAdverts, StoredText) {
  const LanPeerAd ad{Bytes(32, 0xAB), false, 9, LanListen{47000, {"10.0.0.5"}}, 1700000000000};
  const std::string stored = stored_lan_peer_ad(ad);
  EXPECT_EQ(stored, util::hex_lower(peer_ad_bytes(ad)));
  EXPECT_EQ(read_stored_lan_peer_ad("D", stored), ad);
  // Written in lower case, but read in either case.
  std::string upper = stored;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(read_stored_lan_peer_ad("D", upper), ad);

  // Odd length and characters that are not hex digits share one text, which gives the length in
  // characters. Dropping the last two digits removes one byte and cuts the final integer short, so
  // the input runs out, whereas an added 00 leaves a complete advert followed by a spare byte. The
  // name passed in opens the message, so a reader of the error can tell whose cached advert is
  // bad.
  const std::pair<std::string, std::string> refusals[] = {
      {stored.substr(1), fmt::format("D 的局域网通告缓存不是 hex:不是偶数长度的 hex:{} 字符", stored.size() - 1)},
      {"zz" + stored, fmt::format("D 的局域网通告缓存不是 hex:不是偶数长度的 hex:{} 字符", stored.size() + 2)},
      {stored + "00", "D 的局域网通告缓存有尾随字节"},
      {stored.substr(0, stored.size() - 2), "D 的局域网通告缓存无法解码:Io(failed to fill whole buffer)"},
      {"a0", "D 的局域网通告缓存无法解码:Semantic(missing field `pubkey`)"},
  };
  for (const auto& [text, want] : refusals) EXPECT_EQ(test::error_text([&] { read_stored_lan_peer_ad("D", text); }), want);
}

}  // namespace
}  // namespace qv::sync::lan
