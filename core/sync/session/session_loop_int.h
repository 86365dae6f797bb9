// Internal to the relay session loop (session_loop.h): what its phases share. The dial phase and
// the entry points are in session_loop.cpp, the online session in session_online.cpp, the relay
// socket in session_wire.cpp (session_wire_int.h).
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include "sync/session/session_ctx.h"
#include "sync/session/session_wire_int.h"

namespace qv::sync::transport::session_loop {

inline Instant now() { return std::chrono::steady_clock::now(); }

inline SessionResult reconnect() { return SessionEnd{SessionEnd::Reconnect{}}; }

// A failure that one step of the session let through, as the text that ends the session, the way a
// failing step's returned text does: a failure meant for the user (qv::Error) as it is, a storage
// failure (SqlError) as the user is shown one. Anything else (a panic) is thrown on.
// REQUIRES: called from a handler of failure.
SessionResult step_failure(std::exception_ptr failure);

// Sets until to at when at comes first.
void earliest(std::optional<Instant>& until, std::optional<Instant> at);

// When the dial patrol is due; none without an engine, and once it fired (the dial planner then
// sets the next one).
std::optional<Instant> patrol_due(SyncShared& shared);

// The LAN event a hub item stands for, a link-up included; none for the other items. A closed
// link-up channel turns its arm off for good.
std::optional<LinkEvent> lan_event_of(FrontShared& front, HubItem& item);

// The online session over the wire's logged-in connection, until it ends.
rt::Awaitable<SessionResult> run_online(SessionArgs& args, const SessionSeams& seams, Wire& wire, Bytes nonce);

}  // namespace qv::sync::transport::session_loop
