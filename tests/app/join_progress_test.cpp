#include <gtest/gtest.h>

#include "app/join_progress.h"

namespace qv::app {
namespace {

constexpr const char* kMismatch = "快照版本不同(对端库 v36,本机 v37):请两端升级到同一版本后重新引导";

// Each row: who refused, whether for the version, the candidates then, and whether the join ends there.
TEST(JoinProgressTest, TheTallyEndsOnlyWhenEveryOnlineCandidateRefusedForItsVersion) {
  struct Step {
    const char* peer;
    bool mismatch;
    uint64_t candidates;
    bool ends;
  };
  const std::vector<std::vector<Step>> runs{
      {{"A", true, 1, true}},                                             // the one peer refused
      {{"A", true, 3, false}, {"B", true, 3, false}, {"C", true, 3, true}},  // each of three in turn
      {{"A", true, 2, false}, {"B", false, 2, false}, {"A", true, 2, false}, {"B", true, 2, true}},  // another refusal restarts
      {{"A", true, 2, false}, {"A", true, 3, false}, {"B", true, 3, false}, {"C", true, 3, true}},   // a new peer restarts
      {{"A", true, 2, false}, {"A", true, 2, false}, {"B", true, 2, true}},  // one peer refusing twice is one refusal
      {{"A", true, 0, true}},  // a refusal with no candidate counted still came from one peer
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    RefusalTally tally;
    for (size_t i = 0; i < runs[r].size(); ++i) {
      const Step& s = runs[r][i];
      const StagingBootRefusal refusal{s.peer, s.mismatch ? kMismatch : "导入前审计不过", s.candidates};
      EXPECT_EQ(tally.all_refused(refusal), s.ends) << "run " << r << " step " << i;
    }
  }
}

}  // namespace
}  // namespace qv::app
