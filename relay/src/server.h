// The test relay's network side: one thread, a loopback listener, one reader and one writer
// coroutine per connection, and the control channel on stdin. The rules are relay_rules.h's.
#pragma once

#include <string>

#include "relay/src/relay_rules.h"

namespace qv::relay {

struct ServerOptions {
  std::string listen = "127.0.0.1:0";  // loopback only, unless listen_outside_loopback
  // Set only by tests that run the relay inside a network namespace they made (the hub of a test
  // LAN): the listen address may then be any IP address.
  bool listen_outside_loopback = false;
  std::string tls_cert, tls_key;       // PEM files; both set means every connection is wss
  // Where the accounts are kept across a restart (state_file.h); empty: in memory only.
  std::string state_file;
  Limits limits;
};

// Runs until stdin is closed (or a "stop" command). Prints the bound port as the first line of
// stdout, then one JSON answer per control line. Returns the process exit code.
int run_server(const ServerOptions& options);

}  // namespace qv::relay
