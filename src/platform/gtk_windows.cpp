// The GTK shell's windows: one GtkWindow holding one web view per label, the operations on them, and
// what their signals tell the application.
#include <string>
#include <utility>

#include "platform/gtk_shell_int.h"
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

void add_page_script(WebKitUserContentManager* content, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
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

}  // namespace

void GtkShell::create_windows(const std::vector<WindowSpec>& windows, ShellHandler& handler) {
  handler_ = &handler;
  calls_.set_handler(handler);
  for (const WindowSpec& spec : windows) build_window(spec);
}

void GtkShell::build_window(const WindowSpec& spec) {
  auto w = std::make_unique<GtkShellWindow>();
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
  add_page_script(content, kLinkScript);
  if (!gpu_) add_page_script(content, kCpuPaintScript);
  calls_.listen(content, *w);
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

// ---- operations ----

void GtkShell::toggle_maximize(const std::string& label) {
  GtkShellWindow* w = find(label);
  if (!w) return;
  if (gtk_window_is_maximized(w->window)) {
    gtk_window_unmaximize(w->window);
  } else {
    gtk_window_maximize(w->window);
  }
}

void GtkShell::set_size(const std::string& label, int width, int height) {
  GtkShellWindow* w = find(label);
  if (!w) return;
  if (!w->resizable) pin_size(w->window, width, height);
  gtk_window_resize(w->window, width, height);
}

void GtkShell::center(const std::string& label) {
  GtkShellWindow* w = find(label);
  if (!w) return;
  auto area = monitor_work_area(label);
  if (!area) return;
  int width, height;
  gtk_window_get_size(w->window, &width, &height);
  gtk_window_move(w->window, area->x + (area->width - width) / 2, area->y + (area->height - height) / 2);
}

void GtkShell::start_dragging(const std::string& label) {
  GtkShellWindow* w = find(label);
  if (!w) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x, y;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w->window, 1, x, y, gtk_get_current_event_time());
}

std::optional<WindowGeometry> GtkShell::geometry(const std::string& label) const {
  GtkShellWindow* w = find(label);
  if (!w) return std::nullopt;
  WindowGeometry g;
  gtk_window_get_position(w->window, &g.rect.x, &g.rect.y);
  gtk_window_get_size(w->window, &g.rect.width, &g.rect.height);
  g.maximized = is_maximized(label);
  return g;
}

std::optional<Rect> GtkShell::monitor_work_area(const std::string& label) const {
  GtkShellWindow* w = find(label);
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

// WebKit's page zoom lays the page out in a viewport narrowed by the factor, as a browser's zoom
// does, so a row that fits at 100 % still fits at 130 %. (A CSS zoom on the root element scales
// the boxes inside an unchanged viewport, and a full-width head wraps.) The level stays with the
// view across its page loads.
void GtkShell::set_zoom(const std::string& label, double factor) {
  if (GtkShellWindow* w = find(label)) webkit_web_view_set_zoom_level(w->view, factor);
}

void GtkShell::emit(const std::string& label, const std::string& event, const std::string& payload_json) {
  GtkShellWindow* w = find(label);
  if (!w) return;
  std::string script = event_script(event, payload_json);
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// ---- signals ----

gboolean GtkShell::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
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
  auto* w = static_cast<GtkShellWindow*>(data);
  if (w->shell->handler_) w->shell->handler_->on_window_event(w->label, WindowEvent::CloseRequested);
  return TRUE;  // windows are never closed, only hidden (by the handler)
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
  w->iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  return FALSE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {  // the page before is gone, and what was kept for it
    w->page_loads->fetch_add(1);
    w->shell->scheme_.drop_view(w->view);
  }
  if (event == WEBKIT_LOAD_FINISHED && w->shell->handler_) w->shell->handler_->on_page_loaded(w->label);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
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
void GtkShell::on_view_close(WebKitWebView*, gpointer data) { static_cast<GtkShellWindow*>(data)->shell->quit(0); }

}  // namespace qv::platform
