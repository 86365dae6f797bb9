// What the namespace lab's device processes (qv_sync_node, qv_app_node) share: the check that they
// run inside a lab namespace, their LAN tally as JSON and their loop of JSON lines.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <iostream>
#include <string>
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

// Prints {"ready":true}, then answers each JSON line on stdin with handle(command)'s JSON line (a
// line that is no JSON, or a command that throws, with {"error": text}) until {"cmd":"quit"} or the
// end of stdin.
template <class Handle>
void serve_json_lines(Handle&& handle) {
  using nlohmann::json;
  std::cout << json{{"ready", true}}.dump() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    json cmd = json::parse(line, nullptr, false);
    if (cmd.is_discarded()) {
      std::cout << json{{"error", "not JSON"}}.dump() << std::endl;
      continue;
    }
    if (cmd.value("cmd", "") == "quit") break;
    json answer;
    try {
      answer = handle(cmd);
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
}

}  // namespace qv::test
