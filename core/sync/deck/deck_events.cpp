// The session-less deck: one DeckHost event at a time, without a relay leg.
#include "sync/deck/deck_events.h"

#include <fmt/format.h>

#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"
#include "sync/transport/lan_records.h"
#include "syncconf/epoch_gate.h"

namespace qv::sync::transport::deck {
namespace {

// Runs one host event at a time on a deck without a relay leg, and holds the serving passes that
// also work with one. handle_event checks the identity, builds a Deck for this single event and
// lets run_arm choose the handler. The handlers share a pattern: collect engine outputs under the
// database lock, let the lock go, then deliver. Lasting state sits in the front task's shared
// record, not in the Deck. Errors travel back as text, and handle_event writes them to the status.
Outcome first_of(Outcome a, Outcome b) { return a ? a : b; }

// The engine tick and its delivery; the watchdog and the serving pass only after a clean delivery;
// the quarantine re-validation on every tick.
Outcome on_tick(Deck& deck) {
  Outcome error;
  if (deck.host.engine) {
    EngineOutputs ticked;
    try {
      ticked = engine::tick(deck.host.engine->engine);
    } catch (const qv::Error& e) {
      error = e.what();
    }
    // If the tick threw, `ticked` is still empty and this delivers nothing; the tick's error is
    // kept over a delivery error.
    Outcome delivered = deliver_outputs(deck, std::move(ticked));
    if (!error) error = delivered;
  }
  if (!error) error = check_silence(deck);
  if (!error) error = resume_serving(deck);
  // Runs whatever happened above, so a failing tick does not hold up the quarantine. Its error is
  // reported only if there was none before.
  Outcome revalidated = deliver_outputs(deck, revalidate_quarantine(deck));
  return first_of(error, revalidated);
}

Outcome on_local_ops(Deck& deck) {
  EngineOutputs outputs;
  Outcome error;
  {
    // The lock ends with this block, so the delivery below runs without it.
    auto conn = deck.db->lock();
    if (deck.host.engine) {
      engine::SyncEngine& engine = deck.host.engine->engine;
      try {
        engine::scan_local_tombstones(engine, *conn);
        ops_serve::register_local_outbound(engine, *conn, outputs);
      } catch (const qv::Error& e) {
        error = e.what();
      }
    }
  }
  // Outputs registered before a throw are still delivered, unlike in on_hello_refresh, and the
  // engine's error wins over the delivery's.
  return first_of(error, deliver_outputs(deck, std::move(outputs)));
}

Outcome on_hello_refresh(Deck& deck, std::optional<Instant>& deadline) {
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
  // The deadline moves on after a failure and with no peers linked too, so a failed round is not
  // retried at once but after kHelloRefresh, 60 seconds later.
  deadline = deck.host.now() + kHelloRefresh;
  return error;
}

Outcome run_arm(Deck& deck, DeckContext& context, LinkEvent& event) {
  return std::visit(
      [&](auto& arm) -> Outcome {
        using T = std::decay_t<decltype(arm)>;
        // handle_event runs DialPatrol before it gets here, so this arm has nothing left to do for
        // it.
        if constexpr (std::is_same_v<T, LinkEvent::Empty> || std::is_same_v<T, LinkEvent::DialPatrol>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, LinkEvent::Tick>) {
          return on_tick(deck);
        } else if constexpr (std::is_same_v<T, LinkEvent::Oplog>) {
          return on_local_ops(deck);
        } else if constexpr (std::is_same_v<T, LinkEvent::Frame>) {
          return on_link_frame(deck, arm.event);
        } else if constexpr (std::is_same_v<T, LinkEvent::LinkClosed>) {
          return on_link_closed(deck, arm.event);
        } else if constexpr (std::is_same_v<T, LinkEvent::LinkUp>) {
          // The link is moved out of the event, which is why the event is passed by non-const
          // reference.
          return on_lan_link_up(deck, std::move(arm.link));
        } else if constexpr (std::is_same_v<T, LinkEvent::HelloRound>) {
          return on_hello_refresh(deck, context.front.hello_deadline);
        } else {
          return serve_pending_works(deck);
        }
      },
      event.kind);
}

// The dial re-plan, without a relay session (so no Hello for the advert arises).
void dial_patrol(DeckContext& context, const SyncIdentity& identity) {
  FrontShared& front = context.front;
  EngineOutputs hellos =
      replan_lan(context.db, context.status, context.events, identity, front.seat, front.shared, nullptr);
  Deck deck{context.db, context.clock, context.status, context.events, identity, front.shared, std::nullopt};
  // There is no caller to hand the error to, so it goes straight to the status.
  if (Outcome error = deliver_outputs(deck, std::move(hellos))) set_error(deck, *error);
}

// Adapts the host's inputs to the free functions and keeps no state of its own. handle_event puts
// errors in the status and returns a verdict, while deliver_outputs gives its error back to the
// caller.
class SessionlessDeckImpl final : public SessionlessDeck {
 public:
  DeckVerdict handle_event(LinkEvent event, supervisor::SyncTaskInputs& inputs, FrontShared& front,
                           const SyncIdentity* identity) override {
    DeckContext context{inputs.db, inputs.clock, inputs.status, inputs.events, front};
    return deck::handle_event(context, identity, std::move(event)) ? DeckVerdict::Recheck : DeckVerdict::GoOn;
  }
  std::optional<std::string> deliver_outputs(EngineOutputs outputs, supervisor::SyncTaskInputs& inputs,
                                             FrontShared& front, const SyncIdentity& identity) override {
    Deck deck{inputs.db, inputs.clock, inputs.status, inputs.events, identity, front.shared, std::nullopt};
    // The deck:: prefix is needed: without it the name would find this member function instead of
    // the free one.
    return deck::deliver_outputs(deck, std::move(outputs));
  }
};

}  // namespace

bool handle_event(DeckContext& context, const SyncIdentity* identity, LinkEvent event) {
  if (!identity) return false;  // the event, a LinkUp's socket with it, is dropped here
  // Checked anew for each event, before a Deck is built, so that no event runs under an identity
  // the database has since replaced.
  if (identity_rotated(*context.db, *identity)) return true;
  if (std::holds_alternative<LinkEvent::DialPatrol>(event.kind)) {
    dial_patrol(context, *identity);
    return false;
  }
  Deck deck{context.db, context.clock, context.status, context.events, *identity, context.front.shared, std::nullopt};
  if (Outcome error = run_arm(deck, context, event)) set_error(deck, *error);
  return false;
}

std::shared_ptr<SessionlessDeck> make_sessionless_deck() { return std::make_shared<SessionlessDeckImpl>(); }

Outcome serve_pending_works(Deck& deck) {
  std::vector<std::string> targets;
  {
    // The targets are copied out under the works lock, which is released before any pump is woken
    // or anything is served.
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
  // With a relay leg serve_peer runs even if no target waits. Without one only "*" leads to a pass
  // here: for "*" and "d1", d1's pump is woken and the broadcast goes out over LAN.
  if (deck.relay) {
    served = serve_peer(deck);
  } else if (broadcast) {
    served = serve_broadcast_over_lan(deck);
  }
  // On an error the outputs the pass had gathered are not delivered.
  if (served.error) return served.error;
  return deliver_outputs(deck, std::move(served.outputs));
}

Outcome resume_serving(Deck& deck) {
  {
    // Unparking comes first, so the refresh and the serving pass below already see the works
    // unparked. The works lock is released before the database lock is taken.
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
  // What the refresh produced before a throw is still delivered, but either error skips the
  // serving pass; the refresh error is the one returned.
  Outcome delivered = deliver_outputs(deck, std::move(outputs));
  if (refresh_error) return refresh_error;
  if (delivered) return delivered;
  return serve_pending_works(deck);
}

EngineOutputs revalidate_quarantine(Deck& deck) {
  EngineOutputs outputs;
  if (!deck.host.engine || !deck.host.engine->engine.revalidate_pending) return outputs;
  // The guards are destroyed before the catch block runs, so the status is written with neither
  // lock held. Outputs added before a throw are still returned, and the caller has to deliver
  // them.
  try {
    supervisor::DbClockGuards guards(deck.db, deck.clock);
    engine::revalidate_quarantine(deck.host.engine->engine, guards.conn(), guards.clock(), outputs);
  } catch (const qv::Error& e) {
    set_error(deck, fmt::format(fmt::runtime(status_text::kRevalidateFailed), e.what()));
  }
  return outputs;
}

}  // namespace qv::sync::transport::deck
