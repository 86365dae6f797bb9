#include "platform/process_start.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// After a 300 ms pause the process has lived that long at least: its start is read from the kernel's
// record (to its tick), not taken as the moment of asking.
TEST(ProcessStart, IsAtLeastAsFarBackAsThisProcessHasSurelyLived) {
  const auto before_pause = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  const auto started = process_started_at();
  EXPECT_LE(started, before_pause + 10ms);  // one tick of the kernel's clock
  EXPECT_LE(std::chrono::steady_clock::now() - started, 24h);
}

}  // namespace
}  // namespace qv::platform
