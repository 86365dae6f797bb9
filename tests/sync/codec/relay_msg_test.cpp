/*
 * Pins the CBOR frames between a client and the relay. Client messages are only encoded here and
 * are compared byte for byte with hex frames. Server messages are only decoded, from hand-built
 * frames, and each gives either a message or an empty optional with no reason attached. The read
 * tables go from the envelope to field values, then to the roster and account status records,
 * whose forms are varied by small frame builders. The last test bounds the time spent on frames
 * that claim or nest far more than they hold.
 */
#include "sync/codec/relay_msg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "util/cbor_bytes.h"
#include "util/test_time.h"

namespace qv::sync::transport {
namespace {

using namespace qv::test;  // hx, tx, cat, repeat, hex_of

const std::string kId26 = "01HZX3J4K5M6N7P8Q9R0STVWXY";

Bytes b(size_t n, uint8_t fill) { return Bytes(n, fill); }

// ---------------------------------------------------------------------------------------------
// Client frames, byte for byte

TEST(ClientMsgWrite, KnownFrames) {
  const Bytes sig = b(64, 0x5A), key = b(32, 0x11);
  // The ids are 26 characters long, past the 23 that fit in a text head byte, so the length
  // follows in a byte of its own: 78 1A.
  const Bytes id_text = cat(hx("78 1A"), Bytes(kId26.begin(), kId26.end()));
  // The whole caps entry, key and one-element list, as it closes the first Auth frame.
  const Bytes caps = hx("64 63 61 70 73 81 70 64 65 76 69 63 65 5F 72 6F 73 74 65 72 5F 76 31");
  // Unit messages are bare texts and the others one-entry maps. An empty caps list is left out
  // altogether and the count drops with it: Auth has A4 with caps and A3 without, RegisterFirst A5
  // and A4. An empty pubkey or sig is still written, as 40. Numbers take their shortest form, so
  // 123456789 becomes 1A 07 5B CD 15.
  struct Case {
    ClientMsg::Kind msg;
    Bytes frame;
  } cases[] = {
      {ClientMsg::Ping{}, hx("64 50 69 6E 67")},
      {ClientMsg::PairOpen{}, hx("68 50 61 69 72 4F 70 65 6E")},
      {ClientMsg::PairJoin{123456789}, hx("A1 68 50 61 69 72 4A 6F 69 6E A1 64 73 6C 6F 74 1A 07 5B CD 15")},
      {ClientMsg::RosterReq{1}, hx("A1 69 52 6F 73 74 65 72 52 65 71 A1 61 6E 01")},
      {ClientMsg::RosterReq{300}, hx("A1 69 52 6F 73 74 65 72 52 65 71 A1 61 6E 19 01 2C")},
      {ClientMsg::PairMsg{7, {1, 2}},
       hx("A1 67 50 61 69 72 4D 73 67 A2 64 73 6C 6F 74 07 64 62 6C 6F 62 42 01 02")},
      {ClientMsg::Send{1, "B", Lane::Mail, {0}},
       hx("A1 64 53 65 6E 64 A4 61 6E 01 62 74 6F 61 42 64 6C 61 6E 65 64 4D 61 69 6C 64 62 6C 6F 62 41 00")},
      {ClientMsg::Send{1, "B", Lane::Direct, {0}},
       hx("A1 64 53 65 6E 64 A4 61 6E 01 62 74 6F 61 42 64 6C 61 6E 65 66 44 69 72 65 63 74 64 62 6C 6F 62 41 00")},
      {ClientMsg::Auth{kId26, kId26, sig, {"device_roster_v1"}},
       cat(hx("A1 64 41 75 74 68 A4 67 61 63 63 6F 75 6E 74"), id_text, hx("66 64 65 76 69 63 65"), id_text,
           hx("63 73 69 67 58 40"), sig, caps)},
      {ClientMsg::Auth{kId26, kId26, sig, {}},
       cat(hx("A1 64 41 75 74 68 A3 67 61 63 63 6F 75 6E 74"), id_text, hx("66 64 65 76 69 63 65"), id_text,
           hx("63 73 69 67 58 40"), sig)},
      {ClientMsg::RegisterFirst{kId26, kId26, key, sig, {}},
       cat(hx("A1 6D 52 65 67 69 73 74 65 72 46 69 72 73 74 A4 67 61 63 63 6F 75 6E 74"), id_text,
           hx("66 64 65 76 69 63 65"), id_text, hx("66 70 75 62 6B 65 79 58 20"), key, hx("63 73 69 67 58 40"), sig)},
      {ClientMsg::RegisterFirst{"a", "d", {}, {}, {"x"}},
       cat(hx("A1 6D 52 65 67 69 73 74 65 72 46 69 72 73 74 A5"), tx("account"), tx("a"), tx("device"), tx("d"),
           tx("pubkey"), hx("40"), tx("sig"), hx("40"), tx("caps"), hx("81"), tx("x"))},
      {ClientMsg::DeviceAdmin{"a", "t", DeviceAction::GrantAdmin, {}},
       cat(hx("A1"), tx("DeviceAdmin"), hx("A4"), tx("account"), tx("a"), tx("target"), tx("t"), tx("action"),
           hx("6A 47 72 61 6E 74 41 64 6D 69 6E"), tx("sig"), hx("40"))},
  };
  // The printed index is the position of the message type in the variant, which identifies the row
  // on failure.
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(encode_client_msg({c.msg})), hex_of(c.frame)) << c.msg.index();
  }
}

