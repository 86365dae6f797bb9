// JSON helpers shared by the op log, the op record encodings and the settings files.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qv::json {

// Compact text: no insignificant white space; object members in ascending byte order of their names
// (nlohmann::json objects are name-ordered maps); integers in decimal; other numbers in their
// shortest form that reads back as the same number, always with a fraction or exponent so that a
// float never re-reads as an integer. Invalid UTF-8 in a string is replaced by U+FFFD.
std::string compact_text(const nlohmann::json& value);

}  // namespace qv::json
