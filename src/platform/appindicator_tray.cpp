/*
 * Builds a GTK menu from a list of items and shows it behind an Ayatana app indicator. The
 * constructor does all the setup and throws when the menu, an item or the indicator cannot be
 * made. After that, a click travels from GTK's "activate" signal through the widget-to-id map to
 * the caller's menu handler, while an accelerator change travels the other way, from id to widget.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <stdexcept>

#include "platform/hotkeys.h"
#include "platform/keybinder_hotkeys.h"
#include "platform/tray.h"

namespace qv::platform {

namespace {

// GTK's accelerator label of an item: the key and modifiers it shows; nothing when the text does not
// read as an accelerator.
void show_accelerator(GtkWidget* item, const std::string& accelerator) {
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (!GTK_IS_ACCEL_LABEL(label)) return;
  guint key = 0;
  GdkModifierType mods = static_cast<GdkModifierType>(0);
  // When the text gives no menu form, key and mods stay 0, and setting those takes away a label
  // shown earlier.
  std::string menu_form = menu_accelerator(accelerator);
  if (!menu_form.empty()) gtk_accelerator_parse(menu_form.c_str(), &key, &mods);
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

class AppIndicatorTray : public Tray {
 public:
  AppIndicatorTray(const std::vector<TrayItem>& items, const std::filesystem::path& icon_png, TrayHandlers handlers)
      : handlers_(std::move(handlers)) {
    menu_ = gtk_menu_new();
    if (!menu_) throw std::runtime_error("tray menu");
    // A new menu carries a floating reference; sinking it makes the tray an owner, which the unref
    // in the destructor pays back.
    g_object_ref_sink(menu_);
    for (const TrayItem& item : items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      if (!widget) throw std::runtime_error("tray menu item " + item.id);
      ids_[widget] = item.id;
      by_id_[item.id] = widget;
      show_accelerator(widget, item.accelerator);
      // The signal keeps the raw address of this object, so the tray must stay where it was built.
      g_signal_connect(widget, "activate", G_CALLBACK(&AppIndicatorTray::activated), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
    }
    // The icon is named as in a theme: "/a/b/tray.png" becomes the name "tray" with "/a/b" as the
    // search path.
    const std::string name = icon_png.stem().string();
    indicator_ = app_indicator_new("app.quorvel.notebook", name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) throw std::runtime_error("tray icon");
    app_indicator_set_icon_theme_path(indicator_, icon_png.parent_path().c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), "澄屿");
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The item reports one activation (a middle click); it opens the notebook, as a double click would.
    if (auto notebook = by_id_.find("notebook"); notebook != by_id_.end()) {
      app_indicator_set_secondary_activate_target(indicator_, notebook->second);
    }
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~AppIndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
    g_object_unref(menu_);
  }

  void set_accelerator(const std::string& id, const std::string& accelerator) override {
    if (auto found = by_id_.find(id); found != by_id_.end()) show_accelerator(found->second, accelerator);
  }

 private:
  static void activated(GtkWidget* widget, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    if (auto found = tray->ids_.find(widget); found != tray->ids_.end() && tray->handlers_.on_menu) {
      tray->handlers_.on_menu(found->second);
    }
  }

  TrayHandlers handlers_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // Both maps hold borrowed pointers to widgets that the menu owns. With a repeated id, by_id_
  // keeps the last widget, while ids_ still resolves each one.
  std::map<GtkWidget*, std::string> ids_;
  std::map<std::string, GtkWidget*> by_id_;
};

}  // namespace

std::unique_ptr<Tray> make_appindicator_tray(const std::vector<TrayItem>& items, const std::filesystem::path& icon_png,
                                             TrayHandlers handlers) {
  return std::make_unique<AppIndicatorTray>(items, icon_png, std::move(handlers));
}

}  // namespace qv::platform
