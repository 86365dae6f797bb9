#include <gtest/gtest.h>

#include "app/join_progress.h"

namespace qv::app {
namespace {

constexpr const char* kMismatch = "快照版本不同(对端库 v36,本机 v37):请两端升级到同一版本后重新引导";

TEST(JoinProgressTest, OnlyTheImportFailureToastIsARefusal) {
  using E = sync::SyncEvent;
  EXPECT_EQ(import_refusal_of(E{E::Toast{std::string("初始同步失败:") + kMismatch}}), kMismatch);
  EXPECT_EQ(import_refusal_of(E{E::Toast{"初始同步完成:3 条内容、0 张配图已就位"}}), std::nullopt);
  EXPECT_EQ(import_refusal_of(E{E::Boot{1, 2}}), std::nullopt);
}

// Each row: a refusal (mismatch or not) with the peers online then, and whether the join ends there.
TEST(JoinProgressTest, TheTallyEndsOnlyWhenEveryOnlineCandidateRefusedForItsVersion) {
  struct Step {
    bool mismatch;
    uint64_t peers;
    bool ends;
  };
  const std::vector<std::vector<Step>> runs{
      {{true, 1, true}},                                   // the one peer refused
      {{true, 3, false}, {true, 3, false}, {true, 3, true}},  // each of three in turn
      {{true, 2, false}, {false, 2, false}, {true, 2, false}, {true, 2, true}},  // another refusal restarts
      {{true, 2, false}, {true, 3, false}, {true, 3, false}, {true, 3, true}},   // a new peer restarts
      {{true, 0, true}},  // a refusal with nobody counted online still came from one peer
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    RefusalTally tally;
    for (size_t i = 0; i < runs[r].size(); ++i) {
      const Step& s = runs[r][i];
      ImportRefused refusal{s.mismatch ? kMismatch : "导入前审计不过", s.peers};
      EXPECT_EQ(tally.all_refused(refusal), s.ends) << "run " << r << " step " << i;
    }
  }
}

}  // namespace
}  // namespace qv::app
