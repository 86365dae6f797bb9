#include "platform/gtk_shell.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "platform/gtk_shell_int.h"

namespace qv::platform {

namespace {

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

}  // namespace

GtkShell::GtkShell(GtkShellOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()), gpu_(has_gpu_render_node()) {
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
  scheme_.register_on(context_);
  if (options_.automation) {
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
  for (auto& w : windows_) gtk_widget_destroy(GTK_WIDGET(w->window));
  if (settings_) g_object_unref(settings_);
  if (context_) g_object_unref(context_);
}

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
    GtkShellWindow* w = shell->find(label);
    if (w && !w->handed_to_automation) {
      w->handed_to_automation = true;
      return w->view;
    }
  }
  return nullptr;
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

std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options) { return std::make_unique<GtkShell>(std::move(options)); }

}  // namespace qv::platform
