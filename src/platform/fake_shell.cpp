/*
 * Keeps windows, clipboard, dialogs and a task queue in memory behind one mutex, and writes a log
 * line for most operations. Callbacks never run inside the call that requests them: clipboard
 * reads and posted functions are queued, and run() or drain() takes them out and calls them with
 * the mutex released, so they may call back into the shell. run() goes on until quit() has stored
 * a code, while drain() stops at an empty queue and pays no attention to that code.
 */
#include "platform/fake_shell.h"

#include <fmt/format.h>

namespace qv::platform {

FakeShell::FakeShell() : main_thread_(std::this_thread::get_id()) {}

// Takes no lock itself: callers already hold mutex_, which is not recursive, so locking here would
// deadlock.
void FakeShell::record(std::string line) { log_.push_back(std::move(line)); }

void FakeShell::create_windows(const std::vector<WindowSpec>& windows, ShellHandler& handler) {
  std::lock_guard lock(mutex_);
  // Only the address is kept, so the handler must outlive its use through handler().
  handler_ = &handler;
  for (const WindowSpec& spec : windows) {
    Window w{spec};
    w.decorated = spec.decorated;
    w.geometry.rect = Rect{0, 0, spec.width, spec.height};
    // A label used twice keeps the later window, though both creations are logged.
    windows_[spec.label] = w;
    record("create " + spec.label);
  }
}

bool FakeShell::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

// Defines one operation on a labelled window: it changes the record under the lock, then logs the
// method's own name and the label, such as "show capture". An unknown label changes nothing and
// logs nothing, unlike set_decorated, set_size and set_position below, which log in either case.
#define QV_FAKE_OP(name, body)                           \
  void FakeShell::name(const std::string& label) {       \
    std::lock_guard lock(mutex_);                        \
    auto found = windows_.find(label);                   \
    if (found == windows_.end()) return;                 \
    Window& w = found->second;                           \
    (void)w;                                             \
    body;                                                \
    record(std::string(#name " ") + label);              \
  }

QV_FAKE_OP(show, w.visible = true)
QV_FAKE_OP(hide, w.visible = false)
QV_FAKE_OP(focus, {})
QV_FAKE_OP(unminimize, w.minimized = false)
QV_FAKE_OP(minimize, w.minimized = true)
QV_FAKE_OP(maximize, w.maximized = true; w.geometry.maximized = true)
QV_FAKE_OP(toggle_maximize, w.maximized = !w.maximized; w.geometry.maximized = w.maximized)
QV_FAKE_OP(center, {})
QV_FAKE_OP(start_dragging, {})
#undef QV_FAKE_OP

bool FakeShell::is_visible(const std::string& label) const { return window(label).visible; }
// These queries hold no lock of their own because window() takes it. An unknown label reads as a
// default Window, so the answer is false.
bool FakeShell::is_minimized(const std::string& label) const { return window(label).minimized; }
bool FakeShell::is_maximized(const std::string& label) const { return window(label).maximized; }

void FakeShell::set_decorated(const std::string& label, bool decorated) {
  std::lock_guard lock(mutex_);
  if (auto found = windows_.find(label); found != windows_.end()) found->second.decorated = decorated;
  record(fmt::format("set_decorated {} {}", label, decorated));
}

void FakeShell::set_size(const std::string& label, int width, int height) {
  std::lock_guard lock(mutex_);
  if (auto found = windows_.find(label); found != windows_.end()) {
    found->second.geometry.rect.width = width;
    found->second.geometry.rect.height = height;
  }
  record(fmt::format("set_size {} {}x{}", label, width, height));
}

void FakeShell::set_position(const std::string& label, int x, int y) {
  std::lock_guard lock(mutex_);
  if (auto found = windows_.find(label); found != windows_.end()) {
    found->second.geometry.rect.x = x;
    found->second.geometry.rect.y = y;
  }
  record(fmt::format("set_position {} {},{}", label, x, y));
}

std::optional<WindowGeometry> FakeShell::geometry(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second.geometry;
}

// The label is ignored: one work area stands for the monitor of every window.
std::optional<Rect> FakeShell::monitor_work_area(const std::string&) const {
  std::lock_guard lock(mutex_);
  return work_area_;
}

void FakeShell::set_zoom(const std::string& label, double factor) {
  std::lock_guard lock(mutex_);
  record(fmt::format("zoom {} {}", label, factor));
}

void FakeShell::emit(const std::string& label, const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  record(fmt::format("emit {} {} {}", label, event, payload_json));
}

bool FakeShell::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  record("open " + uri);
  return true;
}

void FakeShell::error_dialog(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  // Notes whether the caller was on the constructing thread, so a test can check where a dialog
  // was raised from.
  dialogs_.push_back(Dialog{title, body, std::this_thread::get_id() == main_thread_});
  record("dialog " + title);
}

void FakeShell::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  std::lock_guard lock(mutex_);
  // The text is copied when the read is requested, so a later clipboard change does not alter an
  // answer already queued. The task is pushed directly because post() would lock mutex_ a second
  // time.
  posted_.push_back([done = std::move(done), text = clipboard_text_] { done(text); });
  posted_cv_.notify_all();
}

void FakeShell::read_clipboard_image(std::function<void(std::optional<ClipboardImage>)> done) {
  std::lock_guard lock(mutex_);
  posted_.push_back([done = std::move(done), image = clipboard_image_] { done(image); });
  posted_cv_.notify_all();
}

void FakeShell::read_clipboard_png(std::function<void(std::optional<std::string>)> done) {
  std::lock_guard lock(mutex_);
  posted_.push_back([done = std::move(done), png = clipboard_png_] { done(png); });
  posted_cv_.notify_all();
}

// The program becomes the clipboard's only owner: the text it held goes with the old owner.
void FakeShell::write_clipboard_image(const ClipboardImage& image) {
  std::lock_guard lock(mutex_);
  clipboard_text_.reset();
  // The PNG offer is dropped too, so a later read_clipboard_png answers with nothing until a test
  // sets one again.
  clipboard_png_.reset();
  clipboard_image_ = image;
  record(fmt::format("write_clipboard_image {}x{}", image.width, image.height));
}

// Replaces both text and picture, so an empty argument clears that part; the PNG offer stays as it
// was.
void FakeShell::set_clipboard(std::optional<std::string> text, std::optional<ClipboardImage> image) {
  std::lock_guard lock(mutex_);
  clipboard_text_ = std::move(text);
  clipboard_image_ = std::move(image);
}

void FakeShell::set_clipboard_png(std::optional<std::string> png) {
  std::lock_guard lock(mutex_);
  clipboard_png_ = std::move(png);
}

std::optional<ClipboardImage> FakeShell::clipboard_image() const {
  std::lock_guard lock(mutex_);
  return clipboard_image_;
}

void FakeShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  posted_cv_.notify_all();
}

