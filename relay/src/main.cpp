// qv_relay: the test relay server that end-to-end tests run on loopback.
//
//   qv_relay [--listen 127.0.0.1:0] [--tls-cert FILE --tls-key FILE]
//            [--slot-lifetime-ms N] [--seat-limit N] [--mailbox-limit N]
//            [--state-file PATH] [--test-listen-outside-loopback]
//
// --state-file keeps the accounts, device keys, admin flags and removals in PATH across a restart
// (loaded at start, saved on every change); queued envelopes are not kept.
//
// --test-listen-outside-loopback lets --listen name any address; only tests that run the relay in a
// network namespace of their own pass it, so the relay never listens on a real network by accident.
//
// The first line of stdout is the bound port. Each line on stdin is a JSON control command
// (relay_rules.h), answered by one JSON line; closing stdin ends the server.
#include <cstring>
#include <iostream>
#include <string>

#include "relay/src/server.h"

int main(int argc, char** argv) {
  qv::relay::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--test-listen-outside-loopback") {
      options.listen_outside_loopback = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "qv_relay: " << arg << " needs a value\n";
      return 2;
    }
    const std::string value = argv[++i];
    try {
      if (arg == "--listen") options.listen = value;
      else if (arg == "--tls-cert") options.tls_cert = value;
      else if (arg == "--tls-key") options.tls_key = value;
      else if (arg == "--state-file") options.state_file = value;
      else if (arg == "--slot-lifetime-ms") options.limits.slot_lifetime = std::chrono::milliseconds(std::stoll(value));
      else if (arg == "--seat-limit") options.limits.seats = std::stoul(value);
      else if (arg == "--mailbox-limit") options.limits.mailbox = std::stoul(value);
      else {
        std::cerr << "qv_relay: unknown option " << arg << "\n";
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "qv_relay: bad value for " << arg << "\n";
      return 2;
    }
  }
  return qv::relay::run_server(options);
}
