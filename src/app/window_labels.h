// The labels of the program's two windows, as the pages and the saved window state name them.
#pragma once

namespace qv::app {

inline constexpr const char* kCapture = "capture";
inline constexpr const char* kNotebook = "notebook";

}  // namespace qv::app
