// The folders under core/ and src/ are layers, lowest first; a file may include headers of its own
// layer and of the layers below it, never above, and an internal header ("*_int.h") only from its own
// folder. This test reads every source file's includes.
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

int rank_of(const std::string& layer) {
  auto it = std::find(kLayers.begin(), kLayers.end(), layer);
  return it == kLayers.end() ? -1 : static_cast<int>(it - kLayers.begin());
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
      int own = at_top ? static_cast<int>(kLayers.size()) : rank_of(rel.begin()->string());
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, kInclude)) continue;
        std::string target = m[1];
        std::string layer = target.substr(0, target.find('/'));
        int other = target.find('/') == std::string::npos ? -1 : rank_of(layer);
        const bool foreign_internal =
            target.ends_with("_int.h") && fs::path(target).parent_path() != rel.parent_path();
        if (own < 0 || other < 0 || other > own || foreign_internal)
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
  EXPECT_EQ(misplaced_includes(dir.path()),
            (std::vector<std::string>{"core/move/move.cpp: notebook/board_steps_int.h",
                                      "core/notebook/repo.cpp: repo.h", "core/oplog/clock.cpp: notebook/repo.h",
                                      "src/app/windows.cpp: commands/body.h"}));
}

}  // namespace
