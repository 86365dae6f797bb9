// The generated configuration: the fixed record from which the shell creates the application.
// Everything in it is decided at build time; building it only unpacks the embedded pages once to
// derive their content security policies and the script digests.
//
// Permission table: the shell operations ("plugin:<group>|<operation>") that the two pages may
// call. It is enforced: a call to an operation outside the table is refused, whichever window
// makes it. The application's own commands are not in it; both windows may call every one.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace qv::app {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the HTTPS address of the update manifest
  // The minisign public key that signs downloads: the base64 text of a minisign public-key file
  // (152 characters). The built-in key is its default; with an empty key no update is installed.
  std::string public_key;
};

// Test mode only: QV_TEST_UPDATER_PUBKEY and QV_TEST_UPDATE_ENDPOINT replace the built-in key and
// address, so tests sign with a key pair of their own and serve on loopback. Outside test mode the
// environment changes nothing.
void apply_test_updater_settings(UpdaterSettings& settings);

struct GeneratedContext {
  std::string product_name;  // "quorvel"
  std::string display_name;  // "澄屿"
  std::string identifier;    // "app.quorvel.notebook"
  std::string version;       // semantic version of this build
  int version_parts[3] = {0, 0, 0};
  std::string description;
  std::string publisher;
  std::vector<platform::WindowSpec> windows;  // "capture", "notebook"
  std::vector<std::string> permission_windows;
  std::set<std::string> permissions;
  std::string deep_link_scheme;  // "quorvel"
  UpdaterSettings updater;
  // The three script assets' digests in CSP source form ("'sha256-...'"), by asset path.
  std::map<std::string, std::string> script_digests;
  // The policy of each HTML page (its own inline scripts admitted by digest), and of other assets.
  std::map<std::string, std::string> page_policies;
  std::string default_policy;
};

// Builds the record. REQUIRES: the asset table holds the two pages (a broken build panics).
GeneratedContext build_generated_context();

const platform::WindowSpec* find_window(const GeneratedContext& config, const std::string& label);

// True when the page in window `label` may call the shell operation `name`.
bool shell_operation_allowed(const GeneratedContext& config, const std::string& label, const std::string& name);

}  // namespace qv::app
