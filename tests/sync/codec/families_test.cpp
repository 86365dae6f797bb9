// What holds for every message family at once: random values write and read back unchanged, and
// hostile inputs end fast with a refusal and bounded memory.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>

#include "base/util/ulid.h"
#include "sync/codec/boot_msg.h"
#include "sync/codec/lan_ad.h"
#include "sync/codec/lan_msg.h"
#include "sync/codec/lan_wire.h"
#include "sync/codec/msg.h"
#include "sync/codec/pair_wire.h"
#include "util/cbor_bytes.h"
#include "util/test_time.h"

namespace qv::sync {
namespace {

using namespace qv::test;  // hx, tx, cat, repeat, hex_of

// Draws from a generator with a fixed seed, so numbers, flags and byte strings repeat from run to
// run. Ids come from ulid::mint and lie outside that seed.
class Random {
 public:
  // Shifting by 0 to 63 bits spreads the values over all magnitudes. CBOR writes an integer in 1,
  // 2, 3, 5 or 9 bytes by size, and plain 64-bit draws would nearly always take the 9-byte form.
  uint64_t u64() { return rng_() >> (rng_() % 64); }
  bool flag() { return rng_() & 1; }
  Bytes bytes() {
    // One draw in four allows up to 4095 bytes, the others up to 79. That reaches the length forms
    // of CBOR strings held in the first byte (below 24), in one more byte and in two, and the
    // empty string as well.
    Bytes b(rng_() % 4 == 0 ? rng_() % 4096 : rng_() % 80);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  std::string id() { return ulid::mint(); }
  // Half the results have no listen entry. The others have a random port and 0 to 2 addresses, so
  // an entry with an empty list is also tried and must stay distinct from no entry.
  std::optional<lan::LanListen> listen() {
    if (flag()) return std::nullopt;
    lan::LanListen l{static_cast<uint16_t>(rng_()), {}};
    for (int i = static_cast<int>(rng_() % 3); i > 0; --i) l.addrs.push_back("10.0.0." + std::to_string(rng_() % 256));
    return l;
  }

 private:
  std::mt19937_64 rng_{31};
};

TEST(CodecFamilies, RandomValuesRoundTrip) {
  Random r;
  for (int round = 0; round < 200; ++round) {
    // The cast to int64_t can turn a large draw negative. The codec has to carry that unchanged,
    // since sizes are judged when a transfer starts and not when the message is read.
    const boot::BootMsg boots[] = {{boot::BootMsg::Req{}},
                                   {boot::BootMsg::Offer{r.id(), static_cast<int64_t>(r.u64()), r.bytes()}},
                                   {boot::BootMsg::Chunk{r.id(), static_cast<uint32_t>(r.u64()), r.flag(), r.bytes()}}};
    for (const auto& m : boots) {
      Bytes out;
      boot::encode_boot_msg(m, out);
      cbor::Decoder d(out);
      EXPECT_EQ(boot::decode_boot_msg(d), m);
      // This decoder works on a stream and may stop before the end of the input, so the test
      // checks itself that no byte is left over.
      EXPECT_TRUE(d.at_end());
    }
    const pair::PairWire pairs[] = {{pair::PairWire::Pake{r.bytes()}},
                                    {pair::PairWire::Confirm{r.bytes()}},
                                    {pair::PairWire::Grant{r.bytes()}},
                                    {pair::PairWire::Enroll{r.bytes()}},
                                    {pair::PairWire::Done{}}};
    for (const auto& m : pairs) EXPECT_EQ(pair::decode_pair_wire(pair::encode_pair_wire(m)), m);
    // The encoder takes the fields one by one while the decoder returns the struct, so this also
    // catches two fields passed in the wrong order.
    const pair::AccountGrant grant{r.id(), r.bytes(), "wss://" + r.id()};
    EXPECT_EQ(pair::decode_account_grant(pair::encode_account_grant(grant.account_id, grant.k_acc, grant.server_url)), grant);
    const pair::DeviceEnroll enroll{r.id(), r.bytes()};
    EXPECT_EQ(pair::decode_device_enroll(pair::encode_device_enroll(enroll.device_id, enroll.pubkey)), enroll);

    const lan::LanWire wires[] = {{lan::LanWire::Intro{r.u64(), r.id(), r.bytes(), r.bytes()}},
                                  {lan::LanWire::Accept{r.bytes()}},
                                  {lan::LanWire::Confirm{r.bytes()}},
                                  {lan::LanWire::Frame{r.id(), r.flag() ? "*" : r.id(), r.bytes()}},
                                  {lan::LanWire::Ping{}},
                                  {lan::LanWire::Pong{}}};
    for (const auto& m : wires) {
      const Bytes frame = lan::encode_wire(m);
      // encode_wire puts a 4-byte length in front, and decode_wire wants the body without it. The
      // length counts the body alone.
      const Bytes body(frame.begin() + 4, frame.end());
      EXPECT_EQ(lan::frame_length(std::span<const uint8_t, 4>(frame.data(), 4)), body.size());
      // Read with the limit that holds after the handshake: an Intro with two long byte strings
      // can exceed the 4096 bytes allowed before it.
      EXPECT_EQ(lan::decode_wire(body, true), m);
    }
    const lan::LanMsg lan_msgs[] = {{lan::LanMsg::Accept{r.bytes(), r.bytes(), r.bytes()}},
                                    {lan::LanMsg::Confirm{r.bytes(), r.bytes()}}};
    for (const auto& m : lan_msgs) EXPECT_EQ(lan::decode_lan_msg(lan::encode_lan_msg(m)), m);

    const lan::LanPeerAd kept{r.bytes(), r.flag(), r.u64(), r.listen(), r.u64()};
    EXPECT_EQ(lan::read_stored_lan_peer_ad("D", lan::stored_lan_peer_ad(kept)), kept);
  }
}

// Every family's reader over the same hostile bodies, put under one of its struct variants.
TEST(CodecFamilies, HostileInputsEndFastWithBoundedMemory) {
  using Reader = std::function<void(const Bytes&)>;
  const std::pair<const char*, Reader> readers[] = {
      {"Want", [](const Bytes& b) { engine::decode_msg(b); }},
      {"Offer", [](const Bytes& b) { cbor::Decoder d(b); boot::decode_boot_msg(d); }},
      {"Pake",  // decode_pair_wire drops the reason; its generic reader keeps it
       [](const Bytes& b) { cbor::Decoder d(b); codec::read_enum<pair::PairWire::Kind>(d, "PairWire"); }},
      {"Confirm", [](const Bytes& b) { lan::decode_lan_msg(b); }},
  };
  // Counts DecodeError alone as a refusal. Anything else, such as a failed allocation, escapes and
  // fails the test.
  auto refused = [](const Reader& read, const Bytes& input) {
    try {
      read(input);
    } catch (const cbor::DecodeError&) {
      return true;
    }
    return false;
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [variant, read] : readers) {
    // A map of one entry from the variant name to a map of one entry, whose key "z" (61 7A) is no
    // field of the variant. The hostile value therefore sits where the reader has to skip it.
    auto body = [&](const Bytes& inner) { return cat(hx("A1"), tx(variant), hx("A1 61 7A"), inner); };
    // One element follows the declared count, so a reader that reserves memory by the count would
    // ask for gigabytes before noticing that the input ends.
    EXPECT_TRUE(refused(read, body(hx("9B 00 00 00 01 00 00 00 00 01")))) << variant;  // 2^32 elements declared
    // 5F opens a byte string of indefinite length. A million of them, each inside the one before,
    // would exhaust the stack of a reader that recurses without a limit.
    EXPECT_TRUE(refused(read, body(repeat("5F", 1 << 20)))) << variant;
    // 81 is an array of one element. 300 levels are refused while the 200 below pass, so the
    // nesting limit lies between the two.
    EXPECT_TRUE(refused(read, body(cat(repeat("81", 300), hx("00"))))) << variant;
    // 200 nested arrays under an unknown key are skipped: the body then only lacks its fields.
    Bytes skipped = body(cat(repeat("81", 200), hx("00")));
    // A reader that takes the body without an error passes as well; what must not happen is a
    // refusal of another kind, which would mean the nesting itself was rejected.
    try {
      read(skipped);
    } catch (const cbor::DecodeError& e) {
      EXPECT_EQ(e.kind(), cbor::DecodeError::Kind::Semantic) << variant << ": " << e.what();
    }
  }
  // The bound covers the four readers together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(std::chrono::seconds(3)));
}

}  // namespace
}  // namespace qv::sync
