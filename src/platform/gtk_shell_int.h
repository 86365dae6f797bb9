// Internal to the GTK shell (gtk_shell.h): the shell object and its windows. Its jobs live in one
// file each: the shell and its web context (gtk_shell.cpp), the windows and their views
// (gtk_windows.cpp); the "qv" scheme with its assets and long answers (gtk_scheme.cpp,
// gtk_scheme_int.h) and the page calls with their replies (gtk_replies.cpp, gtk_replies_int.h)
// keep their own state, and the shell holds one of each.
//
// Threads: every member runs on the main thread, except post(), on_main_thread(), composited() and
// a reply's answers, as shell.h says.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk_clipboard_int.h"
#include "platform/gtk_replies_int.h"
#include "platform/gtk_scheme_int.h"
#include "platform/gtk_shell.h"

namespace qv::platform {

class GtkShell;

// One window of the table: its GTK window and the web view it holds.
struct GtkShellWindow {
  GtkShell* shell = nullptr;
  GtkPageCalls* calls = nullptr;  // where the view's page calls go
  // Page loads committed in the view: a reply compares it with the count its call came under. Shared
  // with the replies, which may outlive the window.
  std::shared_ptr<std::atomic<uint64_t>> page_loads = std::make_shared<std::atomic<uint64_t>>(0);
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool resizable = true;
  bool iconified = false;
  bool maximized = false;
  bool handed_to_automation = false;
  Rect last;  // last configure-event geometry, to tell moves from resizes
};

class GtkShell : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  // ---- windows (gtk_windows.cpp) ----
  void create_windows(const std::vector<WindowSpec>& windows, ShellHandler& handler) override;
  bool has_window(const std::string& label) const override { return find(label) != nullptr; }
  void show(const std::string& label) override {
    if (GtkShellWindow* w = find(label)) gtk_widget_show(GTK_WIDGET(w->window));
  }
  void hide(const std::string& label) override {
    if (GtkShellWindow* w = find(label)) gtk_widget_hide(GTK_WIDGET(w->window));
  }
  void focus(const std::string& label) override {
    if (GtkShellWindow* w = find(label)) gtk_window_present(w->window);
  }
  bool is_visible(const std::string& label) const override {
    GtkShellWindow* w = find(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
  }
  bool is_minimized(const std::string& label) const override {
    GtkShellWindow* w = find(label);
    return w && w->iconified;
  }
  void unminimize(const std::string& label) override {
    if (GtkShellWindow* w = find(label)) gtk_window_deiconify(w->window);
  }
  void minimize(const std::string& label) override {
    if (GtkShellWindow* w = find(label)) gtk_window_iconify(w->window);
  }
  void maximize(const std::string& label) override {
    if (GtkShellWindow* w = find(label)) gtk_window_maximize(w->window);
  }
  void toggle_maximize(const std::string& label) override;
  bool is_maximized(const std::string& label) const override {
    GtkShellWindow* w = find(label);
    return w && (w->maximized || gtk_window_is_maximized(w->window));
  }
  void set_decorated(const std::string& label, bool decorated) override {
    if (GtkShellWindow* w = find(label)) gtk_window_set_decorated(w->window, decorated);
  }
  void set_size(const std::string& label, int width, int height) override;
  void set_position(const std::string& label, int x, int y) override {
    if (GtkShellWindow* w = find(label)) gtk_window_move(w->window, x, y);
  }
  void center(const std::string& label) override;
  void start_dragging(const std::string& label) override;
  std::optional<WindowGeometry> geometry(const std::string& label) const override;
  std::optional<Rect> monitor_work_area(const std::string& label) const override;
  void set_zoom(const std::string& label, double factor) override;
  void emit(const std::string& label, const std::string& event, const std::string& payload_json) override;

  // ---- the desktop (gtk_shell.cpp) ----
  bool open_uri(const std::string& uri) override;
  void error_dialog(const std::string& title, const std::string& body) override;
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
    gtk_clipboard::read_text(std::move(done));
  }
  void read_clipboard_image(std::function<void(std::optional<ClipboardImage>)> done) override {
    gtk_clipboard::read_image(std::move(done));
  }
  void read_clipboard_png(std::function<void(std::optional<std::string>)> done) override {
    gtk_clipboard::read_png(std::move(done));
  }
  void write_clipboard_image(const ClipboardImage& image) override { gtk_clipboard::write_image(image); }
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool composited() const override { return composited_.load(); }
  int run() override {
    gtk_main();
    return exit_code_;
  }
  void quit(int code) override {
    exit_code_ = code;
    gtk_main_quit();
  }

 private:
  GtkShellWindow* find(const std::string& label) const {
    for (const auto& w : windows_) {
      if (w->label == label) return w.get();
    }
    return nullptr;
  }
  void build_window(const WindowSpec& spec);

  // ---- signal handlers ----
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer window);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer window);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer window);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer window);
  static void on_view_close(WebKitWebView*, gpointer window);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

  GtkShellOptions options_;
  std::thread::id main_thread_;
  bool gpu_;                            // read once: what the web views draw with follows from it
  std::atomic<bool> composited_{true};  // the default screen's, kept current by "composited-changed"
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::vector<std::unique_ptr<GtkShellWindow>> windows_;
  ShellHandler* handler_ = nullptr;
  int exit_code_ = 0;
  GtkScheme scheme_{options_};
  GtkPageCalls calls_{*this, scheme_};
};

}  // namespace qv::platform
