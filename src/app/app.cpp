#include "app/app.h"

#include "app/bridge.h"
#include "app/deep_links.h"
#include "app/updater.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "app/windows.h"

namespace qv::app {

App::App(platform::Shell& shell_, const GeneratedContext& config_, rt::Runtime& runtime_, std::vector<std::string> argv_)
    : shell(shell_), config(config_), runtime(runtime_), argv(std::move(argv_)) {
  handle.shell_runtime = &runtime;
  // Seam: app::forward_sync_events (the sync commands' forwarder) becomes the sink once it exists;
  // until then the spaces' events are dropped by their pumps.
  handle.events = nullptr;
}

App::~App() = default;

}  // namespace qv::app
