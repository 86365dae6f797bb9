// Names that identify the program on the desktop.
#pragma once

namespace qv::app {

// The identifier under which data and configuration directories live.
inline constexpr const char* kAppIdentifier = "app.quorvel.notebook";
inline constexpr const char* kProductName = "澄屿";

}  // namespace qv::app
