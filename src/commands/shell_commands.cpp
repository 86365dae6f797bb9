/*
 * Thin bodies that pass a call on to the shell, a shared one-shot slot or the hotkey state; only
 * open_settings hands work to the main thread.
 */
#include "commands/shell_commands.h"

#include "app/windows.h"
#include "platform/main_thread.h"
#include "platform/shell.h"

namespace qv::commands {

bool wm_composited(app::App& app) { return app.shell.composited(); }

std::optional<std::string> consume_deep_link(app::PendingDeepLink& pending) {
  auto url = pending.url.lock();
  // Taken while `url` still holds the lock, so two callers cannot both get one link.
  return std::exchange(*url, std::nullopt);
}

void open_settings(app::App& app) {
  // The flag first: a notebook page that loads while the window is being shown still finds it.
  app.pending_open_settings.flag.store(true);
  platform::run_on_main(app.shell, [&app] {
    app::show_window(app, "notebook");
    for (const platform::WindowSpec& window : app.config.windows) app.shell.emit(window.label, "open-settings", "null");
  });
}

// One atomic read-and-clear: with a separate load and store, two pages could both take the same
// request.
bool take_open_settings(app::App& app) { return app.pending_open_settings.flag.exchange(false); }

app::HotkeyConfig get_hotkeys(app::Hotkeys& hotkeys) { return hotkeys.current(); }

app::HotkeyConfig set_hotkey(app::Hotkeys& hotkeys, const std::string& which, const std::string& accel) {
  return hotkeys.change(which, accel);
}

std::vector<std::string> hotkey_conflicts(app::Hotkeys& hotkeys) { return hotkeys.conflicts(); }

}  // namespace qv::commands
