// The status operations of the transport: toasts, the summary of links and engine that goes into the
// status, the warning for a peer the server still does not know in a new session, and the names of
// renumbered pictures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "replay/replay.h"
#include "sync/transport/shared.h"
#include "sync/transport/status_publish.h"

namespace qv::sync::transport {

// Sends the toast; dropped silently once the forwarder has ended.
void send_toast(EventSender& events, std::string text);

// Inside a status change: lan_peers from the links, the active view rewritten to exactly the linked
// peers (under "lan active view"; poisoned: "lan active view mutex poisoned"), and frozen,
// quarantined, poison_breaker and suspended from the engine (cleared without one). Changes nothing
// else; publishing is the surrounding update_status's.
void refresh_link_summary(const SyncShared& shared, SyncStatus& status);

// The server Nacked a send to peer "unknown_device": marks the peer unknown in this session and,
// when it was already unknown in an earlier one (its catch-up supply is cancelled), publishes the
// lan_warning status_text::kUnknownAgain. Nothing without an engine or a current session.
// REQUIRES: neither "ops works" nor "status" held.
void drop_unknown_catchups(SyncShared& shared, const supervisor::StatusCell& status, EventSender& events,
                           std::string_view peer);

// "图3→图4、图5→图6": each renumbering as old→new, joined with "、".
std::string collect_names(const std::vector<replay::Renumbering>& renumbered);

}  // namespace qv::sync::transport
