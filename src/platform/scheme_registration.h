// Registering the program as the desktop's handler of its URL scheme, for the current user, the way
// freedesktop.org desktops read it: a desktop entry named "quorvel.desktop" that declares
// MimeType=x-scheme-handler/<scheme>; and a default in mimeapps.list.
//
// An entry already present in the user's or the system's applications folder (an installed
// package's) is used as it is; otherwise one is written to <data home>/applications with
// Exec=<executable> %u. A default the user already chose for the scheme is kept.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qv::platform {

struct SchemeRegistration {
  std::filesystem::path data_home;                // $XDG_DATA_HOME
  std::vector<std::filesystem::path> data_dirs;   // $XDG_DATA_DIRS
  std::filesystem::path config_home;              // $XDG_CONFIG_HOME, where mimeapps.list lies
  std::filesystem::path executable;
  std::string scheme;                             // "quorvel"
};

// The desktop entry text of the program (the same one the install puts into the prefix).
std::string desktop_entry_text(const std::string& exec, const std::string& scheme);

// The folders from the environment (XDG defaults under $HOME); false when none can be resolved.
bool scheme_registration_from_env(SchemeRegistration& out);

std::error_code register_url_scheme(const SchemeRegistration& where);

}  // namespace qv::platform
