// The online session: the context, the loop state and the arms. One hub item at a time: a server
// message, a request, the keep-alive tick, new local ops, a LAN event, or a deadline passing.
#include <fmt/format.h>

#include <variant>

#include "base/db.h"
#include "base/error.h"
#include "base/util/overloaded.h"
#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"
#include "sync/session/ctx_boot.h"
#include "sync/session/ctx_impl.h"
#include "sync/session/session_end.h"
#include "sync/session/session_loop.h"
#include "sync/session/session_loop_int.h"
#include "sync/session/session_requests.h"
#include "syncconf/epoch_gate.h"

namespace qv::sync::transport::session_loop {

namespace {

class Online {
 public:
  Online(SessionArgs& args, const SessionSeams& seams, Wire& wire, Bytes nonce)
      : args_(args), wire_(wire), ctx_(args, seams, wire, std::move(nonce)) {}

  rt::Awaitable<SessionResult> run() {
    try {
      if (args_.front.shared.engine) {
        if (auto e = ctx_impl::commit_bootstrap(ctx_)) co_return *e;
      } else {
        update_status(args_.inputs.status, args_.inputs.events, [](SyncStatus& s) { s.state = "booting"; });
      }
    } catch (const std::exception&) {
      co_return step_failure(std::current_exception());
    }
    last_frame_at_ = now();
    relay_hello_at_ = now() + ctx_.timings.hello_round;
    for (;;) {
      std::optional<HubItem> item = co_await args_.front.hub.next(next_deadline());
      std::optional<SessionResult> end;
      try {
        if (!item) end = on_deadlines();
        else end = co_await on_item(*item);
      } catch (const std::exception&) {
        end = step_failure(std::current_exception());
      }
      if (end) co_return std::move(*end);
      if (ctx_.boot_sender && !boot_step_queued_) {  // arm 9: enabled while a snapshot is served
        boot_step_queued_ = true;
        wire_.post_boot_step();
      }
    }
  }

 private:
  // What an arm gives the loop: the session's end, or nothing to go on.
  using Arm = rt::Awaitable<std::optional<SessionResult>>;
  static Arm done(std::optional<SessionResult> end) { co_return std::move(end); }

  bool stale() const {
    const SyncIdentity& id = args_.identity;
    return !identity_unchanged_locked(*args_.inputs.db, id.account_id, id.device_id, id.k_acc, id.device_key);
  }

  std::optional<Instant> pair_deadline() const {
    if (auto* a = std::get_if<AwaitingSlot>(&ctx_.pending_pair)) return a->deadline;
    if (auto* h = std::get_if<SlotHeld>(&ctx_.pending_pair)) return h->deadline;
    return std::nullopt;
  }

  std::optional<Instant> next_deadline() const {
    std::optional<Instant> until;
    earliest(until, pair_deadline());
    if (ctx_.roster_waiter) earliest(until, ctx_.roster_waiter->deadline);
    if (ctx_.pending_admin) earliest(until, ctx_.pending_admin->deadline);
    earliest(until, ctx_.boot_deadline);
    earliest(until, patrol_due(args_.front.shared));
    return until;
  }

  std::optional<SessionResult> on_deadlines() {
    const Instant t = now();
    if (auto at = pair_deadline(); at && *at <= t) {
      if (stale()) return reconnect();
      const bool held = std::holds_alternative<SlotHeld>(ctx_.pending_pair);
      ctx_.late_errors_to_status = true;
      ctx_impl::fail_pairing(ctx_, std::string(held ? kPairTimeoutText : kPairSlotTimeoutText), held);
    }
    if (ctx_.roster_waiter && ctx_.roster_waiter->deadline <= t) fail_roster_request_timeout(ctx_);
    if (ctx_.pending_admin && ctx_.pending_admin->deadline <= t) {
      ctx_.late_errors_to_status = true;
      complete_pending_request(ctx_, DoneAnswer{RequestFailed{std::string(kAdminTimeoutText)}});
    }
    if (ctx_.boot_deadline && *ctx_.boot_deadline <= t) {
      if (stale()) return reconnect();
      ctx_impl::discard_boot_file(ctx_);
      if (auto e = ctx_impl::send_boot_msg(ctx_)) return SessionResult{*e};
    }
    if (auto at = patrol_due(args_.front.shared); at && *at <= t) {
      args_.front.shared.dials->set_patrol_instant(Instant::max());
      return on_link_event(LinkEvent{LinkEvent::DialPatrol{}});
    }
    return std::nullopt;
  }

