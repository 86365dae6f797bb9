// A recording stand-in for the desktop shell, for unit tests: windows are records, every operation
// is logged as one line ("show capture", "emit notebook lang-changed {...}"), posted tasks wait in a
// queue until the test drains it, and dialogs are recorded instead of shown. The clipboard is a
// text and a picture the test sets; a read answers through the queue, as a real owner answers later.
//
// Thread-safe: the log, the queue and the dialog list are guarded by one mutex. The thread that
// constructs the fake counts as the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell.h"

namespace qv::platform {

class FakeShell : public Shell {
 public:
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool decorated = true;
    WindowGeometry geometry;
  };
  struct Dialog {
    std::string title;
    std::string body;
    bool on_main_thread;
  };

  FakeShell();

  void create_windows(const std::vector<WindowSpec>& windows, ShellHandler& handler) override;
  bool has_window(const std::string& label) const override;
  void show(const std::string& label) override;
  void hide(const std::string& label) override;
  void focus(const std::string& label) override;
  bool is_visible(const std::string& label) const override;
  bool is_minimized(const std::string& label) const override;
  void unminimize(const std::string& label) override;
  void minimize(const std::string& label) override;
  void maximize(const std::string& label) override;
  void toggle_maximize(const std::string& label) override;
  bool is_maximized(const std::string& label) const override;
  void set_decorated(const std::string& label, bool decorated) override;
  void set_size(const std::string& label, int width, int height) override;
  void set_position(const std::string& label, int x, int y) override;
  void center(const std::string& label) override;
  void start_dragging(const std::string& label) override;
  std::optional<WindowGeometry> geometry(const std::string& label) const override;
  std::optional<Rect> monitor_work_area(const std::string& label) const override;
  void set_zoom(const std::string& label, double factor) override;  // logged "zoom notebook 1.3"
  void emit(const std::string& label, const std::string& event, const std::string& payload_json) override;
  bool open_uri(const std::string& uri) override;
  void error_dialog(const std::string& title, const std::string& body) override;
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override;
  void read_clipboard_image(std::function<void(std::optional<ClipboardImage>)> done) override;
  void read_clipboard_png(std::function<void(std::optional<std::string>)> done) override;
  void write_clipboard_image(const ClipboardImage& image) override;  // logged "write_clipboard_image WxH"
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  bool composited() const override { return composited_.load(); }
  int run() override;
  void quit(int code) override;

  // ---- for tests ----
  std::vector<std::string> log() const;
  void clear_log();
  std::vector<Dialog> dialogs() const;
  // Runs the posted tasks (and those they post) until the queue is empty; returns how many ran.
  int drain();
  // Waits up to `timeout` for a posted task, then drains; returns how many ran.
  int drain_within(std::chrono::milliseconds timeout);
  Window window(const std::string& label) const;
  void set_work_area(std::optional<Rect> area);
  void set_minimized(const std::string& label, bool minimized);
  void set_composited(bool composited) { composited_ = composited; }
  void set_clipboard(std::optional<std::string> text, std::optional<ClipboardImage> image);
  std::optional<ClipboardImage> clipboard_image() const;
  // What an owner offers as "image/png", beside (and independent of) the picture above.
  void set_clipboard_png(std::optional<std::string> png);
  ShellHandler* handler() const { return handler_; }

 private:
  void record(std::string line);

  mutable std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::map<std::string, Window> windows_;    // guarded by mutex_
  std::vector<std::string> log_;             // guarded by mutex_
  std::vector<Dialog> dialogs_;              // guarded by mutex_
  std::deque<std::function<void()>> posted_; // guarded by mutex_
  std::optional<Rect> work_area_ = Rect{0, 0, 1920, 1040};  // guarded by mutex_
  std::optional<std::string> clipboard_text_;                // guarded by mutex_
  std::optional<ClipboardImage> clipboard_image_;            // guarded by mutex_
  std::optional<std::string> clipboard_png_;                 // guarded by mutex_
  std::optional<int> quit_code_;
  ShellHandler* handler_ = nullptr;
  std::thread::id main_thread_;
  std::atomic<bool> composited_{true};
};

}  // namespace qv::platform