TEST(ClientMsgWrite, IntegerHeadsActionTextsAndSharedBodies) {
  // The slot of a PairClose shows each head width: the frame is A1 69 "PairClose" A1 64 "slot" <n>.
  const Bytes head = cat(hx("A1"), tx("PairClose"), hx("A1"), tx("slot"));
  // Values sit on both sides of the width steps: 23 is the last to fit in the head byte, 24 and
  // 255 take one more byte, 256 takes two, 65536 four and 2^32 eight.
  const std::pair<uint64_t, const char*> heads[] = {{23, "17"},
                                                    {24, "18 18"},
                                                    {255, "18 FF"},
                                                    {256, "19 01 00"},
                                                    {65536, "1A 00 01 00 00"},
                                                    {4294967296, "1B 00 00 00 01 00 00 00 00"}};
  for (auto [n, hex] : heads) {
    EXPECT_EQ(hex_of(encode_client_msg({ClientMsg::PairClose{n}})), hex_of(cat(head, hx(hex)))) << n;
  }
  const std::pair<DeviceAction, const char*> actions[] = {{DeviceAction::Remove, "66 52 65 6D 6F 76 65"},
                                                          {DeviceAction::GrantAdmin, "6A 47 72 61 6E 74 41 64 6D 69 6E"},
                                                          {DeviceAction::RevokeAdmin, "6B 52 65 76 6F 6B 65 41 64 6D 69 6E"}};
  for (auto [action, hex] : actions) {
    const Bytes frame = encode_client_msg({ClientMsg::DeviceAdmin{"a", "t", action, {}}});
    // action and an empty sig are the last things in the frame, so the action text with these
    // entries behind it must form its end.
    const Bytes tail = cat(hx(hex), tx("sig"), hx("40"));
    // Compares backwards from the last byte, which avoids working out where the tail starts for
    // action names of different lengths.
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), frame.rbegin())) << hex_of(frame);
  }
  const ClientMsg::RegisterDevice reg{"a", "n", {1}, {2}};
  const ClientMsg::SeatLease lease{"a", "n", {1}, {2}};
  Bytes r = encode_client_msg({reg}), l = encode_client_msg({lease});
  // The two messages hold the same values and must share one body layout. The envelopes differ in
  // length: A1, a head byte and 14 letters make 16 bytes for RegisterDevice, and 11 for the nine
  // letters of SeatLease.
  EXPECT_EQ(hex_of(Bytes(r.begin() + 16, r.end())), hex_of(Bytes(l.begin() + 11, l.end())));
  EXPECT_EQ(hex_of(Bytes(r.begin(), r.begin() + 16)), hex_of(cat(hx("A1"), tx("RegisterDevice"))));
}

// ---------------------------------------------------------------------------------------------
// Server frames, bytes in, message or undecodable out

std::optional<ServerMsg> decode(const Bytes& frame) { return decode_server_msg(frame); }

// The body is inserted as given, malformed or not, so the rows control each byte after the name.
Bytes ack_body(const Bytes& body) { return cat(hx("A1"), tx("Ack"), body); }
Bytes under(std::string_view name, const Bytes& body) { return cat(hx("A1"), tx(name), body); }