  Arm on_item(HubItem& item) {
    return std::visit(Overloaded{
                          [&](HubRequest& request) { return done(on_request(request)); },
                          [&](HubOther&) {
                            WireItem* wire = wire_.item_of(item);
                            return wire ? on_wire(*wire) : done(std::nullopt);  // none: an earlier session's
                          },
                          [&](HubTick&) { return done(keepalive()); },
                          [&](HubOplog&) { return done(local_ops()); },
                          // LAN events; HubStop gives none: the front task's race ends the session
                          [&](auto&) { return done(on_lan_item(item)); },
                      },
                      item);
  }

  std::optional<SessionResult> on_request(HubRequest& request) {
    if (!request.request) return SessionEnd{SessionEnd::RuntimeGone{}};
    if (serve_request(ctx_, std::move(*request.request)) == RequestVerdict::Reconnect) return reconnect();
    return std::nullopt;
  }

  std::optional<SessionResult> on_lan_item(HubItem& item) {
    std::optional<LinkEvent> event = lan_event_of(args_.front, item);
    if (!event) return std::nullopt;
    return on_link_event(std::move(*event));
  }

  Arm on_wire(WireItem& item) {
    return std::visit(Overloaded{
                          [&](WireItem::Message& message) { return on_message(message); },
                          [](WireItem::WriteFailed& failed) { return done(SessionResult{failed.text}); },
                          [](WireItem::ReadEnd& end) { return done(SessionResult{end.text}); },
                          [&](WireItem::BootStep&) { return done(boot_step()); },
                          [](auto&) { return done(std::nullopt); },  // the dial's, which is over
                      },
                      item.kind);
  }

  Arm on_message(WireItem::Message& message) {
    last_frame_at_ = now();
    wire_.took_message();
    if (stale()) co_return reconnect();
    if (!message.binary) co_return std::nullopt;  // text messages only keep the session alive
    auto decoded = server_frame_undecodable(decode_server_msg(message.bytes));
    if (auto* text = std::get_if<std::string>(&decoded)) co_return SessionResult{*text};
    if (auto e = ctx_impl::on_server_msg(ctx_, std::move(std::get<ServerMsg>(decoded)))) co_return SessionResult{*e};
    if (ctx_.disk_paused) {
      co_await wire_.close_politely();
      co_return SessionEnd{SessionEnd::DiskPaused{}};
    }
    if (ctx_.restart_text) {
      std::string text = std::move(*ctx_.restart_text);
      ctx_.restart_text.reset();
      co_await wire_.close_politely();
      co_return SessionEnd{SessionEnd::RestartNeeded{std::move(text)}};
    }
    co_return std::nullopt;
  }

  std::optional<SessionResult> boot_step() {
    boot_step_queued_ = false;
    if (!ctx_.boot_sender) return std::nullopt;  // the transfer was abandoned meanwhile
    if (stale()) return reconnect();
    if (auto e = ctx_impl::boot_send_step(ctx_)) return SessionResult{*e};
    return std::nullopt;
  }

  // ---- the keep-alive tick ----

  // One step of the tick: nothing, or the text that ends the session.
  using TickStep = deck::Outcome (Online::*)(deck::Deck& view);

  std::optional<SessionResult> keepalive() {
    static constexpr TickStep kSteps[] = {
        &Online::ping,
        &Online::tick_engine,
        &Online::check_deck_silence,
        &Online::resume_serving,
        &Online::serve_ops_supply,
        &Online::resend_hellos,
        &Online::relay_hello_round,
        &Online::revalidate_quarantine,
    };
    if (stale()) return reconnect();
    const Instant seen = std::max(last_frame_at_, wire_.last_seen());
    if (silent_too_long(now() - seen, ctx_.timings.silence)) return SessionResult{std::string(kSilentServerText)};
    deck::Deck view = ctx_.deck_view();
    for (TickStep step : kSteps) {
      if (deck::Outcome e = (this->*step)(view)) return SessionResult{*e};
    }
    poll_roster(ctx_);
    return std::nullopt;
  }

  deck::Outcome ping(deck::Deck&) { return wire_.send_frame(ClientMsg{ClientMsg::Ping{}}); }

  deck::Outcome tick_engine(deck::Deck&) {
    SyncShared& shared = ctx_.shared();
    if (!shared.engine) return std::nullopt;
    return ctx_impl::drive_deck(engine::tick(shared.engine->engine), ctx_);
  }

  deck::Outcome check_deck_silence(deck::Deck& view) { return ctx_.deck.check_silence(view); }
  deck::Outcome resume_serving(deck::Deck& view) { return ctx_.deck.resume_serving(view); }

  deck::Outcome serve_ops_supply(deck::Deck& view) {
    deck::Served served = ctx_.deck.poll_ops_supply(view);
    if (served.error) return served.error;
    return ctx_impl::drive_deck(std::move(served.outputs), ctx_);
  }

