// The relay's process: one thread, the listener, the signals that end it or reload its certificate,
// the account keeping and the control channel. A connection's life is connection.h's, the rules
// relay_rules.h's, the admission of new connections admission.h's.
#pragma once

#include "relay/src/frame_limits.h"
#include "relay/src/options.h"

namespace qv::relay {

// Runs until SIGTERM or SIGINT (then every connection is closed), or, with --test-control, until
// stdin closes or a "stop" command. Every account change it answered is on disk by then. Returns
// the process exit code: 0, or 2 when the relay could not start (its state cannot be read or
// written, or is held by another relay).
int run_server(const ServerOptions& options);

}  // namespace qv::relay
