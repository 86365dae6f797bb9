// Reading a received op's payload: the member readers that refuse a member of the wrong form, and
// the renderings of a received value that refusal texts quote.
//
// A payload that is no object has no members. Every refusal is InvalidOp (replay.h) with the text
// given beside its reader.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::replay {

// ---- renderings of a received value in refusal texts ------------------------------------------

// Compact JSON text.
std::string render_json(const nlohmann::json& value);
// "None" for a missing member, else "Some(" + the value's diagnostic form + ")".
std::string render_diagnostic(const nlohmann::json* member);
// ["a", "b"]: the names in double quotes.
std::string render_name_list(const std::vector<std::string>& names);
// A string's own text; any other value as compact JSON.
std::string render_plain(const nlohmann::json& value);

// ---- member readers of a payload object -------------------------------------------------------

// The member, or nullptr when absent (or the payload is no object).
const nlohmann::json* member(const nlohmann::json& payload, std::string_view name);
// Throws InvalidOp "payload 的 {} 期待字符串,收到:{}".
const std::string& require_text_field(const nlohmann::json& payload, std::string_view name);
// Throws InvalidOp "payload 的 {} 期待整数,收到:{}".
int64_t require_int_field(const nlohmann::json& payload, std::string_view name);
// Throws InvalidOp "payload 缺 value 键".
const nlohmann::json& require_value_key(const nlohmann::json& payload);
// Absent or null gives nothing. Throws InvalidOp "payload 的 {} 期待字符串或 null,收到:{}".
std::optional<std::string> optional_text_field(const nlohmann::json& payload, std::string_view name);
// Absent or null gives nothing. Throws InvalidOp with the integer readers' texts.
std::optional<int64_t> optional_int_field(const nlohmann::json& payload, std::string_view name);

// A number held as an integer that fits a signed 64-bit value.
std::optional<int64_t> json_integer(const nlohmann::json& value);

}  // namespace qv::replay
