/*
 * Reads a device administration action from a command's JSON arguments and writes roster entries
 * out as JSON. An action passes through three stages: find the argument, take a name from a string
 * or a one-member object, then match it against kDeviceActionNames; a failure at any stage throws
 * Error. The roster has two parallel forms, appended text and a Json value, so a field added to
 * one must be added to the other.
 */
#include "sync/codec/relay_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/util/json.h"
#include "sync/codec/relay_msg.h"

namespace qv::sync::transport {

using Json = nlohmann::json;

namespace {

std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", json::compact_text(v));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json::compact_text(v));
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string expected_names() {
  std::string out;
  for (auto name : kDeviceActionNames) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", name);
  return out;
}

}  // namespace

DeviceAction device_action_from_json(const Json& args, std::string_view key, std::string_view command) {
  const auto found = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || found == args.end()) throw Error(fmt::format("{}: 缺少参数 {}", command, key));
  // Declared to return a DeviceAction though it always throws, so a refusal can be written as a
  // return statement that visibly ends the function.
  auto refuse = [&](const std::string& reason) -> DeviceAction {
    throw Error(fmt::format("{}: 参数 {} 无效:{}", command, key, reason));
  };
  const Json& value = *found;
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    // Both an empty object and one with two members stop here, so begin() below is sure to point
    // at a member.
    if (value.size() != 1) return refuse("invalid type: map, expected enum DeviceAction");
    if (!value.begin().value().is_null())
      return refuse(fmt::format("invalid type: {}, expected unit variant", json_kind(value.begin().value())));
    name = value.begin().key();
  } else {
    return refuse(fmt::format("invalid type: {}, expected enum DeviceAction", json_kind(value)));
  }
  // The position in the name table becomes the enum value, so the table must keep the enumerators'
  // numeric order, starting at 0.
  for (size_t i = 0; i < kDeviceActionNames.size(); ++i) {
    if (kDeviceActionNames[i] == name) return static_cast<DeviceAction>(i);
  }
  return refuse(fmt::format("unknown variant {}, expected one of {}", json::compact_text(Json(name)), expected_names()));
}

void write_roster_entry_json(const RosterEntry& entry, std::string& out) {
  out += "{\"device\":";
  out += json::compact_text(Json(entry.device));
  out += entry.admin ? ",\"admin\":true}" : ",\"admin\":false}";
}

Json roster_entry_json_value(const RosterEntry& entry) { return Json{{"device", entry.device}, {"admin", entry.admin}}; }

void write_roster_json(const std::optional<std::vector<RosterEntry>>& roster, std::string& out) {
  if (!roster) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < roster->size(); ++i) {
    if (i) out += ',';
    write_roster_entry_json((*roster)[i], out);
  }
  out += ']';
}

Json roster_json_value(const std::optional<std::vector<RosterEntry>>& roster) {
  if (!roster) return nullptr;
  // Starts as an explicit array: a default Json is null, which would make an empty roster look
  // like an absent one.
  Json out = Json::array();
  for (const auto& entry : *roster) out.push_back(roster_entry_json_value(entry));
  return out;
}

}  // namespace qv::sync::transport
