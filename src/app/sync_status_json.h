// The JSON form of a space's SyncStatus, one builder for both of its forms: the command answers
// (nlohmann::ordered_json: the record's own key order) and the "sync-status" event (nlohmann::json:
// members in ascending byte order of their names). Internal to the two writers that use it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "spaces/sync_status.h"

namespace qv::app {

namespace detail {

template <class J, class T>
J nullable_value(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

template <class J>
J string_list(const std::vector<std::string>& list) {
  J array = J::array();
  for (const std::string& s : list) array.push_back(s);
  return array;
}

}  // namespace detail

template <class J>
J sync_status_value(const sync::SyncStatus& s) {
  J roster = nullptr;
  if (s.roster) {
    roster = J::array();
    for (const sync::RosterEntry& e : *s.roster) roster.push_back(J{{"device", e.device}, {"admin", e.admin}});
  }
  return J{{"configured", s.configured},
           {"state", s.state},
           {"account_id", detail::nullable_value<J>(s.account_id)},
           {"device_id", detail::nullable_value<J>(s.device_id)},
           {"server_url", detail::nullable_value<J>(s.server_url)},
           {"peers_online", s.peers_online},
           {"error", detail::nullable_value<J>(s.error)},
           {"frozen", detail::string_list<J>(s.frozen)},
           {"quarantined", detail::string_list<J>(s.quarantined)},
           {"poison_breaker", detail::nullable_value<J>(s.poison_breaker)},
           {"suspended", s.suspended},
           {"skew", s.skew},
           {"clock_skew", s.clock_skew},
           {"lan_warning", detail::nullable_value<J>(s.lan_warning)},
           {"lan_disabled", detail::string_list<J>(s.lan_disabled)},
           {"lan_peers", s.lan_peers},
           {"ops_notice", detail::nullable_value<J>(s.ops_notice)},
           {"roster", std::move(roster)}};
}

// The compact text the pages receive: only what JSON requires is escaped; invalid UTF-8 becomes
// U+FFFD.
template <class J>
std::string compact_json(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace qv::app
