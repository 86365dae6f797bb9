// The relay's network side: one thread, the listener, one reader and one writer coroutine per
// connection, the login deadline, and the signals that end it. The rules are relay_rules.h's, the
// admission of new connections admission.h's.
#pragma once

#include <cstddef>

#include "relay/src/options.h"

namespace qv::relay {

// The largest client frame the relay reads: a larger one is refused from its header, before any of
// it is buffered, and its connection closed. A device reads server messages of up to 8 MiB, and the
// Deliver the relay makes of a Send is a few dozen bytes longer than the Send, hence the headroom.
// Legal frames are far smaller: an ops batch is at most 256 KiB plus one operation, a snapshot or
// picture chunk 256 KiB.
inline constexpr size_t kMaxClientFrame = 8 * 1024 * 1024 - 256;

// Runs until SIGTERM or SIGINT (then every connection is closed), or, with --test-control, until
// stdin closes or a "stop" command. Every account change it answered is on disk by then. Returns
// the process exit code: 0, or 2 when the relay could not start (its state cannot be read or
// written, or is held by another relay).
int run_server(const ServerOptions& options);

}  // namespace qv::relay
