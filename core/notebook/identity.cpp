/*
 * Lists device aliases and sets or clears one of them. A new alias is trimmed and checked first,
 * then compared with the stored one; only a difference reaches write_alias, which updates the row
 * and records the operation in one transaction.
 */
#include "notebook/identity.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "oplog/clock.h"
#include "base/error.h"
#include "notebook/name_checks.h"
#include "oplog/recorders.h"
#include "base/db.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "notebook/write_frame.h"

namespace qv::identity {
namespace {

// The stored form of an alias: trimmed, never empty, within the length limit; absent clears it.
std::optional<std::string> normalise_alias(std::optional<std::string_view> alias) {
  if (!alias) return std::nullopt;
  // The trim needs whole characters; text that is not UTF-8 is refused by the check as no text.
  if (!util::is_valid_utf8(*alias)) throw Error(*replay::check_device_alias(nlohmann::json(std::string(*alias))));
  std::string_view trimmed = util::trim_white_space(*alias);
  // Whitespace alone ends up the same as an absent alias, so an empty string is never stored.
  if (trimmed.empty()) return std::nullopt;
  std::string value(trimmed);
  // Checked after trimming, so the surrounding spaces don't count towards the limit.
  if (auto refusal = replay::check_device_alias(nlohmann::json(value))) throw Error(*refusal);
  return value;
}

void write_alias(const Conn& conn, clock::Clock& clock, std::string_view device_id,
                 const std::optional<std::string>& alias) {
  in_write_transaction(conn, [&] {
    exec(conn,
         "INSERT INTO device_profile (device_id, alias) VALUES (?1, ?2) "
         "ON CONFLICT(device_id) DO UPDATE SET alias = excluded.alias",
         {device_id, alias});
    // Follows the upsert because it is passed the device id but not the alias.
    oplog::record_device_alias(conn, clock, device_id);
  });
}

}  // namespace

std::vector<DeviceAlias> list_device_aliases(const Conn& conn) {
  return with_storage_text([&] {
    return query_rows(conn, "SELECT device_id, alias FROM device_profile ORDER BY device_id", {},
                      [](const Row& r) { return DeviceAlias{r.text(0), r.text_or_null(1)}; });
  });
}

void set_device_alias(const Conn& conn, clock::Clock& clock, std::string_view device_id,
                      std::optional<std::string_view> alias) {
  // Rows here are never deleted, so a malformed id must be stopped before it gets one.
  if (!clock::is_canonical_device_id(device_id))
    throw Error(fmt::format("设备 id 非规范形(须 26 位 ULID):{}", device_id));
  const std::optional<std::string> value = normalise_alias(alias);
  const std::optional<std::optional<std::string>> stored =
      with_storage_text([&] { return select_device_alias(conn, device_id); });
  // The outer optional tells whether a row exists, the inner one whether it holds an alias.
  // Clearing an already cleared row compares equal and returns; clearing a device without a row
  // leaves stored empty, so the write goes ahead and creates the row.
  if (stored && *stored == value) return;
  write_alias(conn, clock, device_id, value);
}

std::optional<std::optional<std::string>> select_device_alias(const Conn& conn, std::string_view device_id) {
  return oplog::find_device_alias(conn, device_id);
}

}  // namespace qv::identity
