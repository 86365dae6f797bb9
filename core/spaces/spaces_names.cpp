// The space name kept inside each space database (space_profile row "profile"), and the healing of
// a name an older version left in sync_meta.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "oplog/clock.h"
#include "base/error.h"
#include "notebook/name_checks.h"
#include "oplog/recorders.h"
#include "spaces/spaces.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "notebook/write_frame.h"

namespace qv::spaces {

namespace {

constexpr std::string_view kWriteName =
    "INSERT INTO space_profile (key, name) VALUES ('profile', ?1) ON CONFLICT(key) DO UPDATE SET name = excluded.name";
constexpr std::string_view kDeleteLegacyName = "DELETE FROM sync_meta WHERE key = 'space_name'";

// Writes the name row and its `space` operation in one transaction; with drop_legacy also removes
// the legacy row. A failure rolls back, so neither the row nor the operation stays.
void write_name(const Conn& conn, clock::Clock& clock, const std::string& name, bool drop_legacy) {
  in_write_transaction(conn, [&] {
    exec(conn, kWriteName, {name});
    oplog::record_space_name(conn, clock);
    if (drop_legacy) exec(conn, kDeleteLegacyName);
  });
}

}  // namespace

std::optional<std::string> read_space_name(const Conn& conn) {
  return with_storage_text([&]() -> std::optional<std::string> {
    auto row = select_space_name(conn);
    return row ? *row : std::nullopt;
  });
}

void set_space_name(const Conn& conn, clock::Clock& clock, std::string_view name) {
  if (!util::is_valid_utf8(name)) throw Error("空间名不是合法 UTF-8");
  const std::string trimmed(util::trim_white_space(name));
  if (trimmed.empty()) throw Error("空间名不能为空");
  if (auto refusal = replay::check_space_name(nlohmann::json(trimmed))) throw Error(*refusal);
  if (read_space_name(conn) == trimmed) return;
  write_name(conn, clock, trimmed, false);
}

void heal_legacy_space_name(const Conn& conn, clock::Clock& clock) {
  const std::optional<std::string> legacy = with_storage_text([&]() -> std::optional<std::string> {
    std::optional<std::string> stored = clock::read_sync_meta(conn, "space_name");
    if (stored && util::is_valid_utf8(*stored) && util::trim_white_space(*stored).empty()) {
      exec(conn, kDeleteLegacyName);  // a blank name is dropped without an operation
      return std::nullopt;
    }
    return stored;
  });
  if (!legacy) return;
  if (auto refusal = replay::check_space_name(nlohmann::json(*legacy)))
    throw Error(fmt::format("遗留空间名不符线上规范,拒绝开库(手工处理后重试):{}", *refusal));
  write_name(conn, clock, *legacy, true);
}

}  // namespace qv::spaces
