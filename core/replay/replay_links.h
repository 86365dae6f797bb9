// Replay of links as an observed-remove set.
//
// A link_remove names the link_add ops its device had seen; a link is present while at least one of
// its adds is observed by no remove. The arm does not care which kind it got: it recounts the link's
// live adds from the log (the op itself included) and makes the item_topic row agree, so every device
// reaches the same set whatever the order of arrival.
#pragma once

#include <cstdint>
#include <string_view>

#include "replay/replay.h"

namespace qv::replay {

// link_add and link_remove of the link item_id ":" topic_id (the op's entity_id). Applied or
// HostTombstoned; throws OpError.
ApplyOutcome apply_link(const Conn& conn, std::string_view item_id, std::string_view topic_id);

// The link's link_add ops that no link_remove of the link lists. A remove without an observed
// member observes nothing. Throws SqlError.
int64_t link_alive_count(const Conn& conn, std::string_view link_id);
inline int64_t count_live_link_adds(const Conn& conn, std::string_view link_id) {
  return link_alive_count(conn, link_id);
}

}  // namespace qv::replay
