// The tray: its three items ("记一笔" shows the capture window, "打开澄屿" the notebook, "退出" ends
// the program with code 0) and their accelerator labels, which follow the hotkeys.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace qv::app {

struct App;

// The items in menu order: "show" and "notebook" with the hotkey texts as accelerator labels, "quit".
std::vector<platform::TrayItem> tray_items(const std::string& capture_accel, const std::string& notebook_accel);

using TrayFactory =
    std::function<std::unique_ptr<platform::Tray>(const std::vector<platform::TrayItem>&, platform::TrayHandlers)>;

// Setup's tray step: makes the tray with the effective hotkey texts and registers it (its "show" and
// "notebook" items are TrayMenuItems). A tray that cannot be made throws (setup's error).
void build_tray(App& app, const TrayFactory& make);
// The desktop's tray: the StatusNotifier item with the default window icon (a panic "default icon"
// when there is none).
TrayFactory appindicator_tray_factory();

void on_tray_menu(App& app, const std::string& item_id);
void on_tray_icon(App& app, platform::TrayIconEvent event);

// The "show" item shows the capture text, the "notebook" item the notebook text; without a tray
// nothing happens.
void set_tray_accelerators(App& app, const std::string& capture_accel, const std::string& notebook_accel);

}  // namespace qv::app