// Covers how a frame names its message, before any field matters. A unit message needs no value:
// null, {} and a frame that ends after the key all give Authed. A message with fields may be a
// bare name followed by its body, but not the name alone.
TEST(ServerMsgRead, EnvelopeAndNameForms) {
  // An empty optional, the only form a refusal takes.
  const std::optional<ServerMsg> undecodable;
  // A tag is skipped in front of the envelope but refused in front of the body. The outer map must
  // have a definite length and one entry. After a bare Pong, the tail FF 1C 5B is not looked at,
  // although it is malformed. A byte string serves as a name only when it is the map key.
  struct Case {
    // Printed on failure, since a refusal carries no reason that would identify the row.
    const char* what;
    Bytes frame;
    std::optional<ServerMsg> want;
  } cases[] = {
      {"bare unit", hx("64 50 6F 6E 67"), ServerMsg{ServerMsg::Pong{}}},
      {"bare unit, malformed tail", hx("64 50 6F 6E 67 FF 1C 5B"), ServerMsg{ServerMsg::Pong{}}},
      {"unit over null", hx("A1 66 41 75 74 68 65 64 F6"), ServerMsg{ServerMsg::Authed{}}},
      {"unit over {}", hx("A1 66 41 75 74 68 65 64 A0"), ServerMsg{ServerMsg::Authed{}}},
      {"unit cut after key", hx("A1 66 41 75 74 68 65 64"), ServerMsg{ServerMsg::Authed{}}},
      {"byte-string key", hx("A1 43 41 63 6B A1 61 6E 05"), ServerMsg{ServerMsg::Ack{5}}},
      {"bare struct name alone", hx("63 41 63 6B"), undecodable},
      {"bare struct name then body", hx("63 41 63 6B A1 61 6E 05"), ServerMsg{ServerMsg::Ack{5}}},
      {"two-entry top map", hx("A2 63 41 63 6B A1 61 6E 05 61 78 00"), undecodable},
      {"indefinite top map", hx("BF 63 41 63 6B A1 61 6E 05 FF"), undecodable},
      {"byte string frame", hx("44 50 6F 6E 67"), undecodable},
      {"array frame", hx("81 64 50 6F 6E 67"), undecodable},
      {"empty frame", hx(""), undecodable},
      {"tag before envelope", hx("D9 D9 F7 64 50 6F 6E 67"), ServerMsg{ServerMsg::Pong{}}},
      {"tag before body", cat(hx("A1"), tx("Ack"), hx("D9 D9 F7 A1 61 6E 05")), undecodable},
      {"name case", hx("64 70 6F 6E 67"), undecodable},
      {"name trailing space", hx("65 50 6F 6E 67 20"), undecodable},
      {"unknown name", tx("Hello"), undecodable},
      {"cut inside body", hx("A1 63 41 63 6B A1 61 6E"), undecodable},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.frame), c.want) << c.what;
}

