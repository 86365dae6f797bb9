/*
 * Wires the application handle to the shell and runtime it borrows, leaving the other states to
 * start-up.
 */
#include "app/app.h"

#include "app/bridge.h"
#include "app/clipboard.h"
#include "app/deep_links.h"
#include "app/sync_events.h"
#include "app/updater.h"
#include "app/windows.h"
#include "platform/single_instance.h"
#include "platform/tray.h"

namespace qv::app {

App::App(platform::Shell& shell_, const GeneratedContext& config_, rt::Runtime& runtime_, std::vector<std::string> argv_)
    : shell(shell_), config(config_), runtime(runtime_), argv(std::move(argv_)) {
  handle.shell_runtime = &runtime;
  handle.events = std::make_shared<ShellEventSink>(shell);
  clipboard_pictures = std::make_unique<ClipboardPictureReads>(shell);
}

// Defined here because app.h only forward-declares several types held by unique_ptr, whose
// deletion needs them complete.
App::~App() = default;

}  // namespace qv::app
