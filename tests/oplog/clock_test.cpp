#include "oplog/clock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"
#include "util/temp_dir.h"
#include "base/util/timefmt.h"
#include "base/util/wallclock.h"

namespace qv::clock {
namespace {

constexpr std::string_view kDevice = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr int64_t kMs = 1'000'000;  // nanoseconds per millisecond

// The wall clock of a test, in milliseconds; restored to the system clock afterwards.
class FakeWallClock {
 public:
  explicit FakeWallClock(int64_t ms) : ns_(ms * kMs) {
    wallclock::set_source_for_tests([this] { return ns_; });
  }
  ~FakeWallClock() { wallclock::set_source_for_tests(nullptr); }
  void set_ms(int64_t ms) { ns_ = ms * kMs; }
  void set_ns(int64_t ns) { ns_ = ns; }

 private:
  int64_t ns_;
};

std::string error_text(auto&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Hlc, EncodesFixedWidthLowerCase) {
  EXPECT_EQ((Hlc{std::string(kDevice), 0, 0}).encode(), "0000000000000-00000000-01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ((Hlc{std::string(kDevice), 0x18f2a3b4c5d0, 0xab}).encode(),
            "018f2a3b4c5d0-000000ab-01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(encode_watermark({kMaxWallMs, kMaxCounter}), "fffffffffffff-ffffffff");
  // Text order is clock order: wall_ms first, then the counter, then the device id.
  EXPECT_LT((Hlc{"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", 9, kMaxCounter}).encode(),
            (Hlc{"00000000000000000000000000", 10, 0}).encode());
}

TEST(Hlc, ParseRoundTripsEveryEncodedStamp) {
  const Hlc stamps[] = {
      {std::string(kDevice), 0, 0},
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", kMaxWallMs, kMaxCounter},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", 1'700'000'000'123, 42},
  };
  for (const Hlc& stamp : stamps) {
    EXPECT_EQ(Hlc::parse(stamp.encode()), stamp);
    EXPECT_EQ(parse_hlc_watermark(encode_watermark(stamp.watermark())), stamp.watermark());
  }
}

TEST(Hlc, WatermarkRefusals) {
  const char* refused[] = {
      "018f2a3b4c5d0-000000AB",   // upper-case hex digit
      "+18f2a3b4c5d0-000000ab",   // sign
      "018f2a3b4c5d0-0000+0ab",   // sign inside the counter
      "18f2a3b4c5d0-000000ab",    // 21 characters
      "0018f2a3b4c5d0-000000ab",  // 23 characters
      "018f2a3b4c5d0_000000ab",   // "_" for "-"
      "018f2a3b4c5d0-00 000ab",   // white space
      "",
  };
  for (const char* text : refused)
    EXPECT_EQ(error_text([&] { parse_hlc_watermark(text); }), fmt::format("非法的 HLC 水位编码:{}", text)) << text;
}

TEST(Hlc, StampRefusals) {
  const std::string good = "018f2a3b4c5d0-000000ab-01ARZ3NDEKTSV4RRFFQ69G5FAV";
  ASSERT_NO_THROW(Hlc::parse(good));
  const std::string refused[] = {
      "018f2a3b4c5d0-000000ab-01arz3ndektsv4rrffq69g5fav",  // lower-case device id
      "018f2a3b4c5d0-000000ab-01ARZ3NDEKTSV4RRFFQ69G5FAU",  // U is not in the alphabet
      "018f2a3b4c5d0-000000AB-01ARZ3NDEKTSV4RRFFQ69G5FAV",  // bad watermark: its own text is not passed on
      "018f2a3b4c5d0-000000ab_01ARZ3NDEKTSV4RRFFQ69G5FAV",  // "_" before the device id
      "018f2a3b4c5d0-000000ab-01ARZ3NDEKTSV4RRFFQ69G5FA",   // 48 characters
      "018f2a3b4c5d0-000000ab-01ARZ3NDEKTSV4RRFFQ69G5FAVX", // 50 characters
      "018f2a3b4c5d0-000000ab-01ARZ3NDEKTSV4RRFFQ69G5F\xc3\x89",  // non-ASCII, 49 bytes
  };
  for (const std::string& text : refused)
    EXPECT_EQ(error_text([&] { Hlc::parse(text); }), fmt::format("非法的 HLC 编码:{}", text)) << text;
}

TEST(Hlc, ReceivedWallPartEndsWithTheYear9999) {
  const auto last = *timefmt::parse_rfc3339("9999-12-31T23:59:59.999Z");
  EXPECT_EQ(kLatestStampWallMs, static_cast<uint64_t>(last.secs) * 1000 + last.nanos / 1'000'000);
  EXPECT_TRUE(is_wall_ms_within_limit(kLatestStampWallMs));
  EXPECT_FALSE(is_wall_ms_within_limit(kLatestStampWallMs + 1));

  auto stamp = [](uint64_t wall_ms, uint32_t counter) { return Hlc{std::string(kDevice), wall_ms, counter}.encode(); };
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {stamp(kLatestStampWallMs, kMaxCounter), false},
      {stamp(kLatestStampWallMs + 1, 0), true},
      {stamp(kMaxWallMs, kMaxCounter), true},
      {stamp(1'767'225'600'000, kMaxCounter), false},
      // No stamp at all: the stamp parser's to refuse, with its own text.
      {"fffffffffffff-ffffffff-01arz3ndektsv4rrffq69g5fav", false},
      {"fffffffffffff-ffffffff", false},
  };
  for (const Case& c : cases) {
    auto refusal = check_received_stamp_wall(c.text);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.text;
    if (c.refused) {
      EXPECT_EQ(*refusal, "HLC 墙钟超出 9999-12-31T23:59:59.999Z,对端时钟已坏:" + c.text);
    }
  }
}

TEST(Hlc, CanonicalDeviceId) {
  EXPECT_TRUE(is_canonical_device_id("ZZZZZZZZZZZZZZZZZZZZZZZZZZ"));  // any first character
  EXPECT_TRUE(is_canonical_device_id(kDevice));
  EXPECT_FALSE(is_canonical_device_id("01ARZ3NDEKTSV4RRFFQ69G5FA"));
  EXPECT_FALSE(is_canonical_device_id("01ARZ3NDEKTSV4RRFFQ69G5FAI"));
  EXPECT_FALSE(is_canonical_device_id("01ARZ3NDEKTSV4RRFFQ69G5FAl"));
}

TEST(WallClock, MillisecondsAndRefusalBefore1970) {
  FakeWallClock wall(0);
  wall.set_ns(1'234'567'999'999);
  EXPECT_EQ(now_ms(), 1'234'567u);
  wall.set_ns(-1);
  EXPECT_EQ(error_text([] { now_ms(); }), "系统时钟早于 1970,拒绝取号");
}

class ClockTest : public ::testing::Test {
 protected:
  qv::test::TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));

  std::optional<std::string> last_hlc() { return read_sync_meta(conn, "last_hlc"); }
  Hlc stamp(uint64_t wall_ms, uint32_t counter) { return Hlc{"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", wall_ms, counter}; }
};