// Works mostly on Ack, whose one integer field isolates the rule under test, and then turns to
// messages with booleans, bytes, texts and enums.
TEST(ServerMsgRead, BodyAndValueRules) {
  const std::optional<ServerMsg> undecodable;
  // The value that several spellings must reach: with an extra key, as an array, with surplus
  // elements, with the longer head 18 05, and as the bignum C2 41 05.
  const ServerMsg ack5{ServerMsg::Ack{5}};
  // Bignums are judged by value, not form: C2 43 00 00 07 is 7, while nine bytes starting with 01
  // make 2^64, one past the u64 range. A float is refused even when it holds a whole number.
  // Booleans must be F4 or F5, so 0, 1 and null do not stand in for them.
  struct Case {
    const char* what;
    // Keys are limited where values are not. An unknown key of 4096 bytes is skipped and one of
    // 4097 refuses the frame, yet a device text of 5000 bytes is accepted. Likewise a text in
    // chunks is fine as a value (7F .. FF gives "busy") but not as a key.
    Bytes frame;
    // Skipping an unknown value still walks its structure: 200 nested arrays pass and 300 are
    // refused. A repeated known key is refused even when both values agree.
    std::optional<ServerMsg> want;
  } cases[] = {
      {"duplicate", ack_body(hx("A2 61 6E 05 61 6E 05")), undecodable},
      {"unknown key skipped", ack_body(cat(hx("A2 61 6E 05"), tx("x"), hx("82 01 A1 61 79 02"))), ack5},
      {"missing", ack_body(hx("A0")), undecodable},
      {"key case", ack_body(hx("A1 61 4E 05")), undecodable},
      {"integer key", ack_body(hx("A2 61 6E 05 01 02")), undecodable},
      {"array", ack_body(hx("81 05")), ack5},
      {"long array", ack_body(cat(hx("83 05"), tx("x"), hx("01"))), ack5},
      {"empty array", ack_body(hx("80")), undecodable},
      {"non-shortest head", ack_body(hx("A1 61 6E 18 05")), ack5},
      {"bignum", ack_body(hx("A1 61 6E C2 41 05")), ack5},
      {"u64 max", ack_body(hx("A1 61 6E 1B FF FF FF FF FF FF FF FF")), ServerMsg{ServerMsg::Ack{UINT64_MAX}}},
      {"2^64", ack_body(hx("A1 61 6E C2 49 01 00 00 00 00 00 00 00 00")), undecodable},
      {"negative", ack_body(hx("A1 61 6E 20")), undecodable},
      {"float", ack_body(hx("A1 61 6E F9 45 00")), undecodable},
      {"4096-byte unknown key", ack_body(cat(hx("A2 61 6E 05 79 10 00"), Bytes(4096, 'k'), hx("00"))), ack5},
      {"4097-byte unknown key", ack_body(cat(hx("A2 61 6E 05 79 10 01"), Bytes(4097, 'k'), hx("00"))), undecodable},
      {"200 nested arrays skipped", ack_body(cat(hx("A2 61 6E 05 61 78"), repeat("81", 200), hx("00"))), ack5},
      {"300 nested arrays", ack_body(cat(hx("A2 61 6E 05 61 78"), repeat("81", 300), hx("00"))), undecodable},
      {"online true", under("Peer", cat(hx("A2"), tx("device"), tx("d"), tx("online"), hx("F5"))),
       ServerMsg{ServerMsg::Peer{"d", true}}},
      {"online 1", under("Peer", cat(hx("A2"), tx("device"), tx("d"), tx("online"), hx("01"))), undecodable},
      {"online 0", under("Peer", cat(hx("A2"), tx("device"), tx("d"), tx("online"), hx("00"))), undecodable},
      {"online null", under("Peer", cat(hx("A2"), tx("device"), tx("d"), tx("online"), hx("F6"))), undecodable},
      {"blob as array", under("Deliver", cat(hx("83"), tx("f"), tx("*"), hx("83 01 02 18 FF"))),
       ServerMsg{ServerMsg::Deliver{"f", "*", {1, 2, 255}}}},
      {"blob array 256", under("Deliver", cat(hx("83"), tx("f"), tx("*"), hx("81 19 01 00"))), undecodable},
      {"blob array -1", under("Deliver", cat(hx("83"), tx("f"), tx("*"), hx("81 20"))), undecodable},
      {"blob as text", under("Deliver", cat(hx("83"), tx("f"), tx("*"), tx("x"))), undecodable},
      {"from as bytes", under("Deliver", cat(hx("83 41 66"), tx("*"), hx("40"))), undecodable},
      {"event", under("PairPeer", cat(hx("A1"), tx("event"), tx("Joined"))),
       ServerMsg{ServerMsg::PairPeer{PairEvent::Joined}}},
      {"event case", under("PairPeer", cat(hx("A1"), tx("event"), tx("joined"))), undecodable},
      // A one-entry map of a text enum: its value is read and dropped, so the body stays in step.
      {"event as map", under("PairPeer", cat(hx("82 A1"), tx("Left"), hx("82 01 02"), tx("x"))),
       ServerMsg{ServerMsg::PairPeer{PairEvent::Left}}},
      {"action", under("DeviceAdminOk", cat(hx("A2"), tx("action"), tx("RevokeAdmin"), tx("target"), tx("t"))),
       ServerMsg{ServerMsg::DeviceAdminOk{"t", DeviceAction::RevokeAdmin}}},
      {"indefinite body and values", under("Err", cat(hx("BF"), tx("code"), hx("7F 62 62 75 62 73 79 FF"), tx("msg"),
                                                      hx("60 FF"))),
       ServerMsg{ServerMsg::Err{"busy", ""}}},
      {"indefinite key", under("Err", cat(hx("A2 7F 64 63 6F 64 65 FF"), tx("c"), tx("msg"), tx("m"))), undecodable},
      {"Err code alone", under("Err", cat(hx("A1"), tx("code"), tx("c"))), undecodable},
      {"Registered", under("Registered", cat(hx("81"), tx("d"))), ServerMsg{ServerMsg::Registered{"d"}}},
      {"SeatLease", under("SeatLease", cat(hx("81"), tx("d"))), ServerMsg{ServerMsg::SeatLease{"d"}}},
      {"Nack", under("Nack", cat(hx("82 07"), tx("busy"))), ServerMsg{ServerMsg::Nack{7, "busy"}}},
      {"RosterNack", under("RosterNack", cat(hx("82 07"), tx("busy"))), ServerMsg{ServerMsg::RosterNack{7, "busy"}}},
      {"PairSlot", under("PairSlot", hx("81 07")), ServerMsg{ServerMsg::PairSlot{7}}},
      {"PairMsg short", under("PairMsg", hx("81 05")), undecodable},
      {"PairMsg array blob", under("PairMsg", hx("82 05 82 01 02")), ServerMsg{ServerMsg::PairMsg{5, {1, 2}}}},
      {"PairMsg surplus", under("PairMsg", cat(hx("83 05 41 01"), tx("x"))), ServerMsg{ServerMsg::PairMsg{5, {1}}}},
      {"slot as bignum", under("PairSlot", hx("A1 64 73 6C 6F 74 C2 43 00 00 07")), ServerMsg{ServerMsg::PairSlot{7}}},
      {"5000-byte text", under("Registered", cat(hx("A1"), tx("device"), tx(std::string(5000, 'd')))),
       ServerMsg{ServerMsg::Registered{std::string(5000, 'd')}}},
  };
  // Compares whole messages, so the variant and each field have to match, not just the fact that
  // decoding succeeded.
  for (const auto& c : cases) EXPECT_EQ(decode(c.frame), c.want) << c.what;
}

