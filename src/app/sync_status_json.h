// The compact JSON text of the pages' payloads and the command answers. The status record itself is
// built by the sync side (sync/transport/status_publish.h), in both of its member orders.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qv::app {

// The compact text the pages receive: only what JSON requires is escaped; invalid UTF-8 becomes
// U+FFFD.
template <class J>
std::string compact_json(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace qv::app
