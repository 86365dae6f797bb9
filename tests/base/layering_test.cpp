// The folders under core/ and src/ are layers, lowest first; a file may include headers of its own
// layer and of the layers below it, never above, and an internal header ("*_int.h") only from its own
// folder. Inside core/sync the sub-folders are layers too, under the same rule. This test reads every
// source file's includes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "util/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Lowest first. src/main.cpp stands above every layer.
const std::vector<std::string> kLayers = {"base",  "oplog",  "syncconf", "notebook", "replay",
                                          "spaces", "move",  "audit",    "backup",   "sync",
                                          "platform", "app", "commands"};

// The sub-folders of core/sync, lowest first; the folders of one entry share a rank. The files at the
// top of core/sync (the front task, the supervisor) stand above all of them.
const std::vector<std::vector<std::string>> kSyncParts = {{"codec"},        {"engine", "boot"}, {"transport"},
                                                          {"pair", "deck"}, {"session"},        {"lan"}};

// A place in the layers: the layer's rank, then the rank inside core/sync (0 elsewhere); -1 in
// either for a place that is no layer.
using Rank = std::pair<int, int>;

int rank_of(const std::string& layer) {
  auto it = std::find(kLayers.begin(), kLayers.end(), layer);
  return it == kLayers.end() ? -1 : static_cast<int>(it - kLayers.begin());
}

int sync_part_of(const std::string& folder) {
  for (size_t i = 0; i < kSyncParts.size(); ++i)
    if (std::ranges::count(kSyncParts[i], folder)) return static_cast<int>(i);
  return -1;
}

// The rank of a path under core/ or src/ ("sync/lan/lan_net.h"), or of an include naming one; a
// path of no folder has none.
Rank rank_of_path(const fs::path& rel) {
  std::vector<std::string> parts(rel.begin(), rel.end());
  if (parts.size() < 2) return {-1, -1};
  const int layer = rank_of(parts[0]);
  if (parts[0] != "sync") return {layer, 0};
  if (parts.size() == 2) return {layer, static_cast<int>(kSyncParts.size())};
  return {layer, sync_part_of(parts[1])};
}

// "file: include" for every quoted include under root/core and root/src that names a higher layer or
// no layer at all, or an internal header of another folder.
std::vector<std::string> misplaced_includes(const fs::path& root) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> found;
  for (const char* top : {"core", "src"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path& path = entry.path();
      if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) continue;
      fs::path rel = fs::relative(path, root / top);
      bool at_top = rel.begin() == std::prev(rel.end());  // src/main.cpp
      Rank own = at_top ? Rank{static_cast<int>(kLayers.size()), 0} : rank_of_path(rel);
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, kInclude)) continue;
        std::string target = m[1];
        Rank other = rank_of_path(target);
        const bool foreign_internal =
            target.ends_with("_int.h") && fs::path(target).parent_path() != rel.parent_path();
        const bool unplaced = own.first < 0 || own.second < 0 || other.first < 0 || other.second < 0;
        if (unplaced || other > own || foreign_internal)
          found.push_back(fs::relative(path, root).string() + ": " + target);
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Layering, NoIncludePointsToAHigherLayer) {
  std::vector<std::string> found = misplaced_includes(QV_SOURCE_DIR);
  std::string listing;
  for (const auto& f : found) listing += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "includes that point upward or name no layer:" << listing;
}

// The check itself: a small tree with one upward include, one unqualified include, an internal
// header used outside its folder, and the allowed directions (same layer, lower layer, main.cpp over
// everything, an internal header within its folder).
TEST(Layering, FindsUpwardAndUnqualifiedIncludes) {
  qv::test::TempDir dir;
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::path p = dir.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  write("core/base/sql.h", "#include <string>\n#include \"base/error.h\"\n");
  write("core/oplog/clock.cpp", "#include \"base/sql.h\"\n#include \"notebook/repo.h\"\n");
  write("core/notebook/repo.cpp", "#include \"repo.h\"\n");
  write("src/commands/body.cpp", "#include \"app/windows.h\"\n#include \"sync/supervisor.h\"\n");
  write("src/app/windows.cpp", "  #  include \"commands/body.h\"\n");
  write("src/main.cpp", "#include \"commands/body.h\"\n");
  write("core/notebook/board.cpp", "#include \"notebook/board_steps_int.h\"\n");
  write("core/move/move.cpp", "#include \"notebook/board_steps_int.h\"\n#include \"notebook/board.h\"\n");
  // Inside core/sync: a lower sub-folder, a sibling of the same rank and the top over everything
  // pass; a higher sub-folder, the top from below and a folder of no rank do not.
  write("core/sync/session/loop.cpp", "#include \"sync/deck/deck.h\"\n#include \"sync/codec/msg.h\"\n");
  write("core/sync/deck/deck.cpp", "#include \"sync/pair/keys.h\"\n#include \"sync/session/loop.h\"\n");
  write("core/sync/transport/shared.h", "#include \"sync/supervisor.h\"\n#include \"sync/engine/engine.h\"\n");
  write("core/sync/front_task.cpp", "#include \"sync/lan/lan_net.h\"\n#include \"sync/supervisor.h\"\n");
  write("core/sync/extra/odd.cpp", "#include \"sync/codec/msg.h\"\n");
  write("core/sync/codec/msg.cpp", "#include \"sync/extra/odd.h\"\n");
  EXPECT_EQ(misplaced_includes(dir.path()),
            (std::vector<std::string>{"core/move/move.cpp: notebook/board_steps_int.h",
                                      "core/notebook/repo.cpp: repo.h", "core/oplog/clock.cpp: notebook/repo.h",
                                      "core/sync/codec/msg.cpp: sync/extra/odd.h",
                                      "core/sync/deck/deck.cpp: sync/session/loop.h",
                                      "core/sync/extra/odd.cpp: sync/codec/msg.h",
                                      "core/sync/transport/shared.h: sync/supervisor.h",
                                      "src/app/windows.cpp: commands/body.h"}));
}

}  // namespace