TEST(ServerMsgRead, RosterForms) {
  const std::optional<ServerMsg> undecodable;
  // A roster entry with an unknown key between its two fields. The nested value of x must be
  // skipped whole, or admin would be read from the wrong place.
  const Bytes entry = cat(hx("A3"), tx("device"), tx("D1"), tx("x"), hx("A1 61 79 80"), tx("admin"), hx("F5"));
  // Builds the expected message. An empty request means that the frame named none.
  auto roster = [](std::optional<uint64_t> request, uint64_t revision, std::vector<RosterEntry> devices) {
    return std::optional<ServerMsg>(ServerMsg{ServerMsg::Roster{request, revision, std::move(devices)}});
  };
  // request_entries brings the map head as well as any request entries, so its count must include
  // revision and devices, which are added here: A2 with no request, A3 with one, A4 with two.
  auto map_body = [](const Bytes& request_entries, const Bytes& devices) {
    return under("Roster", cat(request_entries, tx("revision"), hx("04"), tx("devices"), devices));
  };
  // A request that is missing, null or undefined reads as unset, but a null one still counts as
  // seen, so a second request is a duplicate. The positional form needs all three elements, with
  // null holding the place of request. Entries, unlike the roster body, must be maps. An empty
  // byte string passes for an empty device list, while a byte string with content does not.
  // Repeated devices are kept as they come.
  struct Case {
    const char* what;
    Bytes frame;
    std::optional<ServerMsg> want;
  } cases[] = {
      {"no request", map_body(hx("A2"), hx("80")), roster({}, 4, {})},
      {"request null", map_body(cat(hx("A3"), tx("request"), hx("F6")), hx("80")), roster({}, 4, {})},
      {"request undefined", map_body(cat(hx("A3"), tx("request"), hx("F7")), hx("80")), roster({}, 4, {})},
      {"request 5", map_body(cat(hx("A3"), tx("request"), hx("05")), hx("80")), roster(5, 4, {})},
      {"request null then 5", map_body(cat(hx("A4"), tx("request"), hx("F6"), tx("request"), hx("05")), hx("80")),
       undecodable},
      {"tag before null", map_body(cat(hx("A3"), tx("request"), hx("C1 F6")), hx("80")), undecodable},
      {"no devices", under("Roster", cat(hx("A2"), tx("request"), hx("01"), tx("revision"), hx("04"))), undecodable},
      {"array form", under("Roster", hx("83 F6 04 80")), roster({}, 4, {})},
      {"array of two", under("Roster", hx("82 F6 04")), undecodable},
      {"devices empty bytes", map_body(hx("A2"), hx("40")), roster({}, 4, {})},
      {"devices one byte", map_body(hx("A2"), hx("41 00")), undecodable},
      {"entries, extra key skipped", map_body(hx("A2"), cat(hx("9F"), entry, entry, hx("FF"))),
       roster({}, 4, {{"D1", true}, {"D1", true}})},
      {"entry as array", map_body(hx("A2"), cat(hx("81 82"), tx("D1"), hx("F5"))), undecodable},
      {"entry without admin", map_body(hx("A2"), cat(hx("81 A1"), tx("device"), tx("D1"))), undecodable},
      {"admin null", map_body(hx("A2"), cat(hx("81 A2"), tx("device"), tx("D1"), tx("admin"), hx("F6"))), undecodable},
      {"device as bytes", map_body(hx("A2"), cat(hx("81 A2"), tx("device"), hx("41 44"), tx("admin"), hx("F4"))),
       undecodable},
      // A count of 2^32 entries in a few bytes ends at the end of the input, without a large allocation.
      {"huge count", map_body(hx("A2"), hx("9B 00 00 00 01 00 00 00 00 A0")), undecodable},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.frame), c.want) << c.what;
}

