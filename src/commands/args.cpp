/*
 * Decodes the arguments of a command call. Each read method takes the member named by its key from
 * the JSON payload and returns a typed value, or throws an ArgRefusal with the key and the reason.
 * The path is the same throughout: find_member looks the key up, required or optional_member
 * decides what absence means, and a converter checks the type. Nothing is coerced, so a number in
 * a text is not a number.
 */
#include "commands/args.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qv::commands {

namespace {

using nlohmann::json;

// How the decoder names a JSON value it did not expect.
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      // An integral value keeps one decimal, so 2.0 reads as a float in the text too.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    case json::value_t::string:
      // dump adds the quotes and escapes the text; invalid UTF-8 is replaced, so building the
      // refusal does not itself throw.
      return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

[[noreturn]] void wrong_type(const std::string& key, const json& v, std::string_view expected) {
  throw ArgRefusal(key, fmt::format("invalid type: {}, expected {}", found(v), expected));
}

// The member, required: absent is refused.
const json& required(const Call& call, const std::string& key) {
  const json* member = find_member(call, key);
  // Only absence is refused here. A null member is returned and fails the caller's type check
  // instead, as in "invalid type: null, expected a string".
  if (!member) throw ArgRefusal(key, fmt::format("command {} missing required key {}", call.name, key));
  return *member;
}

// The member, optional: absent or null is none.
const json* optional_member(const Call& call, const std::string& key) {
  const json* member = find_member(call, key);
  return member && !member->is_null() ? member : nullptr;
}

std::string string_of(const std::string& key, const json& v) {
  if (!v.is_string()) wrong_type(key, v, "a string");
  return v.get<std::string>();
}

int64_t int64_of(const std::string& key, const json& v) {
  // The JSON library stores parsed non-negative integers as unsigned and negative ones as signed,
  // and is_number_integer is true for both. Negative numbers leave here; the others need the range
  // check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 is refused, where a plain cast would
    // turn it negative.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw ArgRefusal(key, fmt::format("invalid value: integer `{}`, expected i64", n));
    }
    return static_cast<int64_t>(n);
  }
  // Floats end here too, even integral ones such as 2.0.
  wrong_type(key, v, "i64");
}

// The two members of a tuple of size 2.
const json& pair_of(const std::string& key, const json& v) {
  if (!v.is_array()) wrong_type(key, v, "a tuple of size 2");
  // An array of the wrong length has its own text: three elements give "invalid length 3, expected
  // a tuple of size 2".
  if (v.size() != 2) throw ArgRefusal(key, fmt::format("invalid length {}, expected a tuple of size 2", v.size()));
  return v;
}

}  // namespace

const json* find_member(const Call& call, const std::string& key) {
  const auto* value = std::get_if<json>(&call.payload);
  // A bytes payload is refused even when the argument is optional.
  if (!value) {
    throw ArgRefusal(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      call.name, key));
  }
  // A payload that is JSON but not an object has no members: required keys then read as missing
  // and optional ones as none.
  if (!value->is_object()) return nullptr;
  auto it = value->find(key);
  // The pointer leads into the call's payload, so it is valid only while the call lives unchanged.
  return it == value->end() ? nullptr : &*it;
}

std::string Text::read(const Call& call) const { return string_of(key, required(call, key)); }

std::optional<std::string> OptText::read(const Call& call) const {
  const json* v = optional_member(call, key);
  if (!v) return std::nullopt;
  return string_of(key, *v);
}

std::optional<int64_t> OptInt::read(const Call& call) const {
  const json* v = optional_member(call, key);
  if (!v) return std::nullopt;
  return int64_of(key, *v);
}

std::optional<size_t> OptCount::read(const Call& call) const {
  const json* v = optional_member(call, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    // The limit is that of 32 bits although the result is a size_t: 4294967295 passes, 4294967296
    // falls through to the refusal below.
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<size_t>(n);
  }
  // Integers out of range, such as -1, are an invalid value; anything that is not an integer is an
  // invalid type.
  if (v->is_number_integer()) throw ArgRefusal(key, fmt::format("invalid value: {}, expected u32", found(*v)));
  wrong_type(key, *v, "u32");
}

std::vector<std::string> TextList::read(const Call& call) const {
  const json& v = required(call, key);
  if (!v.is_array()) wrong_type(key, v, "a sequence");
  std::vector<std::string> list;
  list.reserve(v.size());
  // One wrong element refuses the whole list, under the list's own key.
  for (const json& element : v) list.push_back(string_of(key, element));
  return list;
}

std::optional<std::pair<std::string, std::string>> OptTextPair::read(const Call& call) const {
  const json* v = optional_member(call, key);
  if (!v) return std::nullopt;
  const json& pair = pair_of(key, *v);
  // Only the pair as a whole is optional; a null inside it is refused.
  return std::pair{string_of(key, pair[0]), string_of(key, pair[1])};
}

std::optional<std::pair<std::string, int64_t>> OptTextIntPair::read(const Call& call) const {
  const json* v = optional_member(call, key);
  if (!v) return std::nullopt;
  const json& pair = pair_of(key, *v);
  return std::pair{string_of(key, pair[0]), int64_of(key, pair[1])};
}

bool Flag::read(const Call& call) const {
  const json& v = required(call, key);
  // 0, 1 and "true" are refused, and an absent flag does not mean false.
  if (!v.is_boolean()) wrong_type(key, v, "a boolean");
  return v.get<bool>();
}

sync::DeviceAction Action::read(const Call& call) const {
  const json& v = required(call, key);
  if (!v.is_string()) wrong_type(key, v, "variant identifier");
  const std::string& name = v.get_ref<const std::string&>();
  // The match is exact, so "remove" is an unknown variant.
  if (name == "Remove") return sync::DeviceAction::Remove;
  if (name == "GrantAdmin") return sync::DeviceAction::GrantAdmin;
  if (name == "RevokeAdmin") return sync::DeviceAction::RevokeAdmin;
  throw ArgRefusal(key, fmt::format("unknown variant `{}`, expected one of `Remove`, `GrantAdmin`, `RevokeAdmin`", name));
}

}  // namespace qv::commands
