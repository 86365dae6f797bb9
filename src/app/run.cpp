#include "app/run.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app/app.h"
#include "platform/keybinder_hotkeys.h"
#include "app/app_paths.h"
#include "app/bridge.h"
#include "app/config.h"
#include "app/deep_links.h"
#include "app/tray.h"
#include "app/updater.h"
#include "app/panic_dialog.h"
#include "app/setup.h"
#include "app/windows.h"
#include "base/error.h"
#include "base/log.h"
#include "base/rt/runtime.h"
#include "platform/gtk_shell.h"
#include "platform/page_policy.h"
#include "platform/process_start.h"
#include "platform/single_instance.h"

namespace qv::app {

namespace {

constexpr size_t kConfigStack = 8 * 1024 * 1024;

struct ConfigJob {
  std::optional<GeneratedContext> config;
  bool panicked = false;
};

void* build_config(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->config = build_generated_context();
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// The configuration is built on its own thread with an 8 MiB stack, and waited for.
GeneratedContext generated_context_on_own_thread() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_setname_np(thread, "gen-config");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.config) {
    std::fputs("the generated configuration panicked during creation\n", stderr);
    std::exit(101);
  }
  return std::move(*job.config);
}

// The single instance's folder: the session's runtime directory, else the (private) data folder.
std::optional<std::filesystem::path> instance_dir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') return std::filesystem::path(run);
  return app_data_dir();
}

// Normal mode: this process serves, or it hands its launch to the one that does and ends here.
std::unique_ptr<platform::InstanceServer> claim_or_forward(int argc, char** argv) {
  auto dir = instance_dir();
  if (!dir) panic("resolve app data dir");
  std::error_code error;
  std::filesystem::create_directories(*dir, error);
  platform::SecondLaunch launch{std::vector<std::string>(argv, argv + argc),
                                std::filesystem::current_path(error).string()};
  platform::InstanceClaim claim;
  try {
    claim = platform::claim_instance(*dir, launch);
  } catch (const std::system_error& e) {
    panic(fmt::format("single instance: {}", e.what()));
  }
  if (claim.forwarded()) {
    std::fflush(stdout);
    _exit(0);
  }
  return std::move(claim.server);
}

// WebKit's allocator guards its heaps with spin locks that yield: on a busy two-core machine a holder
// that loses its core leaves the other threads spinning, and the window's thread stalled for about a
// second in one start of eight. Malloc=1 gives WebKit the system allocator, in this process and in the
// web processes it starts, but this process read it before main ran: so the program starts itself
// again with it set, once it knows it is the instance that serves (a launch handed on pays nothing).
// A value the user set stays.
void restart_on_the_system_allocator(char** argv) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv("/proc/self/exe", argv);
  log_warn(fmt::format("could not restart on the system allocator: {}", std::strerror(errno)));
}

bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) return true;
  }
  return false;
}

// Routes the shell's notices: page calls to the bridge, the notebook's window events to its
// handler, and the first load of both pages to one timing line in test mode, counted from the
// process's start.
class ShellEvents : public platform::ShellHandler {
 public:
  explicit ShellEvents(App& app) : app_(app), started_(platform::process_started_at()) {}
  void on_page_call(platform::PageCall call, platform::PageReplyRef reply) override {
    if (app_.bridge) app_.bridge->on_page_call(std::move(call), std::move(reply));
  }
  void on_window_event(const std::string& label, platform::WindowEvent event) override {
    if (label == "notebook") on_notebook_window_event(app_, event);
  }
  void on_page_loaded(const std::string& label) override {
    loaded_.insert(label);
    if (!reported_ && loaded_.size() == app_.config.windows.size() && test_mode()) {
      reported_ = true;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
      log_info(fmt::format("pages loaded {} ms after the process started", ms.count()));
    }
  }

 private:
  App& app_;
  std::chrono::steady_clock::time_point started_;
  std::set<std::string> loaded_;
  bool reported_ = false;
};


}  // namespace