Bytes status_entry(std::string_view key, const Bytes& value) { return cat(tx(key), value); }

TEST(ServerMsgRead, AccountStatusRecord) {
  // A vector and not a map, because the order matters: array_form below takes the values by
  // position, and the first row is written in this sequence. Several numbers sit at their limits,
  // such as a seat_count of 4294967295, the largest u32.
  const std::vector<std::pair<std::string, Bytes>> declared = {
      {"status_revision", hx("01")},
      {"server_now", tx("now")},
      {"configured_tier", tx("pro")},
      {"effective_tier", tx("pro")},
      {"expires_at", hx("F6")},
      {"seat_count", hx("1A FF FF FF FF")},
      {"seat_quota", hx("05")},
      {"fastlane_used", hx("00")},
      {"fastlane_quota", hx("1B FF FF FF FF FF FF FF FF")},
      {"restriction_reasons", cat(hx("83"), tx("SeatOverage"), tx("SeatOverage"), tx("AdminAbuse"))},
      {"effective_rate_bps", hx("19 03 E8")},
      {"period_start", tx("a")},
      {"period_end", tx("b")},
      {"data_plane", tx("SeatClosed")},
  };
  // The decoded counterpart of the entries above, and it must change with them. 19 03 E8 is 1000,
  // the null expires_at becomes an unset value, and the repeated restriction reason is kept twice
  // and in order.
  AccountStatusV1 want{1, "now", "pro", "pro", std::nullopt, 4294967295u, 5, 0, UINT64_MAX,
                       {Restriction::SeatOverage, Restriction::SeatOverage, Restriction::AdminAbuse},
                       1000, "a", "b", DataPlane::SeatClosed};
  // Builds the record from the declared entries with some replaced, left out or added.
  auto record = [&](std::map<std::string, Bytes> replace, std::vector<std::string> drop = {}, bool reverse = false,
                    Bytes extra = {}) {
    std::vector<Bytes> entries;
    for (const auto& [k, v] : declared) {
      if (std::find(drop.begin(), drop.end(), k) != drop.end()) continue;
      // A replaced value stays at its key's place, so such a row differs from the declared record
      // in that one value.
      entries.push_back(status_entry(k, replace.count(k) ? replace[k] : v));
    }
    if (reverse) std::reverse(entries.begin(), entries.end());
    // A map head holds its count directly only up to 23: 14 entries give AE, and 15 with an extra
    // one give AF. extra counts as one entry, so it has to be exactly one key with its value.
    Bytes body = {static_cast<uint8_t>(0xA0 + entries.size() + (extra.empty() ? 0 : 1))};
    for (const auto& e : entries) body = cat(body, e);
    return under("AccountStatusV1", cat(body, extra));
  };
  // Applies a change to a copy of the full expected status, so a row states only what differs and
  // the shared value stays intact for the others.
  auto with = [&](auto change) {
    AccountStatusV1 s = want;
    change(s);
    return std::optional<ServerMsg>(ServerMsg{s});
  };
  const std::optional<ServerMsg> undecodable, as_declared = ServerMsg{want};
  // 8E is the head of an array of 14, matching the number of declared entries. A new field needs a
  // new head here and in the rows of 13 and 15.
  Bytes array_form = hx("8E");
  for (const auto& [k, v] : declared) array_form = cat(array_form, v);
  // Only the optional fields may be absent. Leaving out configured_tier and expires_at changes
  // just the former, since expires_at is unset in the declared record anyway. A field that is null
  // and comes twice is still a duplicate.
  struct Case {
    const char* what;
    // The row of 13 swaps the head for 8D and cuts the last 11 bytes, which are the SeatClosed
    // text: one head byte and ten letters. The row of 15 appends a surplus 00, which is ignored.
    Bytes frame;
    std::optional<ServerMsg> want;
  } cases[] = {
      {"declared order", record({}), as_declared},
      {"reverse order", record({}, {}, true), as_declared},
      {"optional texts left out", record({}, {"configured_tier", "expires_at"}),
       with([](auto& s) { s.configured_tier.reset(); })},
      {"optional undefined", record({{"configured_tier", hx("F7")}}), with([](auto& s) { s.configured_tier.reset(); })},
      {"expires_at twice, null", record({}, {}, false, status_entry("expires_at", hx("F6"))), undecodable},
      {"no restriction_reasons", record({}, {"restriction_reasons"}), undecodable},
      {"reasons empty", record({{"restriction_reasons", hx("80")}}), with([](auto& s) { s.restriction_reasons = {}; })},
      {"reasons empty bytes", record({{"restriction_reasons", hx("40")}}),
       with([](auto& s) { s.restriction_reasons = {}; })},
      {"reasons one byte", record({{"restriction_reasons", hx("41 00")}}), undecodable},
      {"reason case", record({{"restriction_reasons", cat(hx("81"), tx("seatOverage"))}}), undecodable},
      {"seat_count 2^32", record({{"seat_count", hx("1B 00 00 00 01 00 00 00 00")}}), undecodable},
      {"seat_count negative", record({{"seat_count", hx("20")}}), undecodable},
      {"fastlane_quota over 64 bits", record({{"fastlane_quota", hx("C2 49 01 00 00 00 00 00 00 00 00")}}),
       undecodable},
      {"data_plane Closed", record({{"data_plane", tx("Closed")}}), undecodable},
      {"data_plane 2", record({{"data_plane", hx("02")}}), undecodable},
      {"server_now bytes", record({{"server_now", hx("41 61")}}), undecodable},
      {"unknown nested key", record({}, {}, false, cat(tx("later"), hx("A1 61 61 82 80 A0"))), as_declared},
      {"array of 14", under("AccountStatusV1", array_form), as_declared},
      {"array of 13", under("AccountStatusV1", cat(hx("8D"), Bytes(array_form.begin() + 1, array_form.end() - 11))),
       undecodable},
      {"array of 15", under("AccountStatusV1", cat(hx("8F"), Bytes(array_form.begin() + 1, array_form.end()), hx("00"))),
       as_declared},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.frame), c.want) << c.what;
}

