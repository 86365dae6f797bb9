/*
 * Checks the relay's message codec by sending random messages through one side's writer and the
 * other's reader, and by comparing fixed messages with hand-built CBOR. Random feeds
 * client_samples and server_samples, which share one generator by reference, so each draw depends
 * on those before it. The seed is fixed, so a failing round comes back on the next run. The last
 * two tests use no random values: they pin the server's exact bytes and which client frames are
 * accepted.
 */
#include "relay/src/codec.h"

#include <gtest/gtest.h>

#include <random>

#include "util/cbor_bytes.h"

namespace qv::relay {
namespace {

using namespace qv::test;  // hx, tx, cat, hex_of
using sync::DeviceAction;
using sync::RosterEntry;
using namespace sync::transport;

class Random {
 public:
  explicit Random(uint64_t seed) : rng_(seed) {}
  // The shift is 0 to 63, so it is always defined: 0 keeps all 64 bits, 63 leaves 0 or 1.
  uint64_t u64() { return rng_() >> (rng_() % 64); }  // every head width turns up
  uint32_t u32() { return static_cast<uint32_t>(u64()); }
  bool flag() { return rng_() & 1; }
  std::string text() {
    static const std::string pieces[] = {"", "0", "01HZX3J4K5M6N7P8Q9R0STVWXY", "*", "澄屿", "device_roster_v1", "a b"};
    std::string out;
    for (int i = static_cast<int>(rng_() % 3); i > 0; --i) out += pieces[rng_() % std::size(pieces)];
    return out;
  }
  Bytes bytes() {
    // One time in five the length runs up to 4095, otherwise up to 69, so lengths fall on both
    // sides of 24 and 256, where CBOR's length head grows.
    Bytes b(rng_() % 5 == 0 ? rng_() % 4096 : rng_() % 70);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out(rng_() % 3);
    for (auto& t : out) t = text();
    return out;
  }
  // n must count E's values, which run from 0 without gaps: pick<Lane>(2) gives 0 or 1. An added
  // enumerator is not drawn until n is raised at the call sites.
  template <class E>
  E pick(size_t n) { return static_cast<E>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
};

// Braced lists are evaluated left to right, so the seed fixes every field. A new message kind is
// round-tripped only once it has an entry here.
std::vector<ClientMsg> client_samples(Random& r) {
  return {
      {ClientMsg::Auth{r.text(), r.text(), r.bytes(), r.texts()}},
      {ClientMsg::Send{r.u64(), r.text(), r.pick<Lane>(2), r.bytes()}},
      {ClientMsg::RegisterDevice{r.text(), r.text(), r.bytes(), r.bytes()}},
      {ClientMsg::SeatLease{r.text(), r.text(), r.bytes(), r.bytes()}},
      {ClientMsg::DeviceAdmin{r.text(), r.text(), r.pick<DeviceAction>(3), r.bytes()}},
      {ClientMsg::RosterReq{r.u64()}},
      {ClientMsg::PairOpen{}},
      {ClientMsg::PairJoin{r.u64()}},
      {ClientMsg::PairMsg{r.u64(), r.bytes()}},
      {ClientMsg::PairClose{r.u64()}},
      {ClientMsg::Ping{}},
      {ClientMsg::RegisterFirst{r.text(), r.text(), r.bytes(), r.bytes(), r.texts()}},
  };
}

std::vector<ServerMsg> server_samples(Random& r) {
  std::vector<RosterEntry> roster(r.u64() % 4);
  for (auto& e : roster) e = {r.text(), r.flag()};
  std::vector<Restriction> reasons(r.u64() % 4);
  for (auto& x : reasons) x = r.pick<Restriction>(3);
  // Serves two fields of AccountStatusV1: the first takes it as it is, the second takes either a
  // copy or nothing.
  std::optional<std::string> tier;
  if (r.flag()) tier = r.text();
  std::optional<uint64_t> request;
  if (r.flag()) request = r.u64();
  return {
      {ServerMsg::Challenge{r.bytes()}},
      {ServerMsg::Authed{}},
      {ServerMsg::Err{r.text(), r.text()}},
      {ServerMsg::Deliver{r.text(), r.text(), r.bytes()}},
      {ServerMsg::Ack{r.u64()}},
      {ServerMsg::Nack{r.u64(), r.text()}},
      {ServerMsg::Registered{r.text()}},
      {ServerMsg::SeatLease{r.text()}},
      {ServerMsg::PairSlot{r.u64()}},
      {ServerMsg::PairMsg{r.u64(), r.bytes()}},
      {ServerMsg::PairPeer{r.pick<PairEvent>(3)}},
      {ServerMsg::Peer{r.text(), r.flag()}},
      {ServerMsg::Pong{}},
      {AccountStatusV1{r.u64(), r.text(), tier, r.text(), r.flag() ? std::nullopt : tier, r.u32(), r.u32(), r.u64(),
                       r.u64(), reasons, r.u64(), r.text(), r.text(), r.pick<DataPlane>(3)}},
      {ServerMsg::Roster{request, r.u64(), roster}},
      {ServerMsg::DeviceAdminOk{r.text(), r.pick<DeviceAction>(3)}},
      {ServerMsg::RosterNack{r.u64(), r.text()}},
  };
}

// What either side writes, the other side reads back as the same value, for every variant.
TEST(RelayCodec, RoundTripsAcrossTheTwoSides) {
  Random r(30);
  for (int round = 0; round < 100; ++round) {
    for (const ClientMsg& m : client_samples(r)) {
      const auto back = decode_client_msg(sync::transport::encode_client_msg(m));
      // Stops the test before the next line would dereference an empty optional.
      ASSERT_TRUE(back) << m.kind.index();
      EXPECT_EQ(*back, m) << m.kind.index();
    }
    for (const ServerMsg& m : server_samples(r)) {
      const Bytes frame = encode_server_msg(m);
      const auto back = decode_server_msg(frame);
      ASSERT_TRUE(back) << m.kind.index() << ": " << hex_of(frame);
      EXPECT_EQ(*back, m) << m.kind.index();
    }
  }
}

TEST(RelayCodec, ServerWriterConventions) {
  // A message without fields is a bare text: 66 is the CBOR head of a 6-byte text (60 + 6).
  EXPECT_EQ(hex_of(encode_server_msg({ServerMsg::Authed{}})), "66 41 75 74 68 65 64");
  EXPECT_EQ(hex_of(encode_server_msg({ServerMsg::Pong{}})), "64 50 6F 6E 67");
  // An absent request is written as null (F6), not left out, so the body stays a map of three
  // (A3).
  EXPECT_EQ(hex_of(encode_server_msg({ServerMsg::Roster{std::nullopt, 4, {{"D", true}}}})),
            hex_of(cat(hx("A1"), tx("Roster"), hx("A3"), tx("request"), hx("F6"), tx("revision"), hx("04"),
                       tx("devices"), hx("81 A2"), tx("device"), tx("D"), tx("admin"), hx("F5"))));
  EXPECT_EQ(hex_of(encode_server_msg({ServerMsg::PairPeer{PairEvent::Closed}})),
            hex_of(cat(hx("A1"), tx("PairPeer"), hx("A1"), tx("event"), tx("Closed"))));
}

// The server reads by the device's lenient rules, so robustness tests can use any accepted form.
TEST(RelayCodec, ClientReaderIsLenientAndRefusesWhole) {
  // Accepted: a body as an array in field order (81 07 is slot 7), a key as a byte string (41 6E
  // is "n"), a lane as a map to null, and Auth without its last field. Refused: a lane in the
  // wrong case, a negative number (20 is -1), and a message the server sends.
  const std::pair<Bytes, std::optional<ClientMsg>> cases[] = {
      {cat(tx("PairJoin"), hx("81 07")), ClientMsg{ClientMsg::PairJoin{7}}},
      {cat(hx("A1"), tx("Send"), hx("A4 41 6E 01"), tx("to"), tx("B"), tx("lane"), hx("A1"), tx("Direct"), hx("F6"),
           tx("blob"), hx("40")),
       ClientMsg{ClientMsg::Send{1, "B", Lane::Direct, {}}}},
      {cat(hx("A1"), tx("Auth"), hx("83"), tx("a"), tx("d"), hx("40")), ClientMsg{ClientMsg::Auth{"a", "d", {}, {}}}},
      {cat(hx("A1"), tx("Send"), hx("A4 61 6E 01"), tx("to"), tx("B"), tx("lane"), tx("mail"), tx("blob"), hx("40")),
       std::nullopt},
      {cat(hx("A1"), tx("RosterReq"), hx("A1 61 6E 20")), std::nullopt},
      {tx("Pong"), std::nullopt},
      // Nothing may follow the message: no byte, no surplus element of an array-form body.
      {cat(tx("Ping"), hx("00")), std::nullopt},
      {cat(tx("PairJoin"), hx("82 07 07")), std::nullopt},
      {hx("FF"), std::nullopt},
  };
  for (const auto& [frame, want] : cases) EXPECT_EQ(decode_client_msg(frame), want) << hex_of(frame);
}

}  // namespace
}  // namespace qv::relay
