/*
 * Edits the status record under its lock and renders it as JSON. update_status lets the caller's
 * function change the record in place, then sends a copy if it differs from the one taken before.
 * Both JSON forms come from one template, status_value, so the command's answer and the event
 * carry the same members and differ only in their order.
 */
#include "sync/transport/status_publish.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::sync::transport {

void update_status(const supervisor::StatusCell& cell, EventSender& events,
                   const std::function<void(SyncStatus&)>& change) {
  // Tested before locking so that the panic carries this side's text instead of the cell's own.
  if (cell->is_poisoned()) panic(std::string(kStatusPoisonedText));
  auto record = cell->lock();
  const SyncStatus before = *record;
  change(*record);
  if (*record == before) return;
  events.send(SyncEvent{SyncEvent::Status{*record}});  // a closed channel drops it
}

void add_sorted_unique(std::vector<std::string>& list, std::string_view id) {
  // The list must already be sorted. The search finds the first entry not less than id: in {a, c},
  // b is inserted before c, while c is found equal and left alone.
  auto at = std::lower_bound(list.begin(), list.end(), id, [](const std::string& a, std::string_view b) { return a < b; });
  if (at != list.end() && *at == id) return;
  list.insert(at, std::string(id));
}

namespace {

template <class J>
J nullable(const std::optional<std::string>& text) {
  return text ? J(*text) : J(nullptr);
}

template <class J>
J status_value(const SyncStatus& s) {
  J roster = nullptr;
  if (s.roster) {
    roster = J::array();
    for (const RosterEntry& e : *s.roster) roster.push_back(J{{"device", e.device}, {"admin", e.admin}});
  }
  J out = J::object();
  out["configured"] = s.configured;
  out["state"] = s.state;
  out["account_id"] = nullable<J>(s.account_id);
  out["device_id"] = nullable<J>(s.device_id);
  out["server_url"] = nullable<J>(s.server_url);
  out["peers_online"] = s.peers_online;
  out["error"] = nullable<J>(s.error);
  out["frozen"] = s.frozen;
  out["quarantined"] = s.quarantined;
  out["poison_breaker"] = nullable<J>(s.poison_breaker);
  out["suspended"] = s.suspended;
  out["skew"] = s.skew;
  out["clock_skew"] = s.clock_skew;
  out["lan_warning"] = nullable<J>(s.lan_warning);
  out["lan_disabled"] = s.lan_disabled;
  out["lan_peers"] = s.lan_peers;
  out["ops_notice"] = nullable<J>(s.ops_notice);
  out["roster"] = std::move(roster);
  return out;
}

}  // namespace

nlohmann::ordered_json status_json_record(const SyncStatus& status) {
  return status_value<nlohmann::ordered_json>(status);
}

std::string status_json_text(const SyncStatus& status) {
  // The replace handler matters because dump's default handler throws on invalid UTF-8.
  return status_json_record(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json status_json_value(const SyncStatus& status) { return status_value<nlohmann::json>(status); }

}  // namespace qv::sync::transport
