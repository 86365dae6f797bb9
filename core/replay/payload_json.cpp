/*
 * Pulls typed members out of an operation's JSON payload and renders JSON values for error
 * messages. The field readers look a name up through member, check the type, and either return the
 * value or report through throw_invalid what they expected and what came. member,
 * require_text_field and require_value_key hand back pointers or references into the payload, so
 * it must outlive them and stay unchanged while they are used.
 */
#include "replay/payload_json.h"

#include <fmt/format.h>

#include <limits>

#include "base/util/json.h"
#include "replay/replay.h"

namespace qv::replay {

// nlohmann::json is spelled out: this file opens the layer's unity batch, and a using-declaration
// here would give the later files' own "json" (qv::json) another meaning.

namespace {

// The value as a debug rendering shows it: Null, Bool(..), Number(..), String(".."), Array [..],
// Object {"k": ..}.
std::string diagnostic_form(const nlohmann::json& value) {
  // Recurses once per nesting level. {"a":[1,null]} comes out as Object {"a": Array [Number(1),
  // Null]}.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "Null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("Bool({})", value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::string:
      return fmt::format("String({})", render_json(value));
    case nlohmann::json::value_t::array: {
      std::string out = "Array [";
      for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + diagnostic_form(value[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        // The key is wrapped as a JSON string so that it is quoted and escaped like any text
        // value.
        out += (first ? "" : ", ") + render_json(nlohmann::json(key)) + ": " + diagnostic_form(item);
        first = false;
      }
      return out + "}";
    }
    // Unsigned, signed and float values are separate types in nlohmann::json and share this
    // branch.
    default:
      return fmt::format("Number({})", render_json(value));
  }
}

}  // namespace

std::string render_json(const nlohmann::json& value) { return qv::json::compact_text(value); }

// A missing member shows as None, a present null as Some(Null), so the message tells the two
// apart.
std::string render_diagnostic(const nlohmann::json* value) {
  return value ? fmt::format("Some({})", diagnostic_form(*value)) : "None";
}

std::string render_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + render_json(nlohmann::json(names[i]));
  return out + "]";
}

// Text loses its quotes here, so the string "1" and the number 1 render alike.
std::string render_plain(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : render_json(value);
}

// nullptr means no such key or a payload that is no object; a key holding null still yields a
// pointer.
const nlohmann::json* member(const nlohmann::json& payload, std::string_view name) {
  if (!payload.is_object()) return nullptr;
  auto found = payload.find(name);
  return found == payload.end() ? nullptr : &*found;
}

std::optional<int64_t> json_integer(const nlohmann::json& value) {
  // Tested first because is_number_integer is also true for unsigned values. 9223372036854775807
  // passes, one more gives nullopt instead of wrapping to a negative number. Floats give nullopt
  // too, even 2.0.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

const std::string& require_text_field(const nlohmann::json& payload, std::string_view name) {
  const nlohmann::json* value = member(payload, name);
  if (!value || !value->is_string())
    throw_invalid(fmt::format("payload 的 {} 期待字符串,收到:{}", name, render_diagnostic(value)));
  return value->get_ref<const std::string&>();
}

int64_t require_int_field(const nlohmann::json& payload, std::string_view name) {
  const nlohmann::json* value = member(payload, name);
  if (value) {
    if (auto number = json_integer(*value)) return *number;
    // A number that is no 64-bit integer, such as 2.5, is shown bare; other types and a missing
    // key fall through to the diagnostic form.
    if (value->is_number()) throw_invalid(fmt::format("payload 的 {} 期待整数,收到:{}", name, render_json(*value)));
  }
  throw_invalid(fmt::format("payload 的 {} 期待整数,收到:{}", name, render_diagnostic(value)));
}

const nlohmann::json& require_value_key(const nlohmann::json& payload) {
  const nlohmann::json* value = member(payload, "value");
  // Only a missing key is refused: null is a legitimate value, recorded for a cleared field.
  if (!value) throw_invalid("payload 缺 value 键");
  return *value;
}

std::optional<std::string> optional_text_field(const nlohmann::json& payload, std::string_view name) {
  const nlohmann::json* value = member(payload, name);
  // Missing and null both read as nullopt, while an empty string stays a value.
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string())
    throw_invalid(fmt::format("payload 的 {} 期待字符串或 null,收到:{}", name, render_diagnostic(value)));
  return value->get<std::string>();
}

std::optional<int64_t> optional_int_field(const nlohmann::json& payload, std::string_view name) {
  const nlohmann::json* value = member(payload, name);
  if (!value || value->is_null()) return std::nullopt;
  // A wrong type is an error, not an absent value: 2.0 or "2" throws, and only a missing key or
  // null gives nullopt.
  if (auto number = json_integer(*value)) return number;
  if (value->is_number()) throw_invalid(fmt::format("payload 的 {} 期待整数,收到:{}", name, render_json(*value)));
  throw_invalid(fmt::format("payload 的 {} 期待整数或 null,收到:{}", name, render_diagnostic(value)));
}

}  // namespace qv::replay