// Hostile frames end fast with a refusal and bounded memory.
TEST(ServerMsgRead, HostileFramesEndFast) {
  // One clock covers all three decodes, so the limit applies to their sum. A steady clock keeps
  // changes of the system time out of the measurement.
  const auto start = std::chrono::steady_clock::now();
  // About a million starts of chunked byte strings, each inside the one before. CBOR allows only
  // definite-length chunks there, so the second start is already invalid.
  EXPECT_EQ(decode(cat(hx("A1"), tx("Deliver"), hx("A1"), tx("blob"), repeat("5F", 1 << 20))), std::nullopt);
  // Announces 2^32 list elements but holds one. The refusal has to come from reaching the end of
  // the input, not from reserving room for the announced count.
  EXPECT_EQ(decode(cat(hx("A1"), tx("Deliver"), hx("A1"), tx("blob"), hx("9B 00 00 00 01 00 00 00 00 01"))),
            std::nullopt);
  // The value of the unknown key x is a chain of 2^19 one-entry maps, each under an empty key.
  // Skipping it must stop at the nesting limit rather than follow the chain down.
  EXPECT_EQ(decode(cat(hx("A1"), tx("Ack"), hx("A2 61 78"), repeat("A1 60", 1 << 19))), std::nullopt);
  // The two-second limit goes through test::scaled, so the bound is not a bare constant.
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace qv::sync::transport
