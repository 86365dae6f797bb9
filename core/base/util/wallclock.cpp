/*
 * Serves the time and random bytes from the system unless a replacement function is installed. The
 * two namespaces work alike, each with its own lock and source.
 */
#include "base/util/wallclock.h"

#include <sodium.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace qv::wallclock {
namespace {
std::mutex source_mutex;
std::function<int64_t()>& source() {
  static std::function<int64_t()> s;
  return s;
}
}  // namespace

int64_t now_ns() {
  {
    std::lock_guard lock(source_mutex);
    // Runs with the lock held, so the function must not call now_ns or set_source_for_tests: the
    // mutex is not recursive.
    if (source()) return source()();
  }
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

void set_source_for_tests(std::function<int64_t()> s) {
  std::lock_guard lock(source_mutex);
  source() = std::move(s);
}

}  // namespace qv::wallclock

namespace qv::random {
namespace {
std::mutex source_mutex;
std::function<void(std::span<uint8_t>)>& source() {
  static std::function<void(std::span<uint8_t>)> s;
  return s;
}
}  // namespace

void fill(std::span<uint8_t> out) {
  {
    std::lock_guard lock(source_mutex);
    if (source()) return source()(out);
  }
  // sodium_init returns 1 when already initialised, so only a negative result is a failure. The
  // static keeps the first result for later calls.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
  randombytes_buf(out.data(), out.size());
}

void set_source_for_tests(std::function<void(std::span<uint8_t>)> s) {
  std::lock_guard lock(source_mutex);
  source() = std::move(s);
}

}  // namespace qv::random
