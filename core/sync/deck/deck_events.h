// The events of a space's DeckHost as the session-less host hands them to the deck one at a time,
// and the shared handler that both hosts use while no authenticated relay session runs.
//
// The front task's event hub yields these; until it exists this is the deck's own definition of
// them (the two are joined when the hub lands).
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include "sync/deck/deck.h"

namespace qv::sync::transport::deck {

inline constexpr std::chrono::seconds kHelloRefresh{60};

struct DeckEvent {
  struct Idle {};
  struct Tick {};
  struct LocalOps {};
  struct LinkMsg {
    LinkFrameEvent frame;
  };
  struct LinkDown {
    LinkEndedEvent ended;
  };
  struct LinkUp {
    HandshakenLink link;
  };
  struct HelloRefresh {};
  struct DialPatrol {};
  struct WorksPending {};
  using Kind = std::variant<Idle, Tick, LocalOps, LinkMsg, LinkDown, LinkUp, HelloRefresh, DialPatrol, WorksPending>;
  Kind kind;
};

// What the host lends the handler for one event.
struct DeckContext {
  supervisor::SharedDb& db;
  supervisor::SharedClock& clock;
  const supervisor::StatusCell& status;
  EventSender& events;
  SyncShared& host;
  std::optional<std::chrono::steady_clock::time_point>& hello_deadline;
};

// One event without a relay leg. Without identity the event is dropped (a LinkUp's socket closes)
// and the result is false; when the stored identity is no longer this one the event is dropped and
// the result is true: the host ends its loop. An arm's error goes to the status `error`.
// REQUIRES: the caller holds no lock.
bool handle_event(DeckContext& context, const SyncIdentity* identity, DeckEvent event);

// The works that wait: every linked target's pump is woken; "*" goes out over LAN without a relay
// leg, and relay serving runs with one.
Outcome serve_pending_works(Deck& deck);
// Unparks every work, refreshes the registry from the engine, delivers, then serves pending works.
Outcome resume_serving(Deck& deck);
// Re-validates a batch of quarantined operations when the engine asks for it; a failure is the
// `error` "隔离重验失败(下一拍重试):{}" and the next tick tries again.
EngineOutputs revalidate_quarantine(Deck& deck);

}  // namespace qv::sync::transport::deck
