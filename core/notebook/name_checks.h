// Canonical forms of the three short names every device writes and accepts: a space's name, a
// device's alias and a topic's kind. The same checks guard a local write and a received operation,
// so a name one device stores is a name every other device accepts.
//
// Each takes the value as JSON (a text, or null to clear the name) and answers nothing when the
// value is canonical, else the refusal text. The checks run in a fixed order (not text, leading or
// trailing white space, empty, too long, and for a topic kind control characters); the first
// failure is the answer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace qv::replay {

// Upper bounds in UTF-8 bytes.
inline constexpr size_t kSpaceNameLimitBytes = 200;
inline constexpr size_t kDeviceAliasLimitBytes = 200;
inline constexpr size_t kTopicKindLimitBytes = 100;

std::optional<std::string> check_space_name(const nlohmann::json& value);
std::optional<std::string> check_device_alias(const nlohmann::json& value);
// Also refuses U+0000-U+001F and U+007F-U+009F anywhere in the kind.
std::optional<std::string> check_topic_kind(const nlohmann::json& value);

}  // namespace qv::replay
