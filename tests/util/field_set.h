// The payload of a field update, {"field": ..., "value": ...}, for tests that build ops by hand.
#pragma once

#include <nlohmann/json.hpp>

namespace qv::test {

inline nlohmann::json set(const char* field, nlohmann::json value) { return {{"field", field}, {"value", value}}; }

}  // namespace qv::test
