// The program's default window icon (32×32 RGBA, icons/32x32.png), embedded at build time; the
// tray shows it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

namespace qv::platform {

std::span<const unsigned char> default_window_icon_png();

// Writes the icon as "quorvel.png" into `dir` (created 0700 when missing) for desktop facilities
// that take an icon file; none when it cannot be written or there is no icon.
std::optional<std::filesystem::path> write_default_icon(const std::filesystem::path& dir);

}  // namespace qv::platform
