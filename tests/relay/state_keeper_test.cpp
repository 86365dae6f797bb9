// A save of the accounts that fails is kept and tried again, with the newest state and a growing
// pause, until one works.
#include "relay/src/state_keeper.h"

#include <gtest/gtest.h>

#include "util/temp_dir.h"

namespace qv::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayStateKeeper, AFailedSaveIsRetriedWithTheNewestStateUntilItWorks) {
  test::TempDir dir;
  const auto folder = dir.path() / "not-yet";
  std::vector<std::chrono::milliseconds> asked;
  StateKeeper keeper(StateFile(folder / "state.json"), [&](std::chrono::milliseconds pause) { asked.push_back(pause); });

  keeper.save({{"accounts", 1}});
  EXPECT_TRUE(keeper.pending());
  EXPECT_EQ(asked, (std::vector{1000ms}));
  keeper.save({{"accounts", 2}});  // the scheduled attempt will save this one
  EXPECT_EQ(asked.size(), 1u);
  keeper.retry();
  keeper.retry();
  EXPECT_EQ(asked, (std::vector{1000ms, 2000ms, 4000ms}));
  EXPECT_FALSE(keeper.flush());

  std::filesystem::create_directory(folder);
  keeper.retry();
  EXPECT_FALSE(keeper.pending());
  EXPECT_EQ(StateFile(folder / "state.json").load(), (nlohmann::json{{"accounts", 2}}));
  EXPECT_TRUE(keeper.flush());
  // Saves work again at once, and a later failure starts from the first pause.
  keeper.save({{"accounts", 3}});
  EXPECT_EQ(asked.size(), 3u);
  std::filesystem::remove_all(folder);
  keeper.save({{"accounts", 4}});
  EXPECT_EQ(asked.back(), 1000ms);
}

}  // namespace
}  // namespace qv::relay
