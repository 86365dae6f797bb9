/*
 * Reads a settings file whole and replaces it through a temporary in the same directory. replace
 * reports the step that failed together with its error, and is_temporary_name recognises by prefix
 * the leftovers that an interrupted replace can leave behind.
 */
#include "backup/settings_file_int.h"

#include <fmt/format.h>

#include <memory>

#include "base/log.h"
#include "base/util/text.h"
#include "base/util/ulid.h"

namespace qv::backup::settings_file {

// On a failure partway, out holds the bytes read so far, so it is meaningful only when the
// returned error is empty.
std::error_code read_whole(const platform::Path& path, std::string& out) {
  out.clear();
  std::error_code error;
  std::unique_ptr<platform::OpenFile> file = platform::files().open_read(path, error);
  if (!file) return error;
  uint8_t buffer[16384];
  for (;;) {
    const size_t n = file->read(buffer, error);
    if (error == std::errc::interrupted) continue;
    if (error) return error;
    if (n == 0) return {};
    out.append(reinterpret_cast<const char*>(buffer), n);
  }
}

platform::Path parent_of(const platform::Path& path) { return path.parent_path(); }

bool is_temporary_name(std::string_view name, std::string_view temp_prefix) {
  return util::is_valid_utf8(name) && name.starts_with(temp_prefix);
}

std::optional<SaveFailure> replace(const platform::Path& path, std::string_view temp_prefix, std::string_view bytes) {
  const platform::Path dir = parent_of(path);
  if (dir.empty()) return SaveFailure{SaveStep::NoParent, {}};
  platform::Files& fs = platform::files();
  if (auto error = fs.create_dirs(dir)) return SaveFailure{SaveStep::CreateDir, error};
  // Staying in the target's directory keeps the rename within one file system, and the fresh ULID
  // keeps two saves from sharing a temporary.
  const platform::Path temp = dir / (std::string(temp_prefix) + ulid::mint());

  std::error_code error;
  {
    std::unique_ptr<platform::OpenFile> file = fs.create_new(temp, error);
    if (!file) return SaveFailure{SaveStep::CreateTemp, error};
    error = platform::write_all(*file, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    // The flush must precede the rename, or a power cut could leave the final name on incomplete
    // contents.
    if (!error) error = file->sync();
  }  // closed here, before the temporary is deleted or renamed
  if (error) {
    // The result is ignored so that the caller gets the error that stopped the save.
    fs.remove(temp);
    return SaveFailure{SaveStep::WriteTemp, error};
  }
  if (auto rename_error = fs.rename(temp, path)) {
    fs.remove(temp);
    return SaveFailure{SaveStep::Publish, rename_error};
  }
  if (auto sync_error = fs.sync_dir(dir))
    log_warn(fmt::format("设置已保存,但刷新目录 {} 失败:{}", util::lossy_utf8(dir.native()), sync_error.message()));
  return std::nullopt;
}

}  // namespace qv::backup::settings_file
