/*
 * Writes the embedded icon bytes to a file in a given directory and returns its path, or nothing
 * on failure.
 */
#include "platform/icon.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

namespace qv::platform {

std::optional<std::filesystem::path> write_default_icon(const std::filesystem::path& dir) {
  auto icon = default_window_icon_png();
  if (icon.empty()) return std::nullopt;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::nullopt;
  ::chmod(dir.c_str(), 0700);
  auto file = dir / "quorvel.png";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(icon.data()), static_cast<std::streamsize>(icon.size()));
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the test
  // below.
  out.close();
  if (!out) return std::nullopt;
  return file;
}

}  // namespace qv::platform
