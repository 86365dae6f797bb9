// The op vocabulary and the shape check of every received operation.
//
// validate_op_shape is the one place that says which (entity, kind) pairs exist, the form of each
// entity's id, the members of each payload and the values each member accepts. It reads no database
// and keeps no state; the first failing check is the verdict. Vocabulary only grows, so an older
// device answers UnsupportedVocab to a newer peer and heals by upgrading.
//
// Beyond the wire rules this device also refuses, as InvalidOp: an item position that is not a valid
// fractional key (it would later be a neighbour of key_between), and a topic or board column title
// longer than the content limit that every local write keeps; and, before anything else, a stamp
// whose wall part lies beyond the year 9999 (clock::check_received_stamp_wall).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replay/replay.h"
#include "replay/replay_typed_op.h"

namespace qv {
struct RemoteOp;
}

namespace qv::replay {

inline constexpr int64_t kMaxImageSeq = 1'000'000;
inline constexpr int64_t kMaxImageBytes = 33'554'432;

// The verdict: the typed op when the op may be replayed. Throws OpError (UnsupportedVocab or
// InvalidOp) with the text of the first failing check.
TypedOp validate_op_shape(const RemoteOp& op);

// ---- renderings of a received value in refusal texts ------------------------------------------

// Compact JSON text.
std::string render_json(const nlohmann::json& value);
// "None" for a missing member, else "Some(" + the value's diagnostic form + ")".
std::string render_diagnostic(const nlohmann::json* member);
// ["a", "b"]: the names in double quotes.
std::string render_name_list(const std::vector<std::string>& names);

// ---- member readers of a payload object (a payload that is no object has no members) ----------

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

// ---- value checks (nothing, or the refusal text) -----------------------------------------------

std::optional<std::string> validate_device_id_value(const nlohmann::json& value);
std::optional<std::string> check_canonical_timestamp(std::string_view label, std::string_view text);
bool is_calendar_date(std::string_view text);
// A built-in column id, or a strict ULID.
bool is_column_id(std::string_view id);
std::optional<std::string> check_column_entity_id(std::string_view id);

// ---- typed values that replay writes -----------------------------------------------------------

// Each throws InvalidOp with the field table's text for a value of the wrong form or an unknown field.
FieldValue parse_item_field_value(std::string_view field, const nlohmann::json& value);
FieldValue parse_topic_field_value(std::string_view field, const nlohmann::json& value);
FieldValue parse_column_field_value(std::string_view field, const nlohmann::json& value);

}  // namespace qv::replay
