// The account store's writer: changes are stored in the order given, each outcome comes back
// through the relay's post, and what is still queued when it ends is stored before it has ended.
#include "relay/src/state_keeper.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "util/temp_dir.h"

namespace qv::relay {
namespace {

StoredAccount account_with(const std::string& device, uint64_t revision) {
  StoredAccount account;
  account.devices[device] = StoredDevice{Bytes(32, 0x11), true, false};
  account.revision = revision;
  return account;
}

TEST(RelayStateKeeper, ChangesAreStoredInOrderAndAnsweredThroughThePost) {
  test::TempDir dir;
  const auto path = dir.file("state");
  std::mutex mutex;
  std::vector<std::function<void()>> posted;  // guarded by mutex
  std::vector<std::string> outcomes;
  {
    StateKeeper keeper(StateFile::open(path), [&](std::function<void()> done) {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(done));
    });
    for (uint64_t revision = 1; revision <= 50; ++revision)
      keeper.save("x", account_with("01HZX3J4K5M6N7P8Q9R0STVWXA", revision), [&, revision](const std::optional<std::string>& failure) {
        outcomes.push_back(failure.value_or("stored " + std::to_string(revision)));
      });
    keeper.save("y", account_with("e", 1), [&](const std::optional<std::string>&) { outcomes.push_back("y"); });
    keeper.save("y", std::nullopt, [&](const std::optional<std::string>&) { outcomes.push_back("y dropped"); });
  }  // ends once all are stored
  EXPECT_TRUE(outcomes.empty()) << "an outcome runs only where it is posted";
  for (auto& done : posted) done();
  ASSERT_EQ(outcomes.size(), 52u);
  EXPECT_EQ(outcomes.front(), "stored 1");
  EXPECT_EQ(outcomes[49], "stored 50");
  EXPECT_EQ(outcomes.back(), "y dropped");
  EXPECT_EQ(StateFile::open(path).load(), (AccountMap{{"x", account_with("01HZX3J4K5M6N7P8Q9R0STVWXA", 50)}}));
}

}  // namespace
}  // namespace qv::relay
