// The system-wide key grab on an X11 desktop, through libkeybinder-3.0 (XGrabKey on the display
// that GTK opened). On a session without X11 global grabs every registration is refused, which the
// caller lists as a conflict. Test seam: the accelerators listed in QV_TEST_TAKEN_HOTKEYS
// (comma-separated) are refused as if another program held them.
#pragma once

#include <functional>
#include <memory>

#include "platform/hotkeys.h"

namespace qv::platform {

// on_press runs on the main thread for each press of a registered shortcut (keybinder reports no
// releases). REQUIRES: main thread, GTK initialised (the shell exists).
std::unique_ptr<HotkeyRegistrar> make_keybinder_registrar(std::function<void(const Shortcut&)> on_press);

// The key string keybinder parses for a shortcut ("<Ctrl><Alt>n", "<Shift>Page_Up").
std::string keybinder_keystring(const Shortcut& shortcut);

}  // namespace qv::platform
