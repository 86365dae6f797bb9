// Strict JSON helpers: equality in which the number form counts, and parsing that refuses an
// object naming a member twice (nlohmann::json treats 1 and 1.0 as equal and keeps the last
// duplicate).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qv::json {

// The deepest nesting of arrays and objects any reader of outside JSON accepts: the top-level value
// is level 1. It is the CBOR reader's budget too. Everything that walks a value afterwards (compact
// text, strict equality, the CBOR writer, the refusal texts of the shape check) recurses once per
// level, so refusing deeper texts here keeps every later walk off a stack overflow.
inline constexpr int kMaxNestingDepth = 256;

// Value equality where an integer never equals a float (1 and 1.0 differ), while signed and
// unsigned integers of the same value are equal. Floats compare by value, strings by bytes,
// arrays element by element, objects member by member.
bool strict_equal(const nlohmann::json& a, const nlohmann::json& b);

// Parses one JSON value (white space may stand around it, nothing else; no byte-order mark) and
// refuses an object that names a member twice. Throws qv::Error: "invalid JSON: {}" with the
// parser's position, "invalid JSON: nested deeper than 256 levels", or "duplicate member `{}`" with
// the name.
nlohmann::json parse_unique_members(std::string_view text);

// Parses one JSON value like nlohmann::json::parse (a repeated member keeps its later value), but
// refuses a leading byte-order mark and a text nested deeper than kMaxNestingDepth (refused as soon
// as the parser opens the level beyond it). on_event sees nlohmann's parser callback events. Throws
// qv::Error "invalid JSON: {}".
nlohmann::json parse_with_events(std::string_view text, const nlohmann::json::parser_callback_t& on_event);

}  // namespace qv::json
