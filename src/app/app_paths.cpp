/*
 * Computes locations from the environment on each call and creates no directories. The key and web
 * locations try the test database's folder first, then an XDG variable, then HOME; an empty
 * optional passes up when none serves.
 */
#include "app/app_paths.h"

#include <cstdlib>

#include "app/app_info.h"
#include "base/platform/protect.h"
#include "base/util/text.h"

namespace qv::app {

namespace {

// An XDG base directory: the variable when it holds an absolute path, else HOME joined with the
// fallback (relative values are ignored, as the XDG rules ask).
std::optional<Path> xdg_dir(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // With XDG_CACHE_HOME=cache and HOME=/home/u, the relative value is skipped and web_cache_dir
  // gives /home/u/.cache/app.quorvel.notebook/webview.
  if (value && *value && Path(value).is_absolute()) return Path(value);
  const char* home = std::getenv("HOME");
  if (home && *home && Path(home).is_absolute()) return Path(home) / fallback;
  return std::nullopt;
}

std::optional<Path> app_folder(const char* variable, const char* fallback) {
  auto base = xdg_dir(variable, fallback);
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

}  // namespace

std::optional<Path> test_db_path() {
  const char* value = std::getenv("KX_DB_PATH");
  if (!value || !*value || !util::is_valid_utf8(value)) return std::nullopt;
  return Path(value);
}

// Does not consult KX_DB_PATH, so test mode still gets the normal folder here.
std::optional<Path> app_data_dir() { return app_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<Path> protection_key_file() {
  if (auto db = test_db_path()) return db->parent_path() / platform::kKeyFileName;
  auto dir = app_folder("XDG_CONFIG_HOME", ".config");
  if (!dir) return std::nullopt;
  return *dir / platform::kKeyFileName;
}

std::optional<Path> web_data_dir() {
  // For /tmp/t/main.db this gives /tmp/t/.webview; a bare file name has an empty parent, making
  // the result relative to the working directory.
  if (auto db = test_db_path()) return db->parent_path() / ".webview";
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / ".webview";
}

std::optional<Path> web_cache_dir() {
  if (auto db = test_db_path()) return db->parent_path() / ".webview-cache";
  auto dir = app_folder("XDG_CACHE_HOME", ".cache");
  if (!dir) return std::nullopt;
  return *dir / "webview";
}

}  // namespace qv::app
