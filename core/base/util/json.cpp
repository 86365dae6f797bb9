/*
 * Serializes through nlohmann's dump, where malformed UTF-8 does not throw.
 */
#include "base/util/json.h"

namespace qv::json {

std::string compact_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv::json
