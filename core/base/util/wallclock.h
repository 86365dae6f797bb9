// The wall clock and the random source, both replaceable by tests (clock set back, a repeated
// millisecond, fixed ULIDs).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace qv::wallclock {

// Nanoseconds since the Unix epoch, UTC.
int64_t now_ns();
inline int64_t now_ms() { return now_ns() / 1'000'000; }

// Replaces the clock for the whole process; an empty function restores the system clock.
void set_source_for_tests(std::function<int64_t()> source);

}  // namespace qv::wallclock

namespace qv::random {

// Fills out with bytes from the system's random source (or the test source).
void fill(std::span<uint8_t> out);

// Replaces the random source for the whole process; an empty function restores the system source.
void set_source_for_tests(std::function<void(std::span<uint8_t>)> source);

}  // namespace qv::random