TEST_F(ClockTest, FirstLoadCreatesTheDeviceIdOnce) {
  Clock first = Clock::load(conn);
  EXPECT_TRUE(is_canonical_device_id(first.device_id()));
  EXPECT_EQ(first.state(), (Watermark{0, 0}));
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sync_meta WHERE key = 'device_id'"), 1);
  EXPECT_FALSE(last_hlc());
  EXPECT_EQ(Clock::load(conn).device_id(), first.device_id());
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sync_meta"), 1);
}

TEST_F(ClockTest, LoadResumesFromLastStampAndRefusesAMalformedOne) {
  FakeWallClock wall(5000);
  Clock clock = Clock::load(conn);
  Hlc issued = tick(clock, conn);
  // A restart with the wall clock set back still issues a greater stamp.
  wall.set_ms(1000);
  Clock again = Clock::load(conn);
  EXPECT_EQ(again.state(), issued.watermark());
  EXPECT_GT(tick(again, conn).encode(), issued.encode());

  exec(conn, "UPDATE sync_meta SET value = '0000000001388-0000000G' WHERE key = 'last_hlc'");
  EXPECT_EQ(error_text([&] { Clock::load(conn); }), "非法的 HLC 水位编码:0000000001388-0000000G");
}

TEST_F(ClockTest, TickAndObserveScript) {
  constexpr uint64_t t = 1'700'000'000'000;
  FakeWallClock wall(t);
  Clock clock = Clock::load(conn);
  auto expect_state = [&](uint64_t wall_ms, uint32_t counter, const char* step) {
    EXPECT_EQ(clock.state(), (Watermark{wall_ms, counter})) << step;
    EXPECT_EQ(last_hlc(), encode_watermark({wall_ms, counter})) << step;
  };

  // A new millisecond starts at counter 0; the same millisecond counts up.
  Hlc first = tick(clock, conn);
  EXPECT_EQ(first, (Hlc{clock.device_id(), t, 0}));
  EXPECT_EQ(tick(clock, conn).watermark(), (Watermark{t, 1}));
  expect_state(t, 1, "same millisecond");

  // The wall clock set back an hour: the old millisecond stays and the counter rises.
  wall.set_ms(t - 3'600'000);
  EXPECT_EQ(tick(clock, conn).watermark(), (Watermark{t, 2}));
  wall.set_ms(t + 1);
  EXPECT_EQ(tick(clock, conn).watermark(), (Watermark{t + 1, 0}));

  // Observing an equal or smaller stamp changes and writes nothing, whatever its device.
  exec(conn, "UPDATE sync_meta SET value = 'untouched' WHERE key = 'last_hlc'");
  observe(clock, conn, stamp(t + 1, 0));
  observe(clock, conn, Hlc{"00000000000000000000000000", t + 1, 0});
  observe(clock, conn, stamp(t, 99));
  EXPECT_EQ(clock.state(), (Watermark{t + 1, 0}));
  EXPECT_EQ(last_hlc(), "untouched");

  // Same millisecond with a higher counter is adopted exactly, as is a greater millisecond.
  observe(clock, conn, stamp(t + 1, 7));
  expect_state(t + 1, 7, "higher counter");
  EXPECT_EQ(tick(clock, conn).watermark(), (Watermark{t + 1, 8}));

  // A stamp one day ahead: local ticks stay on it and count on from the observed counter.
  const uint64_t tomorrow = t + 1 + 86'400'000;
  observe(clock, conn, stamp(tomorrow, 3));
  expect_state(tomorrow, 3, "future stamp");
  wall.set_ms(t + 2);
  EXPECT_EQ(tick(clock, conn).watermark(), (Watermark{tomorrow, 4}));
  expect_state(tomorrow, 4, "tick after future stamp");
}

