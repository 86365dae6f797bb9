// Removing derived data from a copy of a space database before the copy leaves the device: the
// thumbnail cache is rebuilt from the pictures wherever it is needed, so a snapshot or a backup
// never carries it. Run by the snapshot source and the backup writer on their fresh copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::sync::boot {

// The table of derived data that no snapshot or backup carries.
inline constexpr std::string_view kDerivedTable = "item_image_thumb";

// Opens the database file at path (UTF-8) on a connection of its own, deletes every thumbnail and
// vacuums the file, then closes it. REQUIRES: no other connection has the file open. The file
// must exist: a missing one is not created. Returns nothing, or the text "打开快照剥派生数据失败:{}"
// or "剥快照里的派生数据失败:{}" with the database's text; the file may then be partly changed and
// the caller deletes it.
std::optional<std::string> strip_derived_from_snapshot(const std::string& path);

}  // namespace qv::sync::boot
