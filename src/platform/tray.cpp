#include "platform/tray.h"

#include <algorithm>

#include "platform/hotkeys.h"
#include "platform/keybinder_hotkeys.h"

namespace qv::platform {

std::string menu_accelerator(const std::string& accelerator) {
  auto shortcut = parse_accelerator(accelerator);
  if (!shortcut) return {};
  // keybinder reads GTK's accelerator syntax, so its key string is the menu's form too.
  return keybinder_keystring(*shortcut);
}

void FakeTray::set_accelerator(const std::string& id, const std::string& accelerator) {
  auto item = std::find_if(items_.begin(), items_.end(), [&](const TrayItem& i) { return i.id == id; });
  if (item == items_.end()) return;
  item->accelerator = menu_accelerator(accelerator).empty() ? std::string() : accelerator;
}

}  // namespace qv::platform
