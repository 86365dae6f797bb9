// Every benchmark measures its subject against a reference in the same run and reports the counter
// "ratio" (subject time over reference time), so the figure holds on a noisy machine.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace qv::bench {

// The seconds that one call of f takes.
template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RatioTimer {
 public:
  template <class F>
  void subject(F&& f) { subject_ += time(f); }
  template <class F>
  void reference(F&& f) { reference_ += time(f); }
  // Sets "ratio" and the two totals (in seconds) on the state; given the number of operations each
  // side ran, also "us_per_op_over_ref": the subject's extra time per operation, steadier than the
  // ratio where both sides wait on the same fsync.
  void report(benchmark::State& state, double ops = 0) const {
    state.counters["ratio"] = reference_ > 0 ? subject_ / reference_ : 0;
    state.counters["subject_s"] = subject_;
    state.counters["reference_s"] = reference_;
    if (ops > 0) state.counters["us_per_op_over_ref"] = (subject_ - reference_) / ops * 1e6;
  }

 private:
  template <class F>
  static double time(F& f) { return seconds_of(f); }
  double subject_ = 0, reference_ = 0;
};

}  // namespace qv::bench
