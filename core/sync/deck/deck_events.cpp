// The session-less deck: one DeckHost event at a time, without a relay leg.
#include "sync/deck/deck_events.h"

#include <fmt/format.h>

#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"
#include "syncconf/epoch_gate.h"

namespace qv::sync::transport::deck {
namespace {

Outcome first_of(Outcome a, Outcome b) { return a ? a : b; }

Outcome on_tick(Deck& deck) {
  // The engine's own tick (pull time-outs, Want rounds) is the engine's seam: it has none yet, so
  // the tick goes straight to the links.
  Outcome error = check_silence(deck);
  if (!error) error = resume_serving(deck);
  Outcome revalidated = deliver_outputs(deck, revalidate_quarantine(deck));
  return first_of(error, revalidated);
}

Outcome on_local_ops(Deck& deck) {
  EngineOutputs outputs;
  Outcome error;
  {
    auto conn = deck.db->lock();
    if (deck.host.engine) {
      try {
        ops_serve::register_local_outbound(deck.host.engine->engine, *conn, outputs);
      } catch (const qv::Error& e) {
        error = e.what();
      }
    }
  }
  return first_of(error, deliver_outputs(deck, std::move(outputs)));
}

Outcome on_hello_refresh(Deck& deck, std::optional<std::chrono::steady_clock::time_point>& deadline) {
  std::vector<std::string> peers = deck.host.link_set.peer_ids();
  EngineOutputs outputs;
  Outcome error;
  if (!peers.empty()) {
    auto conn = deck.db->lock();
    if (deck.host.engine) {
      try {
        for (const std::string& peer : peers)
          ops_serve::hello_frames(deck.host.engine->engine, *conn, peer, PeerLane::Lan, outputs);
      } catch (const qv::Error& e) {
        outputs.clear();  // one failing Hello build sends none
        error = e.what();
      }
    }
  }
  if (!error) error = deliver_outputs(deck, std::move(outputs));
  deadline = deck.host.now() + kHelloRefresh;
  return error;
}

Outcome run_arm(Deck& deck, DeckContext& context, DeckEvent::Kind& kind) {
  return std::visit(
      [&](auto& event) -> Outcome {
        using T = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<T, DeckEvent::Idle> || std::is_same_v<T, DeckEvent::DialPatrol>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, DeckEvent::Tick>) {
          return on_tick(deck);
        } else if constexpr (std::is_same_v<T, DeckEvent::LocalOps>) {
          return on_local_ops(deck);
        } else if constexpr (std::is_same_v<T, DeckEvent::LinkMsg>) {
          return on_link_frame(deck, event.frame);
        } else if constexpr (std::is_same_v<T, DeckEvent::LinkDown>) {
          return on_link_closed(deck, event.ended);
        } else if constexpr (std::is_same_v<T, DeckEvent::LinkUp>) {
          return on_lan_link_up(deck, std::move(event.link));
        } else if constexpr (std::is_same_v<T, DeckEvent::HelloRefresh>) {
          return on_hello_refresh(deck, context.hello_deadline);
        } else {
          return serve_pending_works(deck);
        }
      },
      kind);
}

}  // namespace

bool handle_event(DeckContext& context, const SyncIdentity* identity, DeckEvent event) {
  if (!identity) return false;  // the event, a LinkUp's socket with it, is dropped here
  if (identity_rotated(*context.db, *identity)) return true;
  // The dial patrol's re-plan is the LAN dial planner's; until it exists the patrol does nothing.
  if (std::holds_alternative<DeckEvent::DialPatrol>(event.kind)) return false;
  Deck deck{context.db, context.clock, context.status, context.events, *identity, context.host, std::nullopt};
  if (Outcome error = run_arm(deck, context, event.kind)) set_error(deck, *error);
  return false;
}

Outcome serve_pending_works(Deck& deck) {
  std::vector<std::string> targets;
  {
    auto works = ops_serve::lock_works(*deck.host.ops_works);
    targets = ops_serve::pending_works(*works);
  }
  bool broadcast = false;
  for (const std::string& target : targets) {
    if (target == "*") {
      broadcast = true;
    } else {
      deck.host.link_set.wake(target);
    }
  }
  Served served;
  if (deck.relay) {
    served = serve_peer(deck);
  } else if (broadcast) {
    served = serve_broadcast_over_lan(deck);
  }
  if (served.error) return served.error;
  return deliver_outputs(deck, std::move(served.outputs));
}

Outcome resume_serving(Deck& deck) {
  {
    auto works = ops_serve::lock_works(*deck.host.ops_works);
    ops_serve::unpark_all(*works);
  }
  EngineOutputs outputs;
  Outcome refresh_error;
  {
    auto conn = deck.db->lock();
    if (deck.host.engine) {
      try {
        ops_serve::refresh_works(deck.host.engine->engine, *conn, outputs);
      } catch (const qv::Error& e) {
        refresh_error = e.what();
      }
    }
  }
  Outcome delivered = deliver_outputs(deck, std::move(outputs));
  if (refresh_error) return refresh_error;
  if (delivered) return delivered;
  return serve_pending_works(deck);
}

EngineOutputs revalidate_quarantine(Deck& deck) {
  EngineOutputs outputs;
  if (!deck.host.engine || !deck.host.engine->engine.revalidate_pending) return outputs;
  try {
    supervisor::DbClockGuards guards(deck.db, deck.clock);
    engine::revalidate_quarantine(deck.host.engine->engine, guards.conn(), guards.clock(), outputs);
  } catch (const qv::Error& e) {
    set_error(deck, fmt::format(fmt::runtime(status_text::kRevalidateFailed), e.what()));
  }
  return outputs;
}

}  // namespace qv::sync::transport::deck
