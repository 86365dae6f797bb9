#include "platform/keybinder_hotkeys.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <keybinder.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

namespace qv::platform {
namespace {

// Canonical key names of the accelerator syntax that differ from their GDK key names.
const std::map<std::string_view, std::string_view>& gdk_names() {
  static const std::map<std::string_view, std::string_view> names = {
      {"Space", "space"},         {"Enter", "Return"},          {"Backspace", "BackSpace"},
      {"PageUp", "Page_Up"},      {"PageDown", "Page_Down"},    {"Plus", "plus"},
      {"Minus", "minus"},         {"Comma", "comma"},           {"Period", "period"},
      {"Slash", "slash"},         {"Backslash", "backslash"},   {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},    {"Backquote", "grave"},       {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"}, {"Equal", "equal"},
  };
  return names;
}

// Test seam: QV_TEST_TAKEN_HOTKEYS names accelerators, comma-separated ("Ctrl+Alt+J"), that the
// registrar refuses as if another program held them, so that page tests meet a conflict without
// depending on another X client's grab. It can only make registrations fail; unset in normal use.
std::vector<Shortcut> test_taken_shortcuts() {
  std::vector<Shortcut> taken;
  const char* list = std::getenv("QV_TEST_TAKEN_HOTKEYS");
  if (!list) return taken;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (auto shortcut = parse_accelerator(rest.substr(0, comma))) taken.push_back(*shortcut);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return taken;
}

class KeybinderRegistrar : public HotkeyRegistrar {
 public:
  explicit KeybinderRegistrar(std::function<void(const Shortcut&)> on_press) : on_press_(std::move(on_press)) {
    if (x11_session()) keybinder_init();
  }
  ~KeybinderRegistrar() override { unregister_all(); }

  bool register_shortcut(const Shortcut& shortcut) override {
    if (!x11_session()) return false;  // Wayland has no global grabs: the caller lists a conflict
    if (std::find(test_taken_.begin(), test_taken_.end(), shortcut) != test_taken_.end()) return false;
    auto binding = std::make_unique<Binding>(Binding{this, shortcut, keybinder_keystring(shortcut)});
    if (!keybinder_bind(binding->keystring.c_str(), &KeybinderRegistrar::pressed, binding.get())) return false;
    bindings_.push_back(std::move(binding));
    return true;
  }

  void unregister_all() override {
    for (const auto& binding : bindings_) keybinder_unbind(binding->keystring.c_str(), &KeybinderRegistrar::pressed);
    bindings_.clear();
  }

 private:
  struct Binding {
    KeybinderRegistrar* owner;
    Shortcut shortcut;
    std::string keystring;
  };

  static bool x11_session() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
#else
    return false;
#endif
  }

  static void pressed(const char*, void* user_data) {
    auto* binding = static_cast<Binding*>(user_data);
    binding->owner->on_press_(binding->shortcut);
  }

  std::function<void(const Shortcut&)> on_press_;
  const std::vector<Shortcut> test_taken_ = test_taken_shortcuts();
  std::vector<std::unique_ptr<Binding>> bindings_;  // main thread only
};

}  // namespace

std::string keybinder_keystring(const Shortcut& shortcut) {
  std::string text;
  if (shortcut.modifiers & kCtrl) text += "<Ctrl>";
  if (shortcut.modifiers & kAlt) text += "<Alt>";
  if (shortcut.modifiers & kShift) text += "<Shift>";
  if (shortcut.modifiers & kSuper) text += "<Super>";
  auto named = gdk_names().find(shortcut.key);
  if (named != gdk_names().end()) {
    text += named->second;
  } else if (shortcut.key.size() == 1 && shortcut.key[0] >= 'A' && shortcut.key[0] <= 'Z') {
    text += static_cast<char>(shortcut.key[0] - 'A' + 'a');
  } else {
    text += shortcut.key;  // digits, F1-F24, Tab, Escape, Delete, Insert, Home, End, arrows: same in GDK
  }
  return text;
}

std::unique_ptr<HotkeyRegistrar> make_keybinder_registrar(std::function<void(const Shortcut&)> on_press) {
  return std::make_unique<KeybinderRegistrar>(std::move(on_press));
}

}  // namespace qv::platform