bool FakeShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

int FakeShell::run() {
  std::unique_lock lock(mutex_);
  while (!quit_code_) {
    // The predicate is checked before sleeping, so a task or quit code that arrived earlier is not
    // missed.
    posted_cv_.wait(lock, [&] { return quit_code_ || !posted_.empty(); });
    // The quit code is not looked at in this inner loop: if the first of three queued tasks calls
    // quit(), the other two still run before run() returns. A code set before run() starts makes
    // it return at once, leaving the queue untouched.
    while (!posted_.empty()) {
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  return *quit_code_;
}

void FakeShell::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // A later call overwrites the code, and nothing clears it, so a further run() returns
    // immediately.
    quit_code_ = code;
    record(fmt::format("quit {}", code));
  }
  posted_cv_.notify_all();
}

std::vector<std::string> FakeShell::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeShell::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<FakeShell::Dialog> FakeShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

// The lock is taken afresh for each task, so a task may post more: one task that posts another
// gives a result of 2. A task that always posts again would keep this from returning.
int FakeShell::drain() {
  int ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    ++ran;
  }
}

int FakeShell::drain_within(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    // Returns at once if a task is already queued. The lock ends with this block because drain()
    // takes it again; after a timeout with nothing posted the result is 0.
    posted_cv_.wait_for(lock, timeout, [&] { return !posted_.empty(); });
  }
  return drain();
}

// Returns a copy, so a test's view of a window does not follow later operations.
FakeShell::Window FakeShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? Window{} : found->second;
}

void FakeShell::set_work_area(std::optional<Rect> area) {
  std::lock_guard lock(mutex_);
  work_area_ = area;
}

// Sets the state without a log line, unlike minimize() and unminimize(), so a test can arrange it
// and leave the log unchanged.
void FakeShell::set_minimized(const std::string& label, bool minimized) {
  std::lock_guard lock(mutex_);
  if (auto found = windows_.find(label); found != windows_.end()) found->second.minimized = minimized;
}

}  // namespace qv::platform
