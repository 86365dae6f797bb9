/*
 * Makes the tray and routes its events. build_tray takes the current hotkey texts, or the defaults
 * when no hotkeys are set up, and stores the tray that the factory returns in the App. From then
 * on the handlers turn item ids and icon events into show_window or quit calls. The ids link the
 * parts: tray_items, on_tray_menu and set_tray_accelerators must use the same strings.
 */
#include "app/tray.h"

#include <cstdlib>

#include "app/app.h"
#include "app/app_paths.h"
#include "app/windows.h"
#include "base/error.h"
#include "platform/icon.h"
#include "platform/shell.h"

namespace qv::app {

std::vector<platform::TrayItem> tray_items(const std::string& capture_accel, const std::string& notebook_accel) {
  return {{"show", "记一笔", capture_accel}, {"notebook", "打开澄屿", notebook_accel}, {"quit", "退出", ""}};
}

void build_tray(App& app, const TrayFactory& make) {
  HotkeyConfig keys = app.hotkeys ? app.hotkeys->current() : default_hotkeys();
  // Both handlers keep a reference to app, so app must outlive the tray.
  platform::TrayHandlers handlers{[&app](const std::string& id) { on_tray_menu(app, id); },
                                  [&app](platform::TrayIconEvent event) { on_tray_icon(app, event); }};
  app.tray = make(tray_items(keys.capture, keys.notebook), std::move(handlers));
}

TrayFactory appindicator_tray_factory() {
  return [](const std::vector<platform::TrayItem>& items, platform::TrayHandlers handlers) {
    // The StatusNotifier host reads the icon from a file: a private folder of the session's runtime
    // directory (the data folder when there is none).
    std::filesystem::path dir;
    // An unset, empty or relative value falls through to the data folder.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
      dir = std::filesystem::path(run) / "quorvel-icons";
    } else if (auto data = app_data_dir()) {
      dir = *data / "icons";
    }
    // An empty dir means neither folder was found; that and a failed write both end in the panic.
    auto icon = dir.empty() ? std::nullopt : platform::write_default_icon(dir);
    if (!icon) panic("default icon");
    return platform::make_appindicator_tray(items, *icon, std::move(handlers));
  };
}

void on_tray_menu(App& app, const std::string& item_id) {
  if (item_id == "notebook") {
    show_window(app, "notebook");
  } else if (item_id == "show") {
    show_window(app, "capture");
  } else if (item_id == "quit") {
    app.shell.quit(0);
  }
}

void on_tray_icon(App& app, platform::TrayIconEvent event) {
  if (event == platform::TrayIconEvent::Activate) show_window(app, "notebook");
}

void set_tray_accelerators(App& app, const std::string& capture_accel, const std::string& notebook_accel) {
  if (!app.tray) return;
  app.tray->set_accelerator("show", capture_accel);
  app.tray->set_accelerator("notebook", notebook_accel);
}

}  // namespace qv::app
