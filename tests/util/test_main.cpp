// The main of the layer test binaries: gtest's own, except that the thread's panic mark is cleared
// before each test. A test that expects a panic (EXPECT_THROW(..., Panic)) leaves the mark set on
// the main thread, and a later test's error unwinding through a lock guard would then poison it.
#include <gtest/gtest.h>

#include "base/error.h"

namespace {

class ClearPanicMark : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { qv::clear_panicking(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ClearPanicMark);
  return RUN_ALL_TESTS();
}
