// Fuzzes the desktop files the scheme registration reads: the user's mimeapps.list (the input after
// its first byte) and whether a desktop entry of the program is already in the user's or the
// system's applications folder (the first byte's two low bits; an entry there is used, never read
// or replaced). Whatever the list holds, the registration leaves a list with a default already
// chosen as it is, or else keeps every line of it in order and inserts the scheme's default (after
// a [Default Applications] header of its own when the list has none), and changes nothing when run
// a second time.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/scheme_registration.h"

namespace {

namespace fs = std::filesystem;
using qv::fuzz::check;

constexpr std::string_view kKey = "x-scheme-handler/quorvel=";
constexpr std::string_view kOurs = "x-scheme-handler/quorvel=quorvel.desktop";
constexpr std::string_view kDefaults = "[Default Applications]";

// The lines as the registration reads them: split at '\n', a last line without one included.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Whether a line of a [Default Applications] group names a default for the scheme.
bool has_default(const std::vector<std::string>& lines) {
  bool in_defaults = false;
  for (const std::string& line : lines) {
    if (line.starts_with('[')) in_defaults = line == kDefaults;
    else if (in_defaults && line.starts_with(kKey)) return true;
  }
  return false;
}

// Whether the new lines are the old ones with our default inserted at one place, or appended after
// a [Default Applications] header of its own.
bool is_old_with_ours_inserted(const std::vector<std::string>& old_lines, const std::vector<std::string>& new_lines) {
  const auto old_part = [&](size_t from, size_t to) {
    return std::vector<std::string>(old_lines.begin() + static_cast<std::ptrdiff_t>(from),
                                    old_lines.begin() + static_cast<std::ptrdiff_t>(to));
  };
  std::vector<std::string> appended = old_lines;
  appended.insert(appended.end(), {std::string(kDefaults), std::string(kOurs)});
  if (new_lines == appended) return true;
  for (size_t at = 0; at <= old_lines.size(); ++at) {
    std::vector<std::string> inserted = old_part(0, at);
    inserted.emplace_back(kOurs);
    const std::vector<std::string> rest = old_part(at, old_lines.size());
    inserted.insert(inserted.end(), rest.begin(), rest.end());
    if (new_lines == inserted) return true;
  }
  return false;
}

std::string read_text(const fs::path& file) {
  const std::vector<uint8_t> bytes = qv::fuzz::read_bytes(file);
  return {bytes.begin(), bytes.end()};
}

const qv::fuzz::InputFile& folders() {
  static const qv::fuzz::InputFile file("unused");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fs::path root = folders().dir();
  qv::platform::SchemeRegistration where{root / "data", {root / "system"}, root / "config", "/opt/quorvel/quorvel",
                                         "quorvel"};
  std::error_code ignored;
  fs::remove_all(root / "data", ignored);
  fs::remove_all(root / "system", ignored);
  fs::create_directories(where.config_home);
  const fs::path own_entry = where.data_home / "applications" / "quorvel.desktop";
  const fs::path system_entry = where.data_dirs[0] / "applications" / "quorvel.desktop";
  for (const auto& [bit, entry] : {std::pair{1, own_entry}, std::pair{2, system_entry}}) {
    if (!(data[0] & bit)) continue;
    fs::create_directories(entry.parent_path());
    qv::fuzz::InputFile::write_file(entry, {data + 1, size - 1});  // a desktop entry of any content
  }
  const fs::path list = where.config_home / "mimeapps.list";
  const std::string before(reinterpret_cast<const char*>(data) + 1, size - 1);
  qv::fuzz::InputFile::write_file(list, {data + 1, size - 1});

  check(!qv::platform::register_url_scheme(where));
  if (data[0] & 1) {
    check(read_text(own_entry) == before);
  } else if (data[0] & 2) {
    check(!fs::exists(own_entry));
  } else {
    check(read_text(own_entry) == qv::platform::desktop_entry_text("\"/opt/quorvel/quorvel\"", "quorvel"));
  }
  const std::string after = read_text(list);
  const std::vector<std::string> old_lines = lines_of(before);
  const std::vector<std::string> new_lines = lines_of(after);
  if (has_default(old_lines)) {
    check(after == before);  // not even rewritten
  } else {
    check(is_old_with_ours_inserted(old_lines, new_lines));
  }
  check(has_default(lines_of(after)));
  check(!qv::platform::register_url_scheme(where));
  check(read_text(list) == after);
  return 0;
}