TEST_F(ClockTest, FullCounterMovesToTheNextMillisecond) {
  FakeWallClock wall(1000);
  Clock clock = Clock::load(conn);
  // A full counter on the present millisecond borrows the next one.
  observe(clock, conn, stamp(1000, kMaxCounter));
  EXPECT_EQ(tick(clock, conn).watermark(), (Watermark{1001, 0}));
  EXPECT_EQ(tick(clock, conn).watermark(), (Watermark{1001, 1}));

  // A received stamp far in the future with a full counter must not stop local writes.
  observe(clock, conn, stamp(kMaxWallMs - 1, kMaxCounter));
  EXPECT_EQ(tick(clock, conn).watermark(), (Watermark{kMaxWallMs, 0}));
  EXPECT_EQ(last_hlc(), "fffffffffffff-00000000");

  // Only the very last stamp value cannot be followed; the clock is then left unchanged.
  observe(clock, conn, stamp(kMaxWallMs, kMaxCounter));
  EXPECT_EQ(error_text([&] { tick(clock, conn); }), "HLC 计数器溢出——同一墙钟毫秒内取号超过 u32 上限,必是 bug");
  EXPECT_EQ(clock.state(), (Watermark{kMaxWallMs, kMaxCounter}));
  EXPECT_EQ(last_hlc(), "fffffffffffff-ffffffff");
}

TEST_F(ClockTest, TickRefusedBefore1970LeavesTheClock) {
  FakeWallClock wall(2000);
  Clock clock = Clock::load(conn);
  tick(clock, conn);
  wall.set_ns(-5);
  EXPECT_EQ(error_text([&] { tick(clock, conn); }), "系统时钟早于 1970,拒绝取号");
  EXPECT_EQ(clock.state(), (Watermark{2000, 0}));
}

TEST_F(ClockTest, FailedPersistKeepsTheClockAdvanced) {
  FakeWallClock wall(3000);
  Clock clock = Clock::load(conn);
  exec(conn, "DROP TABLE sync_meta");
  EXPECT_THROW(tick(clock, conn), SqlError);
  EXPECT_EQ(clock.state(), (Watermark{3000, 0}));
  // A stamp is never issued twice within the process.
  EXPECT_THROW(tick(clock, conn), SqlError);
  EXPECT_EQ(clock.state(), (Watermark{3000, 1}));
}

TEST_F(ClockTest, RolledBackTickLeavesNoStampButTheClockMovesOn) {
  FakeWallClock wall(4000);
  Clock clock = Clock::load(conn);
  {
    Transaction tx(conn);
    tick(clock, conn);
  }
  EXPECT_FALSE(last_hlc());
  EXPECT_EQ(tick(clock, conn).watermark(), (Watermark{4000, 1}));
}

}  // namespace
}  // namespace qv::clock
