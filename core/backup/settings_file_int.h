// Internal to core/backup: the file steps the two backup settings files share.
//
// A settings file is replaced atomically: a temporary named by the file's prefix and a fresh ULID is
// created beside the target only if absent (mode 0600), written, flushed, renamed over the target,
// and then the directory is flushed so that the new name survives a power cut. A failed step before
// the rename deletes the temporary and leaves the old file as it was; a failed directory flush after
// the rename is logged and does not fail the save, which has already happened.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/platform/files.h"

namespace qv::backup::settings_file {

// The whole file. Absence is no_such_file_or_directory.
std::error_code read_whole(const platform::Path& path, std::string& out);

enum class SaveStep {
  NoParent,    // the path has no directory part
  CreateDir,   // creating the directory and its ancestors
  CreateTemp,  // creating the temporary
  WriteTemp,   // writing or flushing it
  Publish,     // renaming it onto the target
};

struct SaveFailure {
  SaveStep step;
  std::error_code error;  // empty for NoParent
};

// Replaces path with bytes through a temporary named temp_prefix + a fresh ULID in path's
// directory. Absent on success.
std::optional<SaveFailure> replace(const platform::Path& path, std::string_view temp_prefix, std::string_view bytes);

// The path's directory part; empty when it has none.
platform::Path parent_of(const platform::Path& path);

// Whether a directory entry's name is one of prefix's temporaries: valid UTF-8 and beginning with
// the prefix (the bare prefix counts too).
bool is_temporary_name(std::string_view name, std::string_view temp_prefix);

}  // namespace qv::backup::settings_file
