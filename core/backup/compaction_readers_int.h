// The small statements of compaction that no other module runs. Each prepares its statement for
// the call and throws SqlError on failure, like every reader of the sql layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {
class Conn;
}

namespace qv::epoch {

// The sync configuration of a bound space, in the order they are tested.
inline constexpr std::array<std::string_view, 4> kConfigKeys = {"account_id", "k_acc", "device_key", "server_url"};

int64_t user_version(const Conn& conn);
// outer: the profile row exists; inner: its name (none when NULL).
std::optional<std::optional<std::string>> select_space_name(const Conn& conn);
// The generated origin of probe row 4 (no row is the no-row error).
std::string select_probe_origin(const Conn& conn);
int64_t count_quarantine(const Conn& conn);
// Insert or replace one sync_meta key.
void put_meta(const Conn& conn, std::string_view key, std::string_view value);

}  // namespace qv::epoch
