// The two relay records that also travel between the core and the page, as JSON.
//
// The page names a device administration action by its variant name, as a JSON string or as an
// object of one member whose value is null; the index is never accepted in its place. A roster entry
// goes to the page as an object of "device" (the id) and "admin" (a flag): written straight as JSON
// text the members come in that order; as a JSON value (whose objects are name-ordered maps) they
// come out "admin" first.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spaces/sync_status.h"

namespace qv::sync::transport {

// Reads the action under `key` of a command's arguments. Throws qv::Error with the shell's refusal:
// a missing argument, or an invalid one naming the command and the key and ending with the reason
// (for a name that is not a variant, the three names in order).
DeviceAction device_action_from_json(const nlohmann::json& args, std::string_view key, std::string_view command);

// {"device":"...","admin":true} appended to out, no white space.
void write_roster_entry_json(const RosterEntry& entry, std::string& out);
nlohmann::json roster_entry_json_value(const RosterEntry& entry);

// The status record's "roster" member value: null without a roster, else the entries in order.
void write_roster_json(const std::optional<std::vector<RosterEntry>>& roster, std::string& out);
nlohmann::json roster_json_value(const std::optional<std::vector<RosterEntry>>& roster);

}  // namespace qv::sync::transport
