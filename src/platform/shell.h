// The desktop shell: two labelled windows, each a web view of the embedded pages, the bridge that
// carries page calls in and events out, and the few system facilities the program asks of the
// desktop (message boxes, the opener). One implementation on GTK 3 + WebKitGTK (gtk_shell.h) and
// one recording fake for tests (fake_shell.h).
//
// Threads: every method runs on the main thread (the thread that runs the shell's loop) except
// post(), on_main_thread() and PageReply's answers, which any thread may call. Handlers are called
// on the main thread; a handler must not wait there for a space lock or a command body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

// One window of the window table.
struct WindowSpec {
  std::string label;  // "capture", "notebook"
  std::string page;   // asset path without the leading "/", e.g. "index.html"
  std::string title;
  int width = 0;  // initial inner size, logical pixels
  int height = 0;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool decorated = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool file_drop = true;  // native file drop handling
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// What the window-state file keeps of one window.
struct WindowGeometry {
  Rect rect;  // outer position, inner size
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

// A picture on the clipboard: width × height pixels, rows top to bottom with no padding, four bytes
// a pixel (red, green, blue, alpha; alpha not premultiplied).
struct ClipboardImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const ClipboardImage&) const = default;
};

enum class WindowEvent { Resized, Moved, CloseRequested };

// A call of the page: the window it came from, the operation's name and its arguments as JSON text.
struct PageCall {
  std::string label;
  std::string name;
  std::string args_json;
};

// The answer of a call whose page has gone (PageReply::page_gone).
inline constexpr const char* kPageGoneText = "页面已离开,调用作废";

// The answer channel of one page call. Exactly one of resolve/reject takes effect; later ones are
// ignored. Callable from any thread: the implementation carries the answer to the main thread.
class PageReply {
 public:
  virtual ~PageReply() = default;
  virtual void resolve(std::string value_json) = 0;  // the result, a JSON text
  virtual void reject(std::string text) = 0;         // the refusal text, shown by the page unchanged
  // Whether the page that made the call has gone (reloaded or navigated away) since: its answer
  // reaches no one. Callable from any thread.
  virtual bool page_gone() const { return false; }
  // Whether the reply sends its value in the ASCII form of ascii_json: a writer of a long value may
  // then write that form itself, which the reply passes on as it is.
  virtual bool sends_ascii() const { return false; }
};
using PageReplyRef = std::shared_ptr<PageReply>;

// What the shell tells the application. All on the main thread.
class ShellHandler {
 public:
  virtual ~ShellHandler() = default;
  // A call from a page that the shell accepted (a known view showing an embedded page).
  virtual void on_page_call(PageCall call, PageReplyRef reply) = 0;
  virtual void on_window_event(const std::string& label, WindowEvent event) = 0;
  // The window's page finished loading (every load, not only the first).
  virtual void on_page_loaded(const std::string& label) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates every window of the table, hidden, each loading its page. Called once.
  virtual void create_windows(const std::vector<WindowSpec>& windows, ShellHandler& handler) = 0;
  virtual bool has_window(const std::string& label) const = 0;

  // Window operations; a label without a window does nothing (callers check has_window first).
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  virtual bool is_visible(const std::string& label) const = 0;
  virtual bool is_minimized(const std::string& label) const = 0;
  virtual void unminimize(const std::string& label) = 0;
  virtual void minimize(const std::string& label) = 0;
  virtual void maximize(const std::string& label) = 0;
  virtual void toggle_maximize(const std::string& label) = 0;
  virtual bool is_maximized(const std::string& label) const = 0;
  virtual void set_decorated(const std::string& label, bool decorated) = 0;
  virtual void set_size(const std::string& label, int width, int height) = 0;
  virtual void set_position(const std::string& label, int x, int y) = 0;
  virtual void center(const std::string& label) = 0;
  virtual void start_dragging(const std::string& label) = 0;
  virtual std::optional<WindowGeometry> geometry(const std::string& label) const = 0;
  // The work area of the monitor that holds the window; none when there is no monitor.
  virtual std::optional<Rect> monitor_work_area(const std::string& label) const = 0;
  // The page zoom of the window's view: its page is laid out and drawn at `factor` times its size
  // (1 is the page's own). REQUIRES: factor > 0.
  virtual void set_zoom(const std::string& label, double factor) = 0;

  // Delivers an event to the window's page: the payload reaches the script only as a JSON text.
  virtual void emit(const std::string& label, const std::string& event, const std::string& payload_json) = 0;

  // Hands a URI to the system's default handler. REQUIRES: the caller has checked the scheme.
  virtual bool open_uri(const std::string& uri) = 0;

  // The system clipboard (the CLIPBOARD selection). A read asks the clipboard's owner and returns at
  // once; done runs later on the main thread with the owner's text (UTF-8) or picture, or with none
  // when the clipboard is empty, holds no such content, or its owner gave none. A slow owner never
  // holds up the loop.
  virtual void read_clipboard_text(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void read_clipboard_image(std::function<void(std::optional<ClipboardImage>)> done) = 0;
  // The owner's picture as the PNG file it offers ("image/png"), its bytes as they came, undecoded;
  // none when it offers no PNG.
  virtual void read_clipboard_png(std::function<void(std::optional<std::string>)> done) = 0;
  // Takes the clipboard with the picture, offered to other programs in the image formats the desktop
  // encodes (PNG among them). REQUIRES: width, height > 0 and rgba.size() == width * height * 4.
  virtual void write_clipboard_image(const ClipboardImage& image) = 0;

  // A modal error message box with one OK button; returns when it is dismissed.
  virtual void error_dialog(const std::string& title, const std::string& body) = 0;

  // Whether the desktop composites transparent windows (a compositing window manager runs); a
  // window without one shows black where its page is transparent. Any thread.
  virtual bool composited() const = 0;

  // Runs fn on the main thread, later (never inline). Any thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Runs the main loop until quit(); returns quit's code.
  virtual int run() = 0;
  virtual void quit(int code) = 0;
};

}  // namespace qv::platform
