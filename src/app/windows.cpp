/*
 * Shows the two windows and carries the notebook's geometry from one run to the next through a
 * JSON file. Move and resize events signal the WindowStateSaver, whose thread waits for a quiet
 * spell and then posts the save callback to the shell; a close request saves directly and hides
 * the window. Reading is lenient: a file that cannot be used counts as no saved state.
 */
#include "app/windows.h"
#include "app/window_labels.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app/app_paths.h"
#include "base/error.h"
#include "base/util/json_strict.h"

namespace qv::app {

namespace {

using nlohmann::json;


std::optional<json> read_state(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Members of other labels are written back on every save, indented: a file nested without bound
  // would make that text grow with the square of its depth, so it is read as unreadable instead.
  json state;
  try {
    state = qv::json::parse_with_events(text.str(), [](int, json::parse_event_t, json&) { return true; });
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!state.is_object()) return std::nullopt;
  return state;
}

// A fraction such as 10.5 or a text such as "10" counts as absent.
std::optional<int> int_member(const json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<int>();
}

}  // namespace

std::string window_state_file_name(bool test) { return test ? ".window-state.e2e.json" : ".window-state.json"; }

std::optional<std::filesystem::path> window_state_file() {
  auto dir = app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / window_state_file_name(test_mode());
}

bool saved_notebook_maximized(const std::filesystem::path& file) {
  auto state = read_state(file);
  if (!state) return false;
  auto notebook = state->find(kNotebook);
  if (notebook == state->end() || !notebook->is_object()) return false;
  auto maximized = notebook->find("maximized");
  return maximized != notebook->end() && maximized->is_boolean() && maximized->get<bool>();
}

void restore_window_geometry(platform::Shell& shell, const std::filesystem::path& file) {
  auto state = read_state(file);
  if (!state) return;
  for (auto& [label, saved] : state->items()) {
    if (label == kCapture || !saved.is_object() || !shell.has_window(label)) continue;
    auto x = int_member(saved, "x"), y = int_member(saved, "y");
    auto width = int_member(saved, "width"), height = int_member(saved, "height");
    // Size and position are restored independently, each only as a full pair. With x -5, y 0,
    // width 0 and height 600 the window moves but keeps its size.
    if (width && height && *width > 0 && *height > 0) shell.set_size(label, *width, *height);
    if (x && y) shell.set_position(label, *x, *y);
  }
}

void save_window_geometry(platform::Shell& shell, const std::filesystem::path& file) {
  // Starting from the file's contents keeps the members of other labels; an unusable file is
  // replaced by a fresh object.
  json state = read_state(file).value_or(json::object());
  auto geometry = shell.geometry(std::string(kNotebook));
  if (!geometry) return;
  state[kNotebook] = {{"x", geometry->rect.x},
                      {"y", geometry->rect.y},
                      {"width", geometry->rect.width},
                      {"height", geometry->rect.height},
                      {"maximized", geometry->maximized}};
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  std::filesystem::path temp = file;
  temp += ".tmp";
  {
    // The inner scope closes the stream, which flushes it, before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << state.dump(2);
    if (!out) return;
  }
  std::filesystem::rename(temp, file, error);
}

void show_window(App& app, const std::string& label) {
  platform::Shell& shell = app.shell;
  if (!shell.has_window(label)) panic(fmt::format("window '{}' must exist", label));
  bool maximize = false;
  // The label is tested first, so showing the capture window does not use up the notebook's one
  // restore. The flag is set even when no maximized state was saved.
  if (label == kNotebook && !app.notebook_shown_once.exchange(true)) {
    auto file = window_state_file();
    if (file && saved_notebook_maximized(*file)) {
      if (auto area = shell.monitor_work_area(label)) {
        shell.set_position(label, area->x, area->y);
        shell.set_size(label, area->width, area->height);
      }
      maximize = true;
    }
  }
  if (shell.is_minimized(label)) shell.unminimize(label);
  shell.show(label);
  if (maximize) shell.maximize(label);
  shell.focus(label);
}

void on_notebook_window_event(App& app, platform::WindowEvent event) {
  switch (event) {
    case platform::WindowEvent::Resized:
    case platform::WindowEvent::Moved:
      if (app.window_saver) app.window_saver->signal();
      return;
    case platform::WindowEvent::CloseRequested:
      if (auto file = window_state_file()) save_window_geometry(app.shell, *file);
      app.shell.hide(std::string(kNotebook));
      return;
  }
}

// thread_ is the last member declared, so the mutex, the condition variable and the counters exist
// before loop starts using them.
WindowStateSaver::WindowStateSaver(platform::Shell& shell, std::function<void()> save, std::chrono::milliseconds quiet)
    : shell_(shell), save_(std::move(save)), quiet_(quiet), thread_([this] { loop(); }) {}

WindowStateSaver::~WindowStateSaver() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the loop cannot miss it between testing its condition and going to
    // sleep.
    closed_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void WindowStateSaver::signal() {
  {
    std::lock_guard lock(mutex_);
    // A counter rather than a flag: the loop compares it with the value it last saw, so a signal
    // that arrives while a save is being posted still starts a new burst.
    ++signals_;
  }
  cv_.notify_all();
}

// Turns a burst of signals into one save. With a quiet interval of 600 ms, signals at 0, 200 and
// 500 ms lead to one post at about 1100 ms.
void WindowStateSaver::loop() {
  std::unique_lock lock(mutex_);
  uint64_t seen = signals_;
  for (;;) {
    // A burst starts with the first signal after the last save.
    cv_.wait(lock, [&] { return closed_ || signals_ != seen; });
    if (closed_) return;
    seen = signals_;
    // Each further signal within the interval restarts it.
    while (cv_.wait_for(lock, quiet_, [&] { return closed_ || signals_ != seen; })) {
      // Closing during the quiet interval cuts the wait short, but the pending save is still
      // posted before the loop returns.
      if (closed_) break;
      seen = signals_;
    }
    // Released so that signal() is not held up while the shell takes the task.
    lock.unlock();
    shell_.post(save_);
    lock.lock();
    if (closed_) return;
  }
}

}  // namespace qv::app
