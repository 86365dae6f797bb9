// The hybrid logical clock of one space database.
//
// Every local operation gets a stamp greater than every stamp this device has issued or seen; a
// received operation moves the clock forward. Stamps of two devices never tie, because the device
// id ends the stamp. The clock's state survives restarts because its last stamp is written into the
// same transaction as the operation that took or brought it.
//
// Text form of a stamp (49 ASCII characters):
//   0-12   wall_ms, 13 lower-case hex digits, zero-padded
//   13     "-"
//   14-21  counter, 8 lower-case hex digits, zero-padded
//   22     "-"
//   23-48  device_id (26 characters of the upper-case Crockford alphabet)
// Fixed widths and lower-case digits make byte order of the texts equal clock order: wall_ms, then
// counter, then device_id. The first 22 characters alone are the watermark form, in which the
// clock persists its state (sync_meta key "last_hlc").
//
// Errors: a refusal meant for the caller is qv::Error with its text; a failed statement is the
// SqlError itself (its what() is SQLite's message text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fwd.h"

namespace qv::clock {

// The largest wall_ms a stamp can carry: 13 hex digits.
inline constexpr uint64_t kMaxWallMs = 0xFFFFFFFFFFFFFull;
inline constexpr uint32_t kMaxCounter = 0xFFFFFFFFu;
// The latest wall_ms a received stamp may carry: 9999-12-31T23:59:59.999Z, the last millisecond of
// the four-digit years that every timestamp of the notebook is written in. Thirteen hex digits
// reach far beyond it (to the year 144,683), but only a broken device stamps there, and a clock
// that adopted the last stamp (fffffffffffff-ffffffff) could issue none after it, across restarts.
inline constexpr uint64_t kLatestStampWallMs = 253'402'300'799'999;
inline constexpr size_t kHlcTextLength = 49;
inline constexpr size_t kWatermarkTextLength = 22;

// 26 bytes of "0123456789ABCDEFGHJKMNPQRSTVWXYZ"; unlike a strict ULID any first character passes.
bool is_canonical_device_id(std::string_view text);

// The (wall_ms, counter) pair of a stamp, ordered as the clock orders it.
struct Watermark {
  uint64_t wall_ms = 0;
  uint32_t counter = 0;
  friend auto operator<=>(const Watermark&, const Watermark&) = default;
};

// The 22-character watermark form. A wall_ms above kMaxWallMs cannot be written and panics: no
// stamp the clock issues or accepts reaches it.
std::string encode_watermark(Watermark mark);

// Parses the 22-character form; only the exact form encode_watermark writes is accepted (lower-case
// digits, no sign). Throws Error "非法的 HLC 水位编码:{}" with the input.
Watermark parse_hlc_watermark(std::string_view text);

// One stamp.
struct Hlc {
  std::string device_id;  // always a canonical device id
  uint64_t wall_ms = 0;   // never above kMaxWallMs
  uint32_t counter = 0;

  Watermark watermark() const { return {wall_ms, counter}; }
  // The 49-character text form.
  std::string encode() const;
  // Parses the 49-character text form. Throws Error "非法的 HLC 编码:{}" with the whole input, on
  // any fault (the watermark parser's own text is not passed on).
  static Hlc parse(std::string_view text);

  friend bool operator==(const Hlc&, const Hlc&) = default;
};

// True when a stamp's wall part lies at or before kLatestStampWallMs.
constexpr bool is_wall_ms_within_limit(uint64_t wall_ms) { return wall_ms <= kLatestStampWallMs; }

// The refusal text of a received stamp whose wall part lies beyond kLatestStampWallMs:
// "HLC 墙钟超出 9999-12-31T23:59:59.999Z,对端时钟已坏:{}" with the stamp text. Nothing for a stamp
// within the limit, and nothing for a text that is no stamp at all (Hlc::parse refuses that).
std::optional<std::string> check_received_stamp_wall(std::string_view hlc_text);

// The wall clock (wallclock::now_ns, so tests can replace it) in whole milliseconds since 1970.
// Throws Error "系统时钟早于 1970,拒绝取号" for a wall clock before 1970.
uint64_t now_ms();

// The clock of one space database. The pair (wall_ms, counter) never decreases during its life.
// It has no lock of its own: a space runtime keeps it behind the "clock" mutex, taken after the
// "db" mutex, both held for the whole write transaction in which tick or observe runs.
class Clock {
 public:
  // Reads this device's id from sync_meta, creating it on the first load (the only place a device
  // id is minted), and resumes from the persisted "last_hlc" (absent: starts at (0, 0), writes
  // nothing). Throws Error for a malformed "last_hlc", SqlError for a failed statement.
  static Clock load(const Conn& conn);

  const std::string& device_id() const { return device_id_; }
  Watermark state() const { return state_; }

 private:
  Clock(std::string device_id, Watermark state) : device_id_(std::move(device_id)), state_(state) {}
  friend Hlc tick(Clock& clock, const Conn& conn);
  friend void observe(Clock& clock, const Conn& conn, const Hlc& received);

  std::string device_id_;
  Watermark state_;
};

// The stamp for one local operation; persists it as "last_hlc".
// REQUIRES: inside the caller's write transaction on conn.
// A wall clock ahead of the clock starts a new millisecond at counter 0; otherwise the counter goes
// up by one. A counter at its maximum moves on to the next millisecond with counter 0, so a
// received stamp with a full counter cannot stop local writes. Only at wall_ms kMaxWallMs with a
// full counter does it throw Error "HLC 计数器溢出——同一墙钟毫秒内取号超过 u32 上限,必是 bug"
// (the clock unchanged). When the write of "last_hlc" fails, the clock stays advanced in memory
// and the SqlError is thrown.
Hlc tick(Clock& clock, const Conn& conn);

// Moves the clock to a received stamp when it is greater (by wall_ms, then counter; the device id
// plays no part) and persists it; an equal or smaller stamp changes and writes nothing.
// REQUIRES: inside the caller's write transaction on conn; received came from Hlc::parse.
void observe(Clock& clock, const Conn& conn, const Hlc& received);

// Writes the pair as "last_hlc" (insert or replace). Throws Error
// "wall_ms 超出 13 位 hex 上限,必是 bug:{}" for a wall_ms that cannot be written.
void persist_last_hlc(const Conn& conn, uint64_t wall_ms, uint32_t counter);

// The value of one sync_meta key, absent when the key has no row. The one reader of sync_meta: the
// sync configuration, the catalogue and the space names read through it.
std::optional<std::string> read_sync_meta(const Conn& conn, std::string_view key);

}  // namespace qv::clock
