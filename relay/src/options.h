// The relay's command line: what a user runs (serving mode, the default) and the switch the test
// harness adds (--test-control). parse_options only reads the arguments; checking them against the
// network (is the address a loopback one?) is server.cpp's.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "relay/src/admission.h"
#include "relay/src/relay_rules.h"

namespace qv::relay {

struct ServerOptions {
  std::string listen;     // ADDR:PORT; port 0 picks a free one
  std::string state_file; // where the accounts are kept (state_file.h); required when serving
  std::string tls_cert, tls_key;  // PEM files; both set means every connection is wss
  // Listening outside the loopback without TLS: devices then send their ids and the relay its
  // routing in the clear. The frames themselves stay sealed.
  bool plain_ws = false;
  // The harness's switch: the printed port, the JSON control channel on stdin (faults, inject,
  // seed, state) and the end of the relay when stdin closes. Without it none of them exists.
  bool test_control = false;
  ConnectionLimits connections;
  Limits limits;
  // What the connections' queues and read buffers and the mailboxes may hold together: past it new
  // envelopes are answered "busy" and connections not logged in wait to be read.
  size_t memory_budget = size_t{512} * 1024 * 1024;
};

// One of the owner's commands (owner_commands.h): "accounts", "revoke-device" DEVICE or
// "drop-account" ACCOUNT, on the state at state_file.
struct OwnerCommand {
  std::string name;
  std::string state_file;
  std::string operand;  // the device or account; empty for "accounts"
};

struct HelpRequested {};
// What the command line asks for: options to run with, an owner's command, --help, or the reason
// it is refused.
using ParsedOptions = std::variant<ServerOptions, OwnerCommand, HelpRequested, std::string>;
ParsedOptions parse_options(const std::vector<std::string>& args);

// The --help text (English: it is an operator's tool).
std::string help_text();

}  // namespace qv::relay
