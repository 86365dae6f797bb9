// The roster of a space's devices and their display names (table device_profile).
//
// An alias is a last-writer-wins register per device shared by every device of the account: setting
// it here records a device set_field of "alias", and replay of such operations updates the same row.
// Invariants kept together with the op log: one row per canonical device id; every row is backed by
// a device operation and every device operation has a row; a row's alias is the value of the newest
// such operation; rows are never deleted (compaction gives devices new ids, but items and comments
// keep naming the old ones).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fwd.h"

namespace qv::identity {

struct DeviceAlias {
  std::string device_id;
  std::optional<std::string> alias;  // absent: cleared
  friend bool operator==(const DeviceAlias&, const DeviceAlias&) = default;
};

// The whole roster ordered by device id. Throws Error with the SQLite text.
std::vector<DeviceAlias> list_device_aliases(const Conn& conn);

// Sets or clears (absent, or nothing left after trimming White_Space) the alias of any canonical
// device id, in its own transaction together with its operation. Setting the value a row already
// holds writes nothing, records nothing and leaves the clock alone; a device without a row always
// gets one (with a NULL alias when clearing), so every device operation has its row.
// REQUIRES: no open transaction on conn; the space's "db" then "clock" locks held.
// Throws Error with the user's text; on any failure nothing is written.
void set_device_alias(const Conn& conn, clock::Clock& clock, std::string_view device_id,
                      std::optional<std::string_view> alias);

// The stored alias of a device: absent when it has no row, an absent alias when it was cleared.
// (oplog::select_device_alias is the same read with a missing row as a failure.)
// Throws SqlError.
std::optional<std::optional<std::string>> select_device_alias(const Conn& conn, std::string_view device_id);

}  // namespace qv::identity