int run(int argc, char** argv, const CommandHandlerFactory& make_commands) {
  if (!test_mode()) install_panic_dialog_hook();
  const bool automation = automation_requested(argc, argv);
  if (automation && !test_mode()) {
    const char* allowed = std::getenv("QV_AUTOMATION");
    if (!allowed || std::string_view(allowed) != "1") {
      std::fputs("--automation is refused outside test mode unless QV_AUTOMATION=1 is set\n", stderr);
      return 2;
    }
  }
  std::unique_ptr<platform::InstanceServer> instance;
  if (!test_mode()) instance = claim_or_forward(argc, argv);
  if (!std::getenv("Malloc") && ::setenv("Malloc", "1", 1) == 0) {
    instance.reset();  // the restarted program claims it again
    restart_on_the_system_allocator(argv);
    if (!test_mode()) instance = claim_or_forward(argc, argv);
  }
  GeneratedContext config = generated_context_on_own_thread();

  auto data = web_data_dir();
  auto cache = web_cache_dir();
  if (!data || !cache) panic("resolve app data dir");
  platform::GtkShellOptions options;
  options.web_data_dir = *data;
  options.web_cache_dir = *cache;
  options.automation = automation;
  options.app_name = config.product_name;
  std::copy(std::begin(config.version_parts), std::end(config.version_parts), options.version);
  options.page_policies = config.page_policies;
  options.default_policy = config.default_policy;
  options.opener_allows = [](const std::string& uri) { return platform::opener_allows(uri); };
  options.console_to_stdout = test_mode();
  std::unique_ptr<platform::Shell> shell;
  try {
    shell = platform::make_gtk_shell(std::move(options));
  } catch (const std::exception& e) {
    panic(fmt::format("error while building the application: {}", e.what()));
  }
  attach_panic_dialog(shell.get());

  rt::Runtime runtime(2, 2);
  std::vector<std::string> args(argv, argv + argc);
  int code = 0;
  {
    App app(*shell, config, runtime, std::move(args));
    app.hotkey_registrar = platform::make_keybinder_registrar(
        [&app](const platform::Shortcut& pressed) { on_hotkey(app, app.hotkeys.get(), pressed, true); });
    // A change of hotkey is made on the command thread; the tray's labels follow on the main thread.
    app.hotkeys = std::make_unique<Hotkeys>(*shell, *app.hotkey_registrar, app.hotkey_conflicts, hotkeys_path(),
                                            [&app](const HotkeyConfig& keys) {
                                              app.shell.post([&app, keys] {
                                                set_tray_accelerators(app, keys.capture, keys.notebook);
                                              });
                                            });
    app.deep_links = std::make_unique<DeepLinkFacility>(std::vector<std::string>{config.deep_link_scheme});
    app.tray_factory = appindicator_tray_factory();
    app.updater = std::make_unique<Updater>(config.updater, config.version, current_executable());
    app.bridge = std::make_unique<Bridge>(app, make_commands(app));
    ShellEvents events(app);
    shell->create_windows(config.windows, events);
    if (auto file = window_state_file()) restore_window_geometry(*shell, *file);
    shell->post([&app] {
      try {
        setup(app);
      } catch (const Panic&) {
        // The hook has reported it (and, in normal mode, the dialog has been dismissed).
        std::fflush(stderr);
        _exit(1);
      }
    });
    // Started after setup is posted: a launch that arrives meanwhile is handled after setup.
    if (instance) {
      app.instance = std::move(instance);
      app.instance->start([&app](platform::SecondLaunch launch) {
        app.shell.post([&app, launch = std::move(launch)] { on_second_instance(app, launch.args, launch.cwd); });
      });
    }
    code = shell->run();
    app.instance.reset();
    attach_panic_dialog(nullptr);
    app.window_saver.reset();
    app.bridge.reset();
    // Every committed write is in the WAL already; ending the sync tasks lets their spaces go quiet.
    if (app.spaces) stop_sync_tasks(runtime, app.spaces->sup->running_spaces());
  }
  // The process ends here without tearing the runtime down: its pools may still hold the spaces'
  // event forwarders, and nothing left in them has work to finish.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace qv::app
