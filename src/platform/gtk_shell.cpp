#include "platform/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "platform/answer_stream.h"
#include "platform/ascii_json.h"
#include "platform/assets.h"
#include "platform/gtk_clipboard_int.h"
#include "platform/long_answers.h"
#include "platform/page_policy.h"

namespace qv::platform {

namespace {

// Marks a page painted on the CPU (no GPU), whose style then avoids what is costly to paint there.
constexpr const char* kCpuPaintScript = R"JS((function () {
  var mark = function () { document.documentElement.classList.add('cpu-paint'); };
  if (document.documentElement) { mark(); return; }
  new MutationObserver(function (_, seen) {
    if (document.documentElement) { seen.disconnect(); mark(); }
  }).observe(document, { childList: true });
})();)JS";

// The opener's link rule as a page script (part of every page, not subject to the page policy): a
// primary click not handled by the page, without Meta or Alt, on the nearest link that opens in a
// new window or is clicked with Ctrl or Shift, whose address is http, https, mailto or tel, goes to
// the system's handler; the native side checks the address again.
constexpr const char* kLinkScript = R"JS((function () {
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n && n.tagName && n.tagName.toLowerCase() === 'a') { a = n; break; }
    }
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var u;
    try { u = new URL(a.href); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(u.protocol) < 0) return;
    e.preventDefault();
    window.webkit.messageHandlers.qv.postMessage({cmd: 'plugin:opener|open_url', args: {url: u.href}});
  });
})();)JS";

constexpr const char* kRefusedOrigin = "调用被拒绝:只有内置页面可以调用本机功能";

