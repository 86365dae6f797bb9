/*
 * Checks what goes into a Hello and what is accepted from one: the byte estimate of a watermark
 * map, the parsing of a received map, the origin fingerprint, and the paging of local watermarks.
 * Paging keeps its place in a slot that the caller passes back in, so successive pages walk the
 * origins in order and wrap round. The last two tests go through a SyncEngine and look at the
 * outputs it appends, first for Hello frames and then for local ops that are registered for
 * sending.
 */
#include <gtest/gtest.h>

#include <random>

#include "sync/engine/ops_serve.h"
#include "serve_fixture.h"
#include "util/errors.h"

namespace qv::sync::ops_serve {
namespace {

using test::device;
using test::error_text;

TEST(OpsHello, EntryEstimatesAtHeadBoundaries) {
  // A negative value n is sized by -1 - n: -24 counts as 23 and fits in one byte, -25 counts as 24
  // and needs two.
  struct Case {
    int64_t watermark;
    uint64_t bytes;
  };
  // 26-character origin: 2 head bytes + 26, then the integer's head.
  for (auto [wm, bytes] : std::vector<Case>{{0, 29},         {23, 29},        {24, 30},    {255, 30},
                                            {256, 31},       {65535, 31},     {65536, 33}, {(1ll << 32) - 1, 33},
                                            {1ll << 32, 37}, {INT64_MAX, 37}, {-1, 29},    {-24, 29},
                                            {-25, 30},       {-65537, 33},    {INT64_MIN, 37}})
    EXPECT_EQ(watermark_entry_size(device(1), wm), bytes) << wm;
  EXPECT_EQ(watermark_entry_size(std::string(24, 'A'), 1), 27u);
  EXPECT_EQ(watermark_estimate({{device(1), 3}}), 32u);  // 3 + 29
}

// The codec's bytes for the map alone: a Hello with it, less a Hello with an empty map (one byte).
uint64_t codec_map_bytes(const std::map<std::string, int64_t>& m) {
  auto encoded = [](std::map<std::string, int64_t> w) {
    engine::Msg::Hello hello;
    hello.watermarks = std::move(w);
    std::vector<uint8_t> out;
    engine::encode_msg(engine::Msg{std::move(hello)}, out);
    return out.size();
  };
  // The subtraction also removes the empty map's own byte, which the +1 puts back.
  return encoded(m) - encoded({}) + 1;
}

TEST(OpsHello, EstimateNeverBelowTheCodec) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; ++round) {
    std::map<std::string, int64_t> m;
    size_t n = round < 50 ? rng() % 300 : 65535;
    // Loops on the map's size, since random origins can repeat.
    while (m.size() < n) {
      std::string origin = device(rng() % 1'000'000'000) .substr(0, 1 + rng() % 26);
      // A random shift spreads the values over all integer head sizes; unshifted 64-bit numbers
      // would nearly all need the largest.
      int shift = static_cast<int>(rng() % 64);
      int64_t wm = static_cast<int64_t>(rng() >> shift);
      // -1 - wm flips the sign without overflow, even at INT64_MIN, where plain negation would
      // overflow.
      m[origin] = rng() % 4 == 0 ? -1 - wm : wm;
    }
    EXPECT_GE(watermark_estimate(m), codec_map_bytes(m)) << n;
  }
}

TEST(OpsHello, ParseRefusesFirstBadEntry) {
  // "*" is valid as a target elsewhere, but not as an origin in a map.
  EXPECT_EQ(error_text([] { parse_hello_watermarks({{"*", 1}}); }), "Hello 水位图里的 origin 不是规范设备 id:*");
  std::string lower = "01hq0000000000000000000001";
  EXPECT_EQ(error_text([&] { parse_hello_watermarks({{lower, 1}}); }),
            "Hello 水位图里的 origin 不是规范设备 id:" + lower);
  EXPECT_EQ(error_text([] { parse_hello_watermarks({{device(1), -1}}); }),
            "Hello 水位图里 " + device(1) + " 的水位为负:-1");
  // Zero is accepted as a watermark. 24 needs one byte more than 0, hence 29 and 30 below.
  Fine fine = parse_hello_watermarks({{device(1), 0}, {device(2), 24}});
  EXPECT_EQ(fine.estimate, 3u + 29 + 30);
}

TEST(OpsHello, FingerprintVectors) {
  EXPECT_EQ(engine::origin_fingerprint({}), 0xcbf29ce484222325ull);
  EXPECT_EQ(engine::origin_fingerprint({{"01HZX3N8Q4W6Y8Z0A2B4C6D8EF", 5}}), 0x961acf3d6a1c98a0ull);
}

TEST(OpsHello, PagesRotateWrapAndEndWhereTheCycleStarted) {
  test::ServeSpace space;
  space.put_origins(1, 5000);
  // Raises this origin's highest sequence number to 3, which its entry on the first page must
  // show.
  space.put_ops(device(7), 2, 2);
  // 2259 entries take 65511 bytes and a 2260th would need 65540, over the 65533 left after the map
  // head.
  constexpr size_t kPerPage = (65536 - 3) / 29;  // 2259
  std::optional<std::string> slot;
  auto p1 = watermark_page(space.conn, slot, kHelloBytes);
  EXPECT_EQ(p1.size(), kPerPage);
  EXPECT_EQ(p1.begin()->first, device(1));
  EXPECT_EQ(p1.at(device(7)), 3);
  EXPECT_EQ(slot, device(kPerPage));
  auto p2 = watermark_page(space.conn, slot, kHelloBytes);
  EXPECT_EQ(p2.begin()->first, device(kPerPage + 1));
  auto p3 = watermark_page(space.conn, slot, kHelloBytes);  // 4519..5000, then wraps to 1..
  EXPECT_EQ(p3.size(), kPerPage);
  EXPECT_TRUE(p3.count(device(5000)) && p3.count(device(1)));
  // The third page takes the last 482 origins, 4519 to 5000, and fills up with 1 to 1777, where
  // the slot stops.
  EXPECT_EQ(slot, device(kPerPage - (5000 - 2 * kPerPage)));

  // A cycle ends at the origin it started after, which the wrapped page holds again.
  slot = device(4990);
  // The budget is large enough for everything: 4991 to 5000, then 1 to 4990. Having come full
  // circle, it clears the slot.
  auto whole = watermark_page(space.conn, slot, 1u << 30);
  EXPECT_EQ(whole.size(), 5000u);
  EXPECT_EQ(slot, std::nullopt);
}

TEST(OpsHello, HelloFramesAndRefusal) {
  test::ServeSpace space;
  space.put_ops(space.self, 1, 2);
  engine::SyncEngine engine;
  engine.works = make_works();
  EngineOutputs out;
  hello_frames(engine, space.conn, "*", PeerLane::Lan, out);
  ASSERT_EQ(out.size(), 1u);
  auto& send = std::get<EngineOutput::Send>(out[0].kind);
  EXPECT_EQ(send.to, "*");
  EXPECT_EQ(send.lane, PeerLane::Lan);
  auto& hello = std::get<engine::Msg::Hello>(send.msg.kind);
  EXPECT_EQ(hello.watermarks, (std::map<std::string, int64_t>{{space.self, 2}}));
  EXPECT_EQ(hello.caps, std::vector<std::string>{"board_columns_v1"});
  // The lane travels on the Send; the message's own lan flag stays false even for PeerLane::Lan.
  EXPECT_FALSE(hello.lan);

  out.clear();
  hello_frames(engine, space.conn, "bad", PeerLane::Unset, out);
  ASSERT_EQ(out.size(), 2u);
  // A malformed target is reported first, and a Hello still goes out, with an empty map.
  EXPECT_TRUE(std::holds_alternative<EngineOutput::Notice>(out[0].kind));
  EXPECT_TRUE(std::get<engine::Msg::Hello>(std::get<EngineOutput::Send>(out[1].kind).msg.kind).watermarks.empty());
}

TEST(OpsHello, LocalOutboundOverloadKeepsTheMark) {
  test::ServeSpace space;
  space.put_ops(space.self, 1, 2);
  engine::SyncEngine engine =
      engine::assemble(space.conn, false, make_works(), std::make_shared<supervisor::PeerCaps>());
  space.put_ops(space.self, 3, 2);
  {
    auto g = lock_works(*engine.works);
    // A queued entry keeps each of the 64 works from being idle, so none can be evicted to make
    // room for "*".
    for (uint64_t i = 1; i <= 64; ++i) register_catchup(*g, device(i), device(900), 1, 0);
  }
  EngineOutputs out;
  register_local_outbound(engine, space.conn, out);
  // The mark must stay at 2 when registration is refused; at 4, a later attempt would pass over
  // ops 3 and 4.
  EXPECT_EQ(engine.local_registered_upto, 2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<EngineOutput::Notice>(out[0].kind));

  {
    auto g = lock_works(*engine.works);
    g->works.erase(device(1));
  }
  out.clear();
  // With one place free, the refresh tries again from the kept mark: the entry starts at 2 + 1 = 3
  // and the mark moves to 4.
  refresh_works(engine, space.conn, out);
  EXPECT_EQ(engine.local_registered_upto, 4);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<EngineOutput::ServePeer>(out[0].kind), (EngineOutput::ServePeer{"*", PeerLane::Unset}));
  auto g = lock_works(*engine.works);
  EXPECT_EQ(g->find("*")->catchup, (std::vector<CatchupEntry>{{space.self, 3}}));
}

}  // namespace
}  // namespace qv::sync::ops_serve
