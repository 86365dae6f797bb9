// Fuzzes `.window-state.json` through the functions that read it: restoring the windows' geometry
// (only the notebook's, and only a positive size), the saved maximized flag, and a save, which must
// write the notebook's geometry and keep every other member of a file the program reads (the strict
// reader's: no byte-order mark, nesting bounded) as it was, in a file that restores the same
// geometry again.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/windows.h"
#include "base/error.h"
#include "base/util/json_strict.h"
#include "fuzz_support.h"
#include "platform/fake_shell.h"

namespace {

using nlohmann::json;
using qv::fuzz::check;
using qv::platform::FakeShell;

const qv::fuzz::InputFile& input_file() {
  static const qv::fuzz::InputFile file(".window-state.json");
  return file;
}

class NoHandler : public qv::platform::ShellHandler {
 public:
  void on_page_call(qv::platform::PageCall, qv::platform::PageReplyRef) override {}
  void on_window_event(const std::string&, qv::platform::WindowEvent) override {}
  void on_page_loaded(const std::string&) override {}
};

const std::vector<qv::platform::WindowSpec>& windows() {
  static const std::vector<qv::platform::WindowSpec> specs = {{"capture", "index.html", "c", 560, 140},
                                                              {"notebook", "notebook.html", "n", 1200, 800}};
  return specs;
}

// The file's members as the program reads them; a text it refuses counts as no members.
json as_the_program_reads(const uint8_t* data, size_t size) {
  try {
    return qv::json::parse_with_events({reinterpret_cast<const char*>(data), size},
                                       [](int, json::parse_event_t, json&) { return true; });
  } catch (const qv::Error&) {
    return json::value_t::discarded;
  }
}

json read_back(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return json::parse(in, nullptr, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& path = input_file().write({data, size});
  const json before = as_the_program_reads(data, size);

  NoHandler handler;
  FakeShell shell;
  shell.create_windows(windows(), handler);
  const qv::platform::WindowGeometry capture = *shell.geometry("capture");
  qv::app::restore_window_geometry(shell, path);
  check(shell.geometry("capture")->rect == capture.rect);
  const qv::platform::WindowGeometry notebook = *shell.geometry("notebook");
  check(notebook.rect.width > 0 && notebook.rect.height > 0);
  qv::app::saved_notebook_maximized(path);

  qv::app::save_window_geometry(shell, path);
  const json after = read_back(path);
  check(after.is_object());
  const json expected = {{"x", notebook.rect.x},
                         {"y", notebook.rect.y},
                         {"width", notebook.rect.width},
                         {"height", notebook.rect.height},
                         {"maximized", notebook.maximized}};
  check(after.at("notebook") == expected);
  const size_t kept = before.is_object() ? before.size() - before.count("notebook") : 0;
  check(after.size() == kept + 1);
  if (before.is_object()) {
    for (const auto& [label, value] : before.items()) check(label == "notebook" || after.at(label) == value);
  }

  FakeShell fresh;
  fresh.create_windows(windows(), handler);
  qv::app::restore_window_geometry(fresh, path);
  check(fresh.geometry("notebook")->rect == notebook.rect);
  check(qv::app::saved_notebook_maximized(path) == notebook.maximized);
  return 0;
}
