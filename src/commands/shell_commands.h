// The commands of the window, deep-link and hotkey group: the pages talk to the shell, not to a
// space, so none of them takes a space lock.
//
// open_settings shows the notebook window on the main thread and waits for that step; it holds no
// lock meanwhile. The hotkey bodies are the change and reads of app::Hotkeys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/hotkeys.h"
#include "app/states.h"

namespace qv::commands {

// Whether the desktop composites transparent windows: on false the capture page paints itself flat.
bool wm_composited(app::App& app);

// The deep link waiting for the page, taken out (a second call answers none until a new link).
std::optional<std::string> consume_deep_link(app::PendingDeepLink& pending);

// Leaves a settings request for the notebook page, shows the notebook window and tells every window
// ("open-settings", null payload). No window "notebook" is a panic ("window 'notebook' must exist").
void open_settings(app::App& app);

// Whether a settings request was waiting; the request is taken (so it is answered once).
bool take_open_settings(app::App& app);

app::HotkeyConfig get_hotkeys(app::Hotkeys& hotkeys);
app::HotkeyConfig set_hotkey(app::Hotkeys& hotkeys, const std::string& which, const std::string& accel);
std::vector<std::string> hotkey_conflicts(app::Hotkeys& hotkeys);

}  // namespace qv::commands