// The envelope around a value, built in the value's own buffer: a list of megabytes is not copied
// once more for the few bytes around it (the answer writers leave room for them).
std::string envelope_ok(std::string value_json) {
  value_json.insert(0, "{\"ok\":true,\"value\":");
  value_json.push_back('}');
  return value_json;
}
std::string envelope_error(const std::string& text) {
  return nlohmann::json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether the machine has a GPU the web views can draw with: a DRM render node. Without one, GL is
// a software rasteriser, and painting the pages through it costs far more than WebKit's CPU
// painter (a frame of the notebook after one new card: about 100 ms against 20 ms, measured under
// Xvfb on a machine without a GPU), so the web processes paint on the CPU there, and without
// accelerated compositing. (WebDriver's screenshot of a view without it waits for the page's next
// frame: the e2e helper keeps one coming while it shoots.)
bool has_gpu_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

class GtkShell;

// One answer of one page call. The GTK objects are touched only on the main thread.
class GtkReply : public PageReply {
 public:
  GtkReply(GtkShell* shell, const void* view, WebKitScriptMessageReply* reply, JSCContext* context,
           std::shared_ptr<const std::atomic<uint64_t>> page_loads)
      : shell_(shell),
        view_(view),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        page_loads_(std::move(page_loads)),
        page_(page_loads_->load()) {}
  ~GtkReply() override { answer(envelope_error("调用未得到回答")); }
  void resolve(std::string value_json) override {
    // A long answer for a page that has gone is not turned into a script value for no one.
    answer(page_gone() ? envelope_error(kPageGoneText) : envelope_ok(std::move(value_json)));
  }
  void reject(std::string text) override { answer(envelope_error(text)); }
  bool page_gone() const override { return page_loads_->load() != page_; }
  bool sends_ascii() const override { return true; }

 private:
  void answer(std::string text);
  GtkShell* shell_;
  const void* view_;  // the web view whose page called: a long answer is kept for it alone
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<const std::atomic<uint64_t>> page_loads_;  // the window's count of page loads
  uint64_t page_;                                            // that count when the call came
  std::atomic<bool> done_{false};
};

struct Window {
  GtkShell* shell = nullptr;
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

  void create_windows(const std::vector<WindowSpec>& windows, ShellHandler& handler) override;
  bool has_window(const std::string& label) const override { return find(label) != nullptr; }
  void show(const std::string& label) override {
    if (Window* w = find(label)) gtk_widget_show(GTK_WIDGET(w->window));
  }
  void hide(const std::string& label) override {
    if (Window* w = find(label)) gtk_widget_hide(GTK_WIDGET(w->window));
  }
  void focus(const std::string& label) override {
    if (Window* w = find(label)) gtk_window_present(w->window);
  }
  bool is_visible(const std::string& label) const override {
    Window* w = find(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
  }
  bool is_minimized(const std::string& label) const override {
    Window* w = find(label);
    return w && w->iconified;
  }
  void unminimize(const std::string& label) override {
    if (Window* w = find(label)) gtk_window_deiconify(w->window);
  }
  void minimize(const std::string& label) override {
    if (Window* w = find(label)) gtk_window_iconify(w->window);
  }
  void maximize(const std::string& label) override {
    if (Window* w = find(label)) gtk_window_maximize(w->window);
  }
  void toggle_maximize(const std::string& label) override {
    if (Window* w = find(label)) {
      if (gtk_window_is_maximized(w->window)) {
        gtk_window_unmaximize(w->window);
      } else {
        gtk_window_maximize(w->window);
      }
    }
  }
  bool is_maximized(const std::string& label) const override {
    Window* w = find(label);
    return w && (w->maximized || gtk_window_is_maximized(w->window));
  }
  void set_decorated(const std::string& label, bool decorated) override {
    if (Window* w = find(label)) gtk_window_set_decorated(w->window, decorated);
  }
  void set_size(const std::string& label, int width, int height) override;
  void set_position(const std::string& label, int x, int y) override {
    if (Window* w = find(label)) gtk_window_move(w->window, x, y);
  }
  void center(const std::string& label) override;
  void start_dragging(const std::string& label) override;
  std::optional<WindowGeometry> geometry(const std::string& label) const override;
  std::optional<Rect> monitor_work_area(const std::string& label) const override;
  void emit(const std::string& label, const std::string& event, const std::string& payload_json) override;
  bool open_uri(const std::string& uri) override;
  void error_dialog(const std::string& title, const std::string& body) override;
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
    gtk_clipboard::read_text(std::move(done));
  }
  void read_clipboard_image(std::function<void(std::optional<ClipboardImage>)> done) override {
    gtk_clipboard::read_image(std::move(done));
  }
  void write_clipboard_image(const ClipboardImage& image) override { gtk_clipboard::write_image(image); }
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  // The text a reply carries for an answer: a long one is kept for the view to fetch, and the
  // reply carries its marker. Main thread.
  std::string reply_text(const void* view, std::string text);
  bool composited() const override { return composited_.load(); }
  int run() override {
    gtk_main();
    return exit_code_;
  }
  void quit(int code) override {
    exit_code_ = code;
    gtk_main_quit();
  }

  // ---- signal handlers ----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer window);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer window);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer window);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer window);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer window);
  static void on_view_close(WebKitWebView*, gpointer window);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

 private:
  Window* find(const std::string& label) const {
    for (const auto& w : windows_) {
      if (w->label == label) return w.get();
    }
    return nullptr;
  }
  void build_window(const WindowSpec& spec);
  void serve(WebKitURISchemeRequest* request);
  void serve_long_answer(WebKitURISchemeRequest* request, std::string_view token);
  void expire_long_answers_later();

  GtkShellOptions options_;
  std::thread::id main_thread_;
  bool gpu_ = has_gpu_render_node();  // read once: what the web views draw with follows from it
  std::atomic<bool> composited_{true};  // the default screen's, kept current by "composited-changed"
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  ShellHandler* handler_ = nullptr;
  int exit_code_ = 0;
  LongAnswers long_answers_;
  size_t long_answer_bytes_ = kLongAnswerBytes;
  guint expiry_timer_ = 0;  // the pending look for answers never fetched
};

void delete_reply_text(gpointer text) { delete static_cast<std::string*>(text); }

void GtkReply::answer(std::string text) {
  if (done_.exchange(true)) return;
  WebKitScriptMessageReply* reply = reply_;
  JSCContext* context = context_;
  // Made ASCII here, off the main thread: the script string of an ASCII text takes a byte a
  // character. (A long list comes ASCII already: sends_ascii.)
  shell_->post([shell = shell_, view = view_, page_loads = page_loads_, page = page_, reply, context,
                text = ascii_json(std::move(text))]() mutable {
    // An answer kept for a page that went while it was posted would wait for no one.
    if (page_loads->load() != page) text = envelope_error(kPageGoneText);
    // Given with its length, an ASCII text becomes a script string in one copy; as a C string it
    // would first be converted whole into a UTF-16 buffer of twice its size. The text is freed
    // before the reply is serialised (a long list is otherwise held once more at that moment).
    auto* owned = new std::string(shell->reply_text(view, std::move(text)));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), &delete_reply_text, owned);
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
  // Read by the web processes, which the context starts with this environment; a value the user
  // set stays. Set before GTK starts threads of its own that may read the environment.
  if (!gpu_) ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) throw Error("cannot open the display (is DISPLAY set?)");
  GdkScreen* screen = gdk_screen_get_default();
  composited_ = gdk_screen_is_composited(screen);
  g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen* s, gpointer self) {
                     static_cast<GtkShell*>(self)->composited_ = gdk_screen_is_composited(s);
                   }), this);
  std::filesystem::create_directories(options_.web_data_dir);
  ::chmod(options_.web_data_dir.c_str(), 0700);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options_.web_data_dir.c_str(), "base-cache-directory", options_.web_cache_dir.c_str(),
      nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context_, "qv", &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "qv");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qv");
  if (options_.automation) {
    // A driven program may take the fetch path for shorter answers, so tests see it on small spaces.
    if (const char* bytes = std::getenv("QV_TEST_LONG_ANSWER_BYTES")) long_answer_bytes_ = std::strtoull(bytes, nullptr, 10);
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
  }
  settings_ = webkit_settings_new_with_settings("javascript-can-open-windows-automatically", FALSE,
                                                "enable-developer-extras", options_.automation ? TRUE : FALSE,
                                                "enable-write-console-messages-to-stdout",
                                                options_.console_to_stdout ? TRUE : FALSE, nullptr);
  // Without a GPU, accelerated compositing composes every frame through the software GL rasteriser:
  // 30-90 ms a frame for the notebook (a card's arrival pulse, a new card at the top), against the
  // 16 ms of the frame clock when the web process paints the window itself.
  if (!gpu_) webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

