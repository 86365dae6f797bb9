/*
 * Fills one configuration record from build constants, two fixed tables and the embedded assets,
 * and answers lookups on it. build_generated_context sets the identity, windows and permissions
 * first, lets test mode replace the updater settings, then walks the assets to derive script
 * digests and page policies. Its last step checks that each window's page received a policy. The
 * two lookup functions just read the finished record.
 */
#include "app/config.h"

#include <algorithm>
#include <cstdlib>

#include "app/app_info.h"
#include "app/app_paths.h"
#include "base/error.h"
#include "platform/assets.h"
#include "platform/page_policy.h"

// The version and the update settings are the build's (CMakeLists.txt): a build from the source tree asks for updates
// at an address that no host answers.
#if !defined(QV_VERSION) || !defined(QV_UPDATE_ENDPOINT) || !defined(QV_UPDATER_PUBKEY)
#error "QV_VERSION, QV_UPDATE_ENDPOINT and QV_UPDATER_PUBKEY are set by the build"
#endif

namespace qv::app {

namespace {

// The labels here must match those in permission_windows and those passed to show_window. Page
// names carry no leading slash, unlike the asset paths that key the policies.
std::vector<platform::WindowSpec> window_table() {
  platform::WindowSpec capture{.label = "capture",
                               .page = "index.html",
                               .title = "澄屿 · 捕获",
                               .width = 560,
                               .height = 140,
                               .resizable = false,
                               .decorated = false,
                               .transparent = true,
                               .always_on_top = true,
                               .skip_taskbar = true,
                               .file_drop = true};
  platform::WindowSpec notebook{.label = "notebook",
                                .page = "notebook.html",
                                .title = "澄屿",
                                .width = 1040,
                                .height = 680,
                                .min_size = std::pair{900, 600},
                                .resizable = true,
                                .decorated = true,  // setup turns it off before the first show
                                .transparent = false,
                                .always_on_top = false,
                                .skip_taskbar = false,
                                .file_drop = false};
  return {capture, notebook};
}

// The shell operations the pages may call, by group.
std::set<std::string> permission_table() {
  std::set<std::string> ops;
  // Joins group and name into the full call name: "clipboard" with "read_text" is stored as
  // "plugin:clipboard|read_text". Lookups compare that whole string, so an operation missing from
  // these lists is refused.
  auto add = [&](std::string_view group, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) ops.insert("plugin:" + std::string(group) + "|" + std::string(name));
  };
  add("app", {"version", "name", "identifier", "shell_version", "bundle_type", "supports_multiple_windows",
              "register_listener", "remove_listener"});
  add("event", {"listen", "unlisten", "emit", "emit_to"});
  add("window", {"scale_factor", "inner_position", "outer_position", "inner_size", "outer_size", "current_monitor",
                 "primary_monitor", "available_monitors", "cursor_position", "title", "theme", "is_maximized",
                 "is_minimized", "is_fullscreen", "is_focused", "is_visible", "is_resizable", "is_decorated",
                 "is_closable", "is_maximizable", "is_minimizable", "is_enabled", "is_always_on_top", "show", "hide",
                 "set_focus", "set_size", "set_position", "center", "minimize", "toggle_maximize", "start_dragging"});
  add("webview", {"get_all_webviews", "webview_position", "webview_size", "set_webview_zoom", "toggle_devtools"});
  add("clipboard", {"read_text", "read_image", "write_image"});
  add("deep-link", {"get_current", "register"});
  add("opener", {"open_url"});
  add("process", {"exit", "restart"});
  add("updater", {"check", "download", "install", "download_and_install"});
  return ops;
}

// Reads up to three dot-separated numbers. For "1.4.2-beta.3" the pieces are "1", "4" and
// "2-beta"; stoi stops at the first non-digit, giving 1, 4, 2. With "1.4" the loop breaks early
// and the third part keeps the value it had. A piece that does not start with a number makes stoi
// throw.
void parse_version(const std::string& text, int (&parts)[3]) {
  size_t at = 0;
  for (int& part : parts) {
    size_t end = text.find('.', at);
    part = std::stoi(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

}  // namespace

GeneratedContext build_generated_context() {
  GeneratedContext c;
  c.product_name = "quorvel";
  c.display_name = kProductName;
  c.identifier = kAppIdentifier;
  c.version = QV_VERSION;
  parse_version(c.version, c.version_parts);
  c.description = "澄屿:随手记灵感、理成任务看板,数据先存在本机";
  c.publisher = "quorvel";
  c.windows = window_table();
  c.permission_windows = {"capture", "notebook"};
  c.permissions = permission_table();
  c.deep_link_scheme = "quorvel";
  c.updater.endpoints = {QV_UPDATE_ENDPOINT};
  c.updater.public_key = QV_UPDATER_PUBKEY;
  // Must follow the two built-in assignments, which would otherwise overwrite the test values.
  apply_test_updater_settings(c.updater);
  // Built with no inline script digests, so this policy admits no inline script by digest.
  c.default_policy = platform::content_security_policy({});
  for (const platform::AssetEntry& entry : platform::asset_table()) {
    std::string path(entry.path);
    if (path.ends_with(".js")) {
      // The digest covers the unpacked script, not its embedded form.
      c.script_digests[path] = platform::csp_digest(*platform::unpack_asset(path));
    } else if (path.ends_with(".html")) {
      c.page_policies[path] = platform::content_security_policy(platform::inline_script_digests(*platform::unpack_asset(path)));
    }
  }
  for (const platform::WindowSpec& window : c.windows) {
    // A window's "index.html" is looked up as "/index.html", the form asset paths have. Stopping
    // here keeps a window from being created later for a page that has no policy.
    if (!c.page_policies.contains("/" + window.page)) panic("the page " + window.page + " is not embedded");
  }
  return c;
}

// Each variable works on its own, and an empty one counts as unset. A test endpoint replaces the
// whole list instead of being added to it.
void apply_test_updater_settings(UpdaterSettings& settings) {
  if (!test_mode()) return;
  if (const char* key = std::getenv("QV_TEST_UPDATER_PUBKEY"); key && *key) settings.public_key = key;
  if (const char* endpoint = std::getenv("QV_TEST_UPDATE_ENDPOINT"); endpoint && *endpoint) {
    settings.endpoints = {endpoint};
  }
}

// The result points into config.windows: it is valid while that vector is alive and unchanged, and
// null for an unknown label.
const platform::WindowSpec* find_window(const GeneratedContext& config, const std::string& label) {
  for (const platform::WindowSpec& window : config.windows) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

// Both tests must pass, and the operation set is shared: every listed window has the same rights.
// "capture" with "plugin:process|exit" is allowed; a bare "exit" is not, nor is any operation from
// an unlisted label.
bool shell_operation_allowed(const GeneratedContext& config, const std::string& label, const std::string& name) {
  auto& windows = config.permission_windows;
  return std::find(windows.begin(), windows.end(), label) != windows.end() && config.permissions.contains(name);
}

}  // namespace qv::app
