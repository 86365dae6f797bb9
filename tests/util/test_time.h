// The machine room a test gives its timings. A sanitized build runs several times slower, and a
// busy machine (a CI runner on two cores, a laptop building something else) stretches every step:
// a bound that only keeps a broken test from hanging, or the margin around a deadline under test,
// is scaled by the factor read from QV_TEST_TIME_FACTOR (scripts/test raises it for the sanitized
// stage). The timings the code under test runs with stay as the test sets them.
#pragma once

#include <chrono>
#include <functional>

namespace qv {

// QV_TEST_TIME_FACTOR as a number of at least 1; 1 when unset or unreadable.
double test_time_factor();

}  // namespace qv

namespace qv::test {

// `d` stretched by the factor.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count();
  return std::chrono::milliseconds(static_cast<long long>(ms * test_time_factor() + 0.5));
}

// Whether `pred` holds, asked every `poll` until it does or `within` (scaled) has passed.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within = std::chrono::seconds(5),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

}  // namespace qv::test
