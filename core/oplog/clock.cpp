/*
 * Issues, orders, encodes and persists the stamps of one database's clock. Both tick and observe
 * settle on a new pair, put it into the Clock in memory and then write it to sync_meta as
 * last_hlc, from which Clock::load resumes. Parsing is layered: the try_ helpers only report
 * whether a text has the exact form, and the public parsers turn a failure into an Error that
 * quotes the input.
 */
#include "oplog/clock.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "base/util/wallclock.h"

namespace qv::clock {
namespace {

constexpr std::string_view kCounterOverflow =
    "HLC 计数器溢出——同一墙钟毫秒内取号超过 u32 上限,必是 bug";

std::string wall_ms_out_of_range(uint64_t wall_ms) {
  return fmt::format("wall_ms 超出 13 位 hex 上限,必是 bug:{}", wall_ms);
}

// Throws Error when wall_ms cannot be written in 13 hex digits.
void check_wall_ms(uint64_t wall_ms) {
  if (wall_ms > kMaxWallMs) throw Error(wall_ms_out_of_range(wall_ms));
}

// Shifts in four bits per digit, so "1f" gives 1, then 1 * 16 + 15 = 31. There is no overflow
// check: callers pass 13 or 8 digits, 52 or 32 bits, which fit. An empty input would give 0.
std::optional<uint64_t> parse_lower_hex(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  return value;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  return true;
}

std::optional<Watermark> try_parse_watermark(std::string_view text) {
  // The length test comes first, which keeps index 13 and the substr calls below inside the text.
  if (text.size() != kWatermarkTextLength || !is_ascii(text) || text[13] != '-') return std::nullopt;
  auto wall = parse_lower_hex(text.substr(0, 13));
  auto counter = parse_lower_hex(text.substr(14, 8));
  if (!wall || !counter) return std::nullopt;
  // Fixed widths and lower-case digits only: the text is exactly what the encoder writes.
  return Watermark{*wall, static_cast<uint32_t>(*counter)};
}

std::optional<Hlc> try_parse_hlc(std::string_view text) {
  if (text.size() != kHlcTextLength || !is_ascii(text) || text[22] != '-') return std::nullopt;
  auto mark = try_parse_watermark(text.substr(0, 22));
  if (!mark || !ulid::has_shape(text.substr(23))) return std::nullopt;
  return Hlc{std::string(text.substr(23)), mark->wall_ms, mark->counter};
}

}  // namespace

bool is_canonical_device_id(std::string_view text) { return ulid::has_shape(text); }

std::string encode_watermark(Watermark mark) {
  if (mark.wall_ms > kMaxWallMs) panic(wall_ms_out_of_range(mark.wall_ms));
  return fmt::format("{:013x}-{:08x}", mark.wall_ms, mark.counter);
}

Watermark parse_hlc_watermark(std::string_view text) {
  auto mark = try_parse_watermark(text);
  if (!mark) throw Error(fmt::format("非法的 HLC 水位编码:{}", text));
  return *mark;
}

std::string Hlc::encode() const {
  std::string text = encode_watermark(watermark());
  text += '-';
  text += device_id;
  return text;
}

Hlc Hlc::parse(std::string_view text) {
  auto hlc = try_parse_hlc(text);
  if (!hlc) throw Error(fmt::format("非法的 HLC 编码:{}", text));
  return std::move(*hlc);
}

std::optional<std::string> check_received_stamp_wall(std::string_view hlc_text) {
  auto hlc = try_parse_hlc(hlc_text);
  if (!hlc || is_wall_ms_within_limit(hlc->wall_ms)) return std::nullopt;
  return fmt::format("HLC 墙钟超出 9999-12-31T23:59:59.999Z,对端时钟已坏:{}", hlc_text);
}

uint64_t now_ms() {
  int64_t ns = wallclock::now_ns();
  // Must precede the cast below, which would turn a negative time into a huge unsigned one.
  if (ns < 0) throw Error("系统时钟早于 1970,拒绝取号");
  // The division drops the part below a millisecond: 1,999,999 ns gives 1.
  return static_cast<uint64_t>(ns) / 1'000'000;
}

std::optional<std::string> read_sync_meta(const Conn& conn, std::string_view key) {
  return query_row_opt(conn, "SELECT value FROM sync_meta WHERE key = ?1", {key},
                       [](const Row& r) { return r.text(0); });
}

void persist_last_hlc(const Conn& conn, uint64_t wall_ms, uint32_t counter) {
  // encode_watermark panics on the same condition; checking here first gives the caller an Error
  // instead.
  check_wall_ms(wall_ms);
  exec(conn,
       "INSERT INTO sync_meta (key, value) VALUES ('last_hlc', ?1) "
       "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
       {encode_watermark({wall_ms, counter})});
}

Clock Clock::load(const Conn& conn) {
  std::optional<std::string> device_id = read_sync_meta(conn, "device_id");
  if (!device_id) {
    device_id = ulid::mint();
    // A plain INSERT without a conflict clause: an id already stored under this key makes the
    // statement fail and is not replaced.
    exec(conn, "INSERT INTO sync_meta (key, value) VALUES (?1, ?2)", {"device_id", *device_id});
  }
  Watermark state;
  if (auto last = read_sync_meta(conn, "last_hlc")) state = parse_hlc_watermark(*last);
  return Clock(std::move(*device_id), state);
}

Hlc tick(Clock& clock, const Conn& conn) {
  const uint64_t now = now_ms();
  Watermark next;
  // From state (1000, 5), a wall clock of 1001 gives (1001, 0), while 1000 or an earlier time
  // gives (1000, 6). A wall clock set back therefore never lowers a stamp.
  if (now > clock.state_.wall_ms) {
    // Checked before state_ changes, so a throw leaves the clock as it was.
    check_wall_ms(now);
    next = {now, 0};
  } else if (clock.state_.counter < kMaxCounter) {
    next = {clock.state_.wall_ms, clock.state_.counter + 1};
  } else {
    // A full counter borrows the next millisecond: still greater than every earlier stamp, and a
    // received stamp with a full counter (even one far in the future) cannot stop local writes.
    if (clock.state_.wall_ms == kMaxWallMs) throw Error(std::string(kCounterOverflow));
    next = {clock.state_.wall_ms + 1, 0};
  }
  // Memory moves before the write. If the write fails, the pair is skipped, and this Clock does
  // not issue it a second time.
  clock.state_ = next;
  persist_last_hlc(conn, next.wall_ms, next.counter);
  return Hlc{clock.device_id_, next.wall_ms, next.counter};
}

void observe(Clock& clock, const Conn& conn, const Hlc& received) {
  const Watermark mark = received.watermark();
  // Compares wall_ms first, then counter. With state (1000, 5), a received (1000, 7) is adopted,
  // and the next tick at wall time 1000 gives (1000, 8).
  if (mark <= clock.state_) return;
  check_wall_ms(mark.wall_ms);
  clock.state_ = mark;
  persist_last_hlc(conn, mark.wall_ms, mark.counter);
}

}  // namespace qv::clock
