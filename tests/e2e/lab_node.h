// What the namespace lab's device processes (qv_sync_node, qv_app_node) share: the check that they
// run inside a lab namespace, and their LAN tally as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <variant>
#include <vector>

#include "sync/lan/lan_net.h"

namespace qv::test {

// True when every IPv4 address here is loopback or in the lab's 10.231.0.0/24: a process that
// listens on 0.0.0.0 runs only where no real network is reachable.
inline bool inside_lab() {
  namespace ln = sync::lan_net;
  auto listed = ln::system_interfaces()();
  if (!std::holds_alternative<std::vector<ln::IfaceAddr>>(listed)) return false;
  for (const ln::IfaceAddr& a : std::get<std::vector<ln::IfaceAddr>>(listed)) {
    if (!a.ipv4 || a.addr[0] == 127) continue;
    if (!(a.addr[0] == 10 && a.addr[1] == 231 && a.addr[2] == 0)) return false;
  }
  return true;
}

// {"refused_inbound":{device: n}, "dials":{peer: {"linked": n, "refused": n, ...}}}
inline nlohmann::json lan_tally_json(const sync::lan_net::LanTally& t) {
  static constexpr const char* kEnds[] = {"linked", "refused", "unreachable", "stopped", "timed_out"};
  nlohmann::json dials = nlohmann::json::object();
  for (const auto& [peer, ends] : t.dials)
    for (const auto& [end, n] : ends) dials[peer][kEnds[static_cast<int>(end)]] = n;
  return {{"refused_inbound", t.refused_inbound}, {"dials", dials}};
}

}  // namespace qv::test
