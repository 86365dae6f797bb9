// The two windows: showing them, the notebook's close button (hide, never close), and the
// notebook's size, position and maximized state across restarts.
//
// Window-state file: ".window-state.json" in the configuration directory (".window-state.e2e.json"
// in test mode), a JSON object with one member per window label, each
// {"x", "y", "width", "height", "maximized"}. The capture window is never saved or restored. The
// file is written whole to a temporary name and renamed, so a crash never leaves half a file.
//
// Saving is debounced: the notebook's move and resize events each send one signal; the saver thread
// waits until the signals have been quiet for the interval (600 ms) and then posts one save to the
// main thread, where every save happens. Closing the notebook saves at once.
//
// Threads: show_window, on_notebook_window_event and the saves run on the main thread; the saver
// thread only waits on its signals and posts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/shell.h"

namespace qv::app {

struct App;

inline constexpr std::chrono::milliseconds kWindowStateQuiet{600};

// ".window-state.json", or ".window-state.e2e.json" in test mode.
std::string window_state_file_name(bool test_mode);
// The file in the configuration directory for the current mode; none when the directory cannot be
// resolved.
std::optional<std::filesystem::path> window_state_file();

// The member "maximized" of the member "notebook" when it is a boolean; false when the file is
// missing, unreadable, not JSON, or the member is absent or of another type.
bool saved_notebook_maximized(const std::filesystem::path& file);

// Restores the saved size and position of every window but "capture" (before their first show).
void restore_window_geometry(platform::Shell& shell, const std::filesystem::path& file);
// Saves the geometry of every window but "capture"; members of other labels are kept. Failures are
// ignored (the next save tries again).
void save_window_geometry(platform::Shell& shell, const std::filesystem::path& file);

// Shows, un-minimizes and focuses the window. The first call for "notebook" in the process also
// restores its maximized state: it fills the work area of its monitor, then maximizes.
// A label without a window is a panic "window '{}' must exist".
void show_window(App& app, const std::string& label);

// The notebook window's handler: moves and resizes feed the saver; the close button saves and hides.
void on_notebook_window_event(App& app, platform::WindowEvent event);

// The saver: a plain thread that ends when the saver is destroyed.
class WindowStateSaver {
 public:
  // save runs on the main thread (posted through the shell), once per quiet period.
  WindowStateSaver(platform::Shell& shell, std::function<void()> save,
                   std::chrono::milliseconds quiet = kWindowStateQuiet);
  ~WindowStateSaver();
  WindowStateSaver(const WindowStateSaver&) = delete;
  WindowStateSaver& operator=(const WindowStateSaver&) = delete;

  // One change signal; never blocks. Any thread.
  void signal();

 private:
  void loop();

  platform::Shell& shell_;
  std::function<void()> save_;
  const std::chrono::milliseconds quiet_;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t signals_ = 0;  // guarded by mutex_
  bool closed_ = false;   // guarded by mutex_
  std::thread thread_;
};

}  // namespace qv::app
