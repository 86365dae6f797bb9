// The application handle: the shell, the configuration, the asynchronous runtime and every state
// that start-up registers. One per process, built by run and filled by setup; lives until the
// process ends. Tests build one over the fake shell.
//
// The states setup registers are empty optionals until their step has run; after setup they never
// change (their contents are guarded by their own locks).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_spaces.h"
#include "app/config.h"
#include "app/hotkeys.h"
#include "app/states.h"
#include "platform/tray.h"
#include "spaces/spaces.h"

namespace qv::platform {
class Shell;
class InstanceServer;
}

namespace qv::backup {
class BackupCoordinator;
}

namespace qv::app {

class WindowStateSaver;
class Bridge;
class DeepLinkFacility;
class Updater;
class ClipboardPictureReads;

struct App {
  App(platform::Shell& shell_, const GeneratedContext& config_, rt::Runtime& runtime_, std::vector<std::string> argv_);
  ~App();

  platform::Shell& shell;
  const GeneratedContext& config;
  rt::Runtime& runtime;
  std::vector<std::string> argv;  // the program path first

  // Registered by run.
  HotkeyConflicts hotkey_conflicts;
  PendingOpenSettings pending_open_settings;
  // Made by run before any page can call; setup's hotkey step grabs the keys. None over the fake
  // shell unless a test makes them.
  std::unique_ptr<platform::HotkeyRegistrar> hotkey_registrar;
  std::unique_ptr<Hotkeys> hotkeys;
  // The single instance (normal mode only): held from before the windows exist until the end.
  std::unique_ptr<platform::InstanceServer> instance;
  std::unique_ptr<DeepLinkFacility> deep_links;  // listened to by setup
  std::unique_ptr<Updater> updater;              // the page's check, download and install
  std::unique_ptr<ClipboardPictureReads> clipboard_pictures;  // each window's picture reads in turn

  // Registered by setup, in this order.
  std::optional<spaces::WriterLease> writer_lease;
  std::shared_ptr<backup::BackupCoordinator> backup;  // shared with the auto-backup thread
  std::shared_ptr<AppSpaces> spaces;
  std::optional<ForegroundSpace> fg;
  std::optional<PendingDeepLink> pending_deep_link;
  // The tray; its "show" and "notebook" items are TrayMenuItems. None until setup's tray step.
  std::unique_ptr<platform::Tray> tray;
  // How setup makes the tray: the StatusNotifier item in the program; none (no tray) unless a test
  // gives one. Set by run before setup.
  std::function<std::unique_ptr<platform::Tray>(const std::vector<platform::TrayItem>&, platform::TrayHandlers)>
      tray_factory;

  AppHandle handle;  // what the space operations need of the application
  std::unique_ptr<WindowStateSaver> window_saver;
  std::unique_ptr<Bridge> bridge;
  std::atomic<bool> notebook_shown_once{false};  // the first show of "notebook" restores its state
};

}  // namespace qv::app
