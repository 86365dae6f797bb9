// The small statements of compaction that no other module runs. Each prepares its statement for
// the call and throws SqlError on failure, like every reader of the sql layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {
class Conn;
}

namespace qv::epoch {

int64_t user_version(const Conn& conn);
// outer: the profile row exists; inner: its name (none when NULL).
std::optional<std::optional<std::string>> select_space_name(const Conn& conn);
// The generated origin of probe row 4 (no row is the no-row error).
std::string select_probe_origin(const Conn& conn);
int64_t count_quarantine(const Conn& conn);
// Insert or replace one sync_meta key.
void put_meta(const Conn& conn, std::string_view key, std::string_view value);

}  // namespace qv::epoch
