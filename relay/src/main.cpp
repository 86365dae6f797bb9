// quorvel-relay: the relay server a user runs for syncing the devices of an account (--help says
// how), and the owner's commands on its stored state; the test harness runs the same program with
// --test-control.
#include <iostream>
#include <string>
#include <vector>

#include "relay/src/owner_commands.h"
#include "relay/src/server.h"

int main(int argc, char** argv) {
  const auto parsed = qv::relay::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (std::holds_alternative<qv::relay::HelpRequested>(parsed)) {
    std::cout << qv::relay::help_text();
    return 0;
  }
  if (const auto* refusal = std::get_if<std::string>(&parsed)) {
    std::cerr << "quorvel-relay: " << *refusal << "\n";
    return 2;
  }
  if (const auto* command = std::get_if<qv::relay::OwnerCommand>(&parsed))
    return qv::relay::run_owner_command(*command, std::cout, std::cerr);
  return qv::relay::run_server(std::get<qv::relay::ServerOptions>(parsed));
}
