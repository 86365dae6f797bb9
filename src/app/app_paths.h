// Where the program keeps its files, and whether it runs in test mode.
//
// Test mode: KX_DB_PATH holds a non-empty, valid UTF-8 text, the main database's path. It is read
// afresh at every use; nothing caches the answer.
//
// The application folder (databases, the lock, ".boot", the dot files of settings and window state)
// is $XDG_DATA_HOME/app.quorvel.notebook (default ~/.local/share/...); the configuration directory
// resolves to the same folder. Only the per-user protection key lives apart, in
// $XDG_CONFIG_HOME/app.quorvel.notebook (default ~/.config/...), so a copied data folder carries no
// key; in test mode the key lies beside the main database.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qv::app {

using Path = std::filesystem::path;

// The main database path in test mode; none in normal mode.
std::optional<Path> test_db_path();
inline bool test_mode() { return test_db_path().has_value(); }

// The application folder; none when neither XDG_DATA_HOME nor HOME gives an absolute path.
std::optional<Path> app_data_dir();
// The configuration directory: the same folder as the data directory.
inline std::optional<Path> app_config_dir() { return app_data_dir(); }
// The protection key's file.
std::optional<Path> protection_key_file();
// The web views' persistent storage (localStorage, IndexedDB) and cache.
std::optional<Path> web_data_dir();
std::optional<Path> web_cache_dir();

}  // namespace qv::app
