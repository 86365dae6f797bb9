// The tray icon and its menu.
//
// On Linux the tray is a StatusNotifier item (libayatana-appindicator3). Such an item reports no
// clicks of its own: a left click always opens the menu, and the one activation it reports (a
// middle click, "secondary activate") stands for the double click that shows the notebook.
// Without a StatusNotifier host on the session (a bare X server) the item exists but shows nowhere.
//
// Threads: main thread only; the handlers are called there.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::platform {

struct TrayItem {
  std::string id;
  std::string label;
  std::string accelerator;  // an accelerator text ("Ctrl+Alt+N"); empty for none
};

enum class TrayIconEvent { Activate };

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows `accelerator` as the item's accelerator label; a text the menu cannot read leaves it
  // empty. An unknown id does nothing.
  virtual void set_accelerator(const std::string& id, const std::string& accelerator) = 0;
};

struct TrayHandlers {
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

// The menu's accelerator form of an accelerator text ("<Control><Alt>n"); empty when the text does
// not parse.
std::string menu_accelerator(const std::string& accelerator);

// The StatusNotifier tray with the items in order and the icon (a PNG file).
// Throws std::runtime_error when the menu or the item cannot be made.
std::unique_ptr<Tray> make_appindicator_tray(const std::vector<TrayItem>& items, const std::filesystem::path& icon_png,
                                             TrayHandlers handlers);

// A recording tray for tests: keeps the items with the accelerator labels they show;
// fire_menu / fire_icon call the handlers as the desktop would.
class FakeTray : public Tray {
 public:
  FakeTray(std::vector<TrayItem> items, TrayHandlers handlers)
      : items_(std::move(items)), handlers_(std::move(handlers)) {}
  void set_accelerator(const std::string& id, const std::string& accelerator) override;
  const std::vector<TrayItem>& items() const { return items_; }
  void fire_menu(const std::string& id) { handlers_.on_menu(id); }
  void fire_icon(TrayIconEvent event) { handlers_.on_icon(event); }

 private:
  std::vector<TrayItem> items_;
  TrayHandlers handlers_;
};

}  // namespace qv::platform