  // The one re-send of the Hello to "*": it pays a resend debt a busy server left.
  deck::Outcome resend_hellos(deck::Deck& view) { return ctx_.deck.broadcast_hellos(view); }

  // A Hello to "*" once per Hello round, checked on the keep-alive tick. The server acknowledges a
  // frame when it takes it, not when the peer has it: a frame lost on the way with nothing after it
  // of the same origin (the last of a burst) leaves no gap for the peer to see, and would leave it
  // behind until its next session. The Hello shows each peer how far this device has got; one
  // that lags asks for the rest with a Want, and one that is ahead serves it.
  deck::Outcome relay_hello_round(deck::Deck&) {
    if (now() < relay_hello_at_) return std::nullopt;
    relay_hello_at_ = now() + ctx_.timings.hello_round;
    SyncShared& shared = ctx_.shared();
    if (!shared.engine) return std::nullopt;
    engine::EngineOutputs outputs;
    try {
      auto conn = args_.inputs.db->lock();
      ops_serve::hello_frames(shared.engine->engine, *conn, "*", engine::PeerLane::Relay, outputs);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return ctx_impl::drive_deck(std::move(outputs), ctx_);
  }

  deck::Outcome revalidate_quarantine(deck::Deck& view) {
    return ctx_impl::drive_deck(ctx_.deck.revalidate_quarantine(view), ctx_);
  }

  // ---- local ops and LAN events ----

  std::optional<SessionResult> local_ops() {
    if (stale()) return reconnect();
    SyncShared& shared = ctx_.shared();
    engine::EngineOutputs outputs;
    std::optional<std::string> failed;
    {
      auto conn = args_.inputs.db->lock();
      if (shared.engine) {
        try {
          engine::scan_local_tombstones(shared.engine->engine, *conn);
          ops_serve::register_local_outbound(shared.engine->engine, *conn, outputs);
        } catch (const Error& e) {
          failed = e.what();
        }
      }
    }
    if (auto e = ctx_impl::drive_deck(std::move(outputs), ctx_)) return SessionResult{*e};
    if (failed) return SessionResult{*failed};
    return std::nullopt;
  }

  std::optional<SessionResult> on_link_event(LinkEvent event) {
    using K = LinkEvent;
    return std::visit(
        Overloaded{
            [&](K::Frame& f) {
              return deck_step([&](deck::Deck& view) { return ctx_.deck.on_link_frame(view, f.event); });
            },
            [&](K::LinkClosed& c) {
              return deck_step([&](deck::Deck& view) { return ctx_.deck.on_link_closed(view, c.event); });
            },
            [&](K::LinkUp& u) {
              return deck_step([&](deck::Deck& view) { return ctx_.deck.on_lan_link_up(view, std::move(u.link)); });
            },
            [&](K::WorksReady&) {
              return deck_step([&](deck::Deck& view) { return ctx_.deck.serve_pending_works(view); });
            },
            [&](K::DialPatrol&) { return deck_step([&](deck::Deck&) { return replan_dials(); }); },
            // Empty, Tick, Oplog, HelloRound: the session's own arms already did their work
            [](auto&) -> std::optional<SessionResult> { return std::nullopt; },
        },
        event.kind);
  }

  // A LAN event's work on the deck, once the identity is found unchanged.
  template <class Step>
  std::optional<SessionResult> deck_step(Step step) {
    if (stale()) return reconnect();
    deck::Deck view = ctx_.deck_view();
    if (deck::Outcome outcome = step(view)) return SessionResult{*outcome};
    return std::nullopt;
  }

  deck::Outcome replan_dials() {
    try {
      engine::EngineOutputs hellos = replan_lan(args_.inputs.db, args_.inputs.status, args_.inputs.events,
                                                args_.identity, ctx_.lan_handle.value_or(nullptr), ctx_.shared(),
                                                &ctx_.ads);
      return ctx_impl::drive_deck(std::move(hellos), ctx_);
    } catch (const Error& e) {
      return std::string(e.what());
    }
  }

  SessionArgs& args_;
  Wire& wire_;
  SessionCtx ctx_;
  Instant last_frame_at_ = now();
  Instant relay_hello_at_ = now();  // the next Hello round over the relay
  bool boot_step_queued_ = false;  // a BootStep is on its way through the hub
};

}  // namespace

rt::Awaitable<SessionResult> run_online(SessionArgs& args, const SessionSeams& seams, Wire& wire, Bytes nonce) {
  Online online(args, seams, wire, std::move(nonce));
  co_return co_await online.run();
}

}  // namespace qv::sync::transport::session_loop
