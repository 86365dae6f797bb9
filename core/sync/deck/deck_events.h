// The shared event handler of a space's deck while no authenticated relay session runs: the front
// task's wait between sessions (and a relay session still connecting) hands it the link set's
// events one at a time (LinkEvent: Empty after an answered command, Tick, Oplog, Frame,
// LinkClosed, LinkUp, HelloRound, DialPatrol, WorksReady) and it runs each through the deck
// without a relay leg. Also the serving passes both hosts run.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "sync/deck/deck.h"
#include "sync/transport/front_shared.h"

namespace qv::sync::transport::deck {

inline constexpr std::chrono::seconds kHelloRefresh{60};

// What the host lends the handler for one event: the space and the front task's shared record
// (its SyncShared, Hello deadline and LAN seat).
struct DeckContext {
  supervisor::SharedDb& db;
  supervisor::SharedClock& clock;
  const supervisor::StatusCell& status;
  EventSender& events;
  FrontShared& front;
};

// One event without a relay leg. Without identity the event is dropped (a LinkUp's socket closes)
// and the result is false; when the stored identity is no longer this one (or an epoch switch is
// pending) the event is dropped and the result is true: the host ends its loop. DialPatrol re-plans
// the LAN dials. An arm's error goes to the status `error`; the result is then false.
// REQUIRES: the caller holds no lock.
bool handle_event(DeckContext& context, const SyncIdentity* identity, LinkEvent event);

// The front task's session-less deck: handle_event and deliver_outputs over the space's inputs.
std::shared_ptr<SessionlessDeck> make_sessionless_deck();

// The works that wait: every linked target's pump is woken; "*" goes out over LAN without a relay
// leg, and relay serving runs with one.
Outcome serve_pending_works(Deck& deck);
// Unparks every work, refreshes the registry from the engine, delivers, then serves pending works.
Outcome resume_serving(Deck& deck);
// Re-validates a batch of quarantined operations when the engine asks for it; a failure is the
// `error` "隔离重验失败(下一拍重试):{}" and the next tick tries again.
EngineOutputs revalidate_quarantine(Deck& deck);

}  // namespace qv::sync::transport::deck
