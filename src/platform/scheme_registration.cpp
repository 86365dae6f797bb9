#include "platform/scheme_registration.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv::platform {

namespace {

constexpr const char* kEntryName = "quorvel.desktop";

std::filesystem::path env_path(const char* name) {
  const char* value = std::getenv(name);
  return value && *value == '/' ? std::filesystem::path(value) : std::filesystem::path();
}

std::error_code write_text(const std::filesystem::path& file, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return error;
  auto temp = file;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return std::make_error_code(std::errc::io_error);
  }
  std::filesystem::rename(temp, file, error);
  return error;
}

// Whether a [Default Applications] group of the list names a default for the key. The group may
// come more than once, and a choice in any of them is the user's.
bool has_default(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  bool in_defaults = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('[')) {
      in_defaults = line == "[Default Applications]";
    } else if (in_defaults && line.starts_with(key + "=")) {
      return true;
    }
  }
  return false;
}

// mimeapps.list with a default for the scheme added to the first [Default Applications] group (or
// to one of its own at the end), unless the user has chosen one.
std::string with_default(const std::string& text, const std::string& key) {
  if (has_default(text, key)) return text;  // the user's own choice stays
  std::istringstream in(text);
  std::string line, out;
  bool in_defaults = false, seen_section = false, done = false;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) {
      if (in_defaults && !done) {
        out += key + "=" + kEntryName + "\n";
        done = true;
      }
      in_defaults = line == "[Default Applications]";
      seen_section |= in_defaults;
    }
    out += line + "\n";
  }
  if (!done) {
    if (!seen_section) out += "[Default Applications]\n";
    out += key + "=" + kEntryName + "\n";
  }
  return out;
}

}  // namespace

std::string desktop_entry_text(const std::string& exec, const std::string& scheme) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=澄屿\n"
         "Name[zh_CN]=澄屿\n"
         "GenericName=Notebook\n"
         "Comment=澄屿:随手记灵感、理成任务看板,数据先存在本机\n"
         "Exec=" + exec + " %u\n"
         "Icon=quorvel\n"
         "Terminal=false\n"
         "Categories=Office;Utility;\n"
         "MimeType=x-scheme-handler/" + scheme + ";\n"
         "StartupWMClass=quorvel\n";
}

bool scheme_registration_from_env(SchemeRegistration& out) {
  std::filesystem::path home = env_path("HOME");
  out.data_home = env_path("XDG_DATA_HOME");
  if (out.data_home.empty() && !home.empty()) out.data_home = home / ".local/share";
  out.config_home = env_path("XDG_CONFIG_HOME");
  if (out.config_home.empty() && !home.empty()) out.config_home = home / ".config";
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::istringstream in(list);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (!dir.empty() && dir[0] == '/') out.data_dirs.emplace_back(dir);
  }
  return !out.data_home.empty() && !out.config_home.empty();
}

std::error_code register_url_scheme(const SchemeRegistration& where) {
  std::error_code error;
  bool present = std::filesystem::exists(where.data_home / "applications" / kEntryName, error);
  for (const auto& dir : where.data_dirs) present = present || std::filesystem::exists(dir / "applications" / kEntryName, error);
  if (!present) {
    // The path is quoted: an Exec argument with spaces must be quoted for the launcher to keep it whole.
    std::string exec = "\"" + where.executable.string() + "\"";
    if ((error = write_text(where.data_home / "applications" / kEntryName, desktop_entry_text(exec, where.scheme)))) {
      return error;
    }
  }
  auto list = where.config_home / "mimeapps.list";
  std::string text;
  if (std::ifstream in(list, std::ios::binary); in) {
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  std::string updated = with_default(text, "x-scheme-handler/" + where.scheme);
  if (updated == text) return {};
  return write_text(list, updated);
}

}  // namespace qv::platform