GtkShell::~GtkShell() {
  if (expiry_timer_) g_source_remove(expiry_timer_);
  for (auto& w : windows_) gtk_widget_destroy(GTK_WIDGET(w->window));
  if (settings_) g_object_unref(settings_);
  if (context_) g_object_unref(context_);
}

// A window the user cannot resize is pinned to its size by equal minimum and maximum hints, and
// left resizable for GTK. A window GTK itself holds unresizable is sized to its content's natural
// size, which for a web view is the page's, and a page that fills its window reports the current
// size: such a window could grow but never shrink again.
void pin_size(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void GtkShell::create_windows(const std::vector<WindowSpec>& windows, ShellHandler& handler) {
  handler_ = &handler;
  for (const WindowSpec& spec : windows) build_window(spec);
}

void GtkShell::build_window(const WindowSpec& spec) {
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = spec.label;
  w->resizable = spec.resizable;
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, spec.title.c_str());
  gtk_window_set_decorated(w->window, spec.decorated);
  gtk_window_set_keep_above(w->window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(w->window, spec.skip_taskbar);
  gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(w->window, spec.width, spec.height);
  if (!spec.resizable) pin_size(w->window, spec.width, spec.height);
  if (spec.min_size) {
    GdkGeometry hints{};
    hints.min_width = spec.min_size->first;
    hints.min_height = spec.min_size->second;
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* link_script =
      webkit_user_script_new(kLinkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, link_script);
  webkit_user_script_unref(link_script);
  if (!gpu_) {
    WebKitUserScript* paint_script = webkit_user_script_new(kCpuPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, paint_script);
    webkit_user_script_unref(paint_script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qv", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::qv", G_CALLBACK(&GtkShell::on_page_message), w.get());
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                         "settings", settings_, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  if (spec.transparent) {
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(w->window)));
    if (rgba) gtk_widget_set_visual(GTK_WIDGET(w->window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(w->window), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect(w->window, "configure-event", G_CALLBACK(&GtkShell::on_configure), w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(&GtkShell::on_window_state), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w.get());
  if (options_.automation) g_signal_connect(w->view, "close", G_CALLBACK(&GtkShell::on_view_close), w.get());
  std::string uri = std::string(kAppOrigin) + "/" + spec.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  windows_.push_back(std::move(w));
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->serve(request);
}

// A stream that reads the text in place, and frees it with itself.
GInputStream* memory_stream(std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), &delete_reply_text, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

// Finishes a request of the "qv" scheme with the body the stream reads (the stream is taken).
void finish_scheme_request(WebKitURISchemeRequest* request, GInputStream* stream, size_t size, bool found,
                           const std::string& content_type, std::initializer_list<std::pair<const char*, const char*>> headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* message_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(message_headers, name, value);
  soup_message_headers_append(message_headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(message_headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, message_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  std::optional<std::string> path = app_asset_path(webkit_uri_scheme_request_get_uri(request));
  if (auto token = path ? long_answer_token(*path) : std::nullopt) {
    serve_long_answer(request, *token);
    return;
  }
  std::optional<std::string> body = path ? unpack_asset(*path) : std::nullopt;
  const bool found = body.has_value();
  std::string content_type = found ? mime_type(*path) : "text/plain; charset=utf-8";
  auto policy = path ? options_.page_policies.find(*path) : options_.page_policies.end();
  const std::string& csp = policy != options_.page_policies.end() ? policy->second : options_.default_policy;
  if (!found) body = "not found";
  const size_t size = body->size();
  finish_scheme_request(request, memory_stream(std::move(*body)), size, found, content_type,
                        {{"Content-Security-Policy", csp.c_str()}});
}

// A long answer, to the view whose call made it; a refusal envelope for anything else.
void GtkShell::serve_long_answer(WebKitURISchemeRequest* request, std::string_view token) {
  std::unique_ptr<std::string> text = long_answers_.take(token, webkit_uri_scheme_request_get_web_view(request));
  const bool found = text != nullptr;
  std::string body = found ? std::move(*text) : envelope_error(kLongAnswerRefused);
  const size_t size = body.size();
  finish_scheme_request(request, answer_stream_new(std::move(body)), size, found, "application/json",
                        {{"Cache-Control", "no-store"}});
}

std::string GtkShell::reply_text(const void* view, std::string text) {
  if (text.size() < long_answer_bytes_) return text;
  std::string marker = long_answer_marker(long_answers_.keep(view, std::move(text)));
  expire_long_answers_later();
  return marker;
}

// Answers never fetched are dropped after their lifetime; one timer at a time looks for them.
void GtkShell::expire_long_answers_later() {
  if (expiry_timer_) return;
  auto seconds = std::chrono::ceil<std::chrono::seconds>(long_answers_.lifetime()).count() + 1;
  expiry_timer_ = g_timeout_add_seconds(static_cast<guint>(seconds), +[](gpointer self) -> gboolean {
    auto* shell = static_cast<GtkShell*>(self);
    shell->expiry_timer_ = 0;
    shell->long_answers_.expire();
    if (shell->long_answers_.size() > 0) shell->expire_long_answers_later();
    return G_SOURCE_REMOVE;
  }, this);
}

gboolean GtkShell::on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto answer = std::make_shared<GtkReply>(w->shell, w->view, reply, jsc_value_get_context(value), w->page_loads);
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !page_origin_allowed(uri)) {
    answer->reject(kRefusedOrigin);
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer->reject("调用格式不对");
    return TRUE;
  }
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  PageCall call{w->label, message["cmd"].get<std::string>(),
                args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  if (w->shell->handler_) {
    w->shell->handler_->on_page_call(std::move(call), std::move(answer));
  }
  return TRUE;
}

gboolean GtkShell::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Rect now{event->x, event->y, event->width, event->height};
  Rect before = std::exchange(w->last, now);
  if (!w->shell->handler_) return FALSE;
  if (now.width != before.width || now.height != before.height) {
    w->shell->handler_->on_window_event(w->label, WindowEvent::Resized);
  } else if (now.x != before.x || now.y != before.y) {
    w->shell->handler_->on_window_event(w->label, WindowEvent::Moved);
  }
  return FALSE;
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->shell->handler_) w->shell->handler_->on_window_event(w->label, WindowEvent::CloseRequested);
  return TRUE;  // windows are never closed, only hidden (by the handler)
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  return FALSE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {  // the page before is gone, and what was kept for it
    w->page_loads->fetch_add(1);
    w->shell->long_answers_.drop_view(w->view);
  }
  if (event == WEBKIT_LOAD_FINISHED && w->shell->handler_) w->shell->handler_->on_page_loaded(w->label);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && page_origin_allowed(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Away from the embedded pages: never in the window. A link the user clicked goes to the opener.
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                 webkit_navigation_action_is_user_gesture(action);
  if (clicked && w->shell->options_.opener_allows && w->shell->options_.opener_allows(uri)) w->shell->open_uri(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The windows are never closed; a driver that closes a browsing context is ending its session, and
// the program ends with it.
void GtkShell::on_view_close(WebKitWebView*, gpointer data) { static_cast<Window*>(data)->shell->quit(0); }

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->options_.app_name.c_str());
  webkit_application_info_set_version(info, shell->options_.version[0], shell->options_.version[1],
                                      shell->options_.version[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_create_view), shell);
}

// The driver asks for a browsing context: it gets the program's own views, notebook first, and no
// view is ever created for it.
WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  for (const char* label : {"notebook", "capture"}) {
    Window* w = shell->find(label);
    if (w && !w->handed_to_automation) {
      w->handed_to_automation = true;
      return w->view;
    }
  }
  return nullptr;
}

void GtkShell::set_size(const std::string& label, int width, int height) {
  Window* w = find(label);
  if (!w) return;
  if (!w->resizable) pin_size(w->window, width, height);
  gtk_window_resize(w->window, width, height);
}

void GtkShell::center(const std::string& label) {
  Window* w = find(label);
  if (!w) return;
  auto area = monitor_work_area(label);
  if (!area) return;
  int width, height;
  gtk_window_get_size(w->window, &width, &height);
  gtk_window_move(w->window, area->x + (area->width - width) / 2, area->y + (area->height - height) / 2);
}

void GtkShell::start_dragging(const std::string& label) {
  Window* w = find(label);
  if (!w) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x, y;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w->window, 1, x, y, gtk_get_current_event_time());
}

std::optional<WindowGeometry> GtkShell::geometry(const std::string& label) const {
  Window* w = find(label);
  if (!w) return std::nullopt;
  WindowGeometry g;
  gtk_window_get_position(w->window, &g.rect.x, &g.rect.y);
  gtk_window_get_size(w->window, &g.rect.width, &g.rect.height);
  g.maximized = is_maximized(label);
  return g;
}

std::optional<Rect> GtkShell::monitor_work_area(const std::string& label) const {
  Window* w = find(label);
  GdkDisplay* display = gdk_display_get_default();
  if (!w || !display) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w->window));
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{area.x, area.y, area.width, area.height};
}

void GtkShell::emit(const std::string& label, const std::string& event, const std::string& payload_json) {
  Window* w = find(label);
  if (!w) return;
  std::string script = event_script(event, payload_json);
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool GtkShell::open_uri(const std::string& uri) {
  GError* error = nullptr;
  bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

void GtkShell::error_dialog(const std::string& title, const std::string& body) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void GtkShell::post(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        run_catching_panic([&] { (*f)(); });
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options) { return std::make_unique<GtkShell>(std::move(options)); }

}  // namespace qv::platform
