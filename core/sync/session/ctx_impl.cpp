/*
 * Turns server messages into changes of session state and, where needed, frames to send.
 * on_server_msg picks a handler by message type, and the handler returns nothing to go on or a
 * text that ends the session. Engine work follows one path: a step fills an EngineOutputs under
 * whatever lock it needs, and drive_deck hands it to the deck once that lock is gone. Peer
 * messages keep boot_candidates as the list of online peers, which commit_bootstrap reads when it
 * brings up the engine and the LAN side. fail_pairing is the common exit for a pairing that breaks
 * off.
 */
#include "sync/session/ctx_impl.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"
#include "sync/session/receipts.h"
#include "sync/session/roster.h"
#include "sync/session/session_end.h"
#include "sync/session/session_requests.h"
#include "sync/transport/nack_text.h"
#include "sync/transport/status_events.h"
#include "syncconf/config.h"

namespace qv::sync::transport::ctx_impl {

namespace {

using engine::EngineOutputs;

constexpr std::string_view kPeerLeftText = "对方离开(配对码不对,或对方取消)";

bool one_of(const std::string& code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

void pair_event(SessionCtx& ctx, std::string phase, std::string detail) {
  ctx.inputs.events.send(SyncEvent{SyncEvent::Pair{std::move(phase), std::move(detail)}});
}

// Gives the error to one taker, tried in order: the pairing, the admin request, then the status
// line. With both pending, "busy" ends the pairing and leaves the admin request waiting, while
// "unknown_device" is no pairing code and so reaches the admin request.
void on_err(SessionCtx& ctx, const ServerMsg::Err& err) {
  std::string text = nack_text(err.code, err.msg);
  // The empty branch is deliberate in effect: with the mark set, the error skips both pending
  // requests and falls through to the status update at the end.
  if (ctx.late_errors_to_status) {
  } else if (!std::holds_alternative<std::monostate>(ctx.pending_pair) &&
             one_of(err.code, {"bad_slot", "busy", "seat_limit", "account_full", "device_id_taken", "bad_request",
                               "auth_failed", "internal"})) {
    // "bad_slot" is the one code here that sends no PairClose; "busy", for example, closes a slot
    // that is held.
    return fail_pairing(ctx, std::move(text), err.code != "bad_slot");
  } else if (ctx.pending_admin && one_of(err.code, {"bad_request", "unknown_device", "internal", "auth_failed", "busy"})) {
    return complete_pending_request(ctx, DoneAnswer{RequestFailed{std::move(text)}});
  }
  update_status(ctx.inputs.status, ctx.inputs.events, [&](SyncStatus& s) { s.error = text; });
}

// Releases the peer's pulls, grants the boost, then runs the LAN step; a failure in one step
// returns before the later ones. Without an engine only the LAN steps and the candidate list are
// touched.
std::optional<std::string> peer_online(SessionCtx& ctx, const std::string& device) {
  SyncShared& shared = ctx.shared();
  if (shared.engine) {
    if (auto e = drive_deck(engine::release_pulls_of_session(shared.engine->engine, device), ctx)) return e;
    EngineOutputs boost;
    std::optional<std::string> result;
    try {
      ops_serve::grant_online_boost(shared.engine->engine, device, boost);
    } catch (const Error& e) {
      result = e.what();
    }
    // The boost may throw after it has filled part of its outputs, so these go out first and the
    // caught text is returned only afterwards.
    if (auto e = drive_deck(std::move(boost), ctx)) return e;
    if (result) return result;
  }
  if (auto e = drive_deck(ctx.lan.on_peer_online(ctx, device), ctx)) return e;
  ctx.lan.note_peer_online(shared, device);
  // A repeated online message must not add the device twice, since on_peer publishes the list's
  // size as peers_online.
  if (std::find(ctx.boot_candidates.begin(), ctx.boot_candidates.end(), device) == ctx.boot_candidates.end())
    ctx.boot_candidates.push_back(device);
  return std::nullopt;
}

std::optional<std::string> peer_offline(SessionCtx& ctx, const std::string& device) {
  SyncShared& shared = ctx.shared();
  std::erase(ctx.boot_candidates, device);
  if (shared.engine) {
    if (auto e = drive_deck(engine::release_pulls_of_offline(shared.engine->engine, device), ctx)) return e;
  }
  if (shared.engine && shared.link_set.size() > 0) {
    EngineOutputs hellos;
    // The peer is gone from the relay: a link to it carries the Hello, else its relay mailbox does.
    const engine::PeerLane lane = shared.link_set.has_link(device) ? engine::PeerLane::Lan : engine::PeerLane::Relay;
    {
      // The lock covers only the building of the Hello frames; the block ends before drive_deck
      // delivers them.
      auto conn = ctx.inputs.db->lock();
      if (!shared.engine) panic("上一行已查");
      if (engine::pull_slot_of_peer(shared.engine->engine, device)) {
        try {
          ops_serve::hello_frames(shared.engine->engine, *conn, device, lane, hellos);
        } catch (const Error& e) {
          return std::string(e.what());
        }
      }
    }
    if (auto e = drive_deck(std::move(hellos), ctx)) return e;
  }
  // If the snapshot was being asked from this peer, that request is given up here, so that on_peer
  // can go on to send_boot_msg when there is no engine yet.
  if (ctx.boot_target == device) discard_boot_file(ctx);
  return std::nullopt;
}

// The list is updated before it is counted: with two peers online, a repeated "online" from one
// still gives 2, and its "offline" then gives 1.
std::optional<std::string> on_peer(SessionCtx& ctx, const ServerMsg::Peer& peer) {
  if (auto e = peer.online ? peer_online(ctx, peer.device) : peer_offline(ctx, peer.device)) return e;
  const uint64_t online = ctx.boot_candidates.size();
  update_status(ctx.inputs.status, ctx.inputs.events, [&](SyncStatus& s) { s.peers_online = online; });
  if (!ctx.shared().engine) return send_boot_msg(ctx);
  return std::nullopt;
}

// A failed intake ends the session with its text and a snapshot message goes on to on_boot_msg;
// other outcomes need nothing more from the session.
std::optional<std::string> on_deliver(SessionCtx& ctx, const ServerMsg::Deliver& d) {
  deck::Deck view = ctx.deck_view();
  deck::IntakeOutcome outcome = ctx.deck.accept_frame(view, d.from, d.to, d.blob);
  if (auto* failed = std::get_if<deck::IntakeFailed>(&outcome)) return failed->text;
  if (auto* boot = std::get_if<deck::IntakeBoot>(&outcome)) return on_boot_msg(ctx, d.from, std::move(boot->msg));
  return std::nullopt;
}

std::optional<std::string> on_pair_peer(SessionCtx& ctx, PairEvent event) {
  if (event == PairEvent::Joined) return pairing_seam::on_peer_joined(ctx);  // it reports "joined"
  // The peer has left, so the pairing fails without a PairClose. The check keeps a late notice
  // from building a failure for a pairing that is already over.
  if (!std::holds_alternative<std::monostate>(ctx.pending_pair)) fail_pairing(ctx, std::string(kPeerLeftText), false);
  return std::nullopt;
}

}  // namespace

// Takes the message by value, so that handlers can move blobs and device lists out of it. Branches
// without a return of their own reach the final nullopt, and the session goes on.
std::optional<std::string> on_server_msg(SessionCtx& ctx, ServerMsg msg) {
  return std::visit(
      [&](auto& m) -> std::optional<std::string> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ServerMsg::Err>) {
          on_err(ctx, m);
        } else if constexpr (std::is_same_v<M, ServerMsg::Deliver>) {
          return on_deliver(ctx, m);
        } else if constexpr (std::is_same_v<M, ServerMsg::Ack>) {
          return on_ack(ctx, m.n);
        } else if constexpr (std::is_same_v<M, ServerMsg::Nack>) {
          return on_nack(ctx, m.n, m.code);
        } else if constexpr (std::is_same_v<M, ServerMsg::Registered>) {
          return pairing_seam::on_registered(ctx, m.device);  // it reports "registering"
        } else if constexpr (std::is_same_v<M, ServerMsg::PairSlot>) {
          return pairing_seam::on_pair_slot(ctx, m.slot);
        } else if constexpr (std::is_same_v<M, ServerMsg::PairMsg>) {
          return pairing_seam::on_pair_msg(ctx, m.slot, std::move(m.blob));
        } else if constexpr (std::is_same_v<M, ServerMsg::PairPeer>) {
          return on_pair_peer(ctx, m.event);
        } else if constexpr (std::is_same_v<M, ServerMsg::Peer>) {
          return on_peer(ctx, m);
        } else if constexpr (std::is_same_v<M, ServerMsg::Roster>) {
          EngineOutputs outputs;
          on_roster(ctx, m.request, m.revision, std::move(m.devices), outputs);
          return drive_deck(std::move(outputs), ctx);
        } else if constexpr (std::is_same_v<M, ServerMsg::DeviceAdminOk>) {
          // Both target and action must match; a receipt for some other admin step leaves the
          // pending request waiting for its own.
          if (ctx.pending_admin && ctx.pending_admin->target == m.target && ctx.pending_admin->action == m.action)
            complete_pending_request(ctx, DoneAnswer{std::monostate{}});
        } else if constexpr (std::is_same_v<M, ServerMsg::RosterNack>) {
          session_loop::fail_roster_request_nack(ctx, m.n, nack_text(m.code, ""));
        }
        // Challenge, Authed, SeatLease, Pong, AccountStatusV1: nothing.
        return std::nullopt;
      },
      msg.kind);
}

std::optional<std::string> drive_deck(EngineOutputs outputs, SessionCtx& ctx) {
  if (outputs.empty()) return std::nullopt;
  deck::Deck view = ctx.deck_view();
  return ctx.deck.deliver_outputs(view, std::move(outputs));
}

// Works in two halves. Under the db and clock locks it assembles the engine and collects three
// sets of outputs; with the locks released it starts the LAN side, sets the status and delivers
// the sets in order.
std::optional<std::string> commit_bootstrap(SessionCtx& ctx) {
  SyncShared& shared = ctx.shared();
  const std::vector<std::string> candidates(ctx.boot_candidates.begin(), ctx.boot_candidates.end());
  EngineOutputs a, b, c;
  std::optional<std::string> r_b, r_c;
  engine::QuarantineSummary summary;
  {
    auto conn = ctx.inputs.db->lock();
    auto clock = ctx.inputs.clock->lock();
    if (auto e = assemble_engine(shared, *conn, ctx.identity)) return e;
    shared.newer_peer_noticed = false;
    shared.clock_skew_noticed = false;
    if (!shared.engine) return std::string(kNoEngineAfterCommitText);
    engine::SyncEngine& eng = shared.engine->engine;
    try {
      // A failed restart returns at once, before the LAN side starts or the status says "online".
      // The two later steps only note their failure, so the start-up still gets that far.
      a = engine::restart_after_bootstrap(eng, *conn, last_pushed(*conn));
    } catch (const Error& e) {
      return std::string(e.what());
    }
    for (const std::string& peer : candidates) {
      // Pulls are released for peers already online only while the engine has a relay session;
      // they join set a and so are delivered with the restart's own outputs.
      if (!eng.relay_session) break;
      for (auto& o : engine::release_pulls_of_session(eng, peer)) a.push_back(std::move(o));
    }
    try {
      ops_serve::register_local_outbound(eng, *conn, b);
    } catch (const Error& e) {
      r_b = e.what();
    }
    try {
      engine::revalidate_quarantine(eng, *conn, *clock, c);
    } catch (const Error& e) {
      r_c = e.what();
    }
    // Taken while the locks are held and carried out by value, because the status is written after
    // the block.
    summary = engine::quarantine_summary(eng);
  }
  start_lan(ctx.lan_handle.value_or(nullptr), shared, ctx.inputs.db, ctx.inputs.status, ctx.inputs.events,
            ctx.identity);
  ctx.lan.clear_online_peers(shared);
  shared.dials->set_patrol_instant(ctx.now());
  update_status(ctx.inputs.status, ctx.inputs.events, [&](SyncStatus& s) {
    s.state = "online";
    s.error.reset();
    s.quarantined = summary.quarantined;
    s.poison_breaker = summary.poison_breaker;
  });
  if (auto e = drive_deck(std::move(a), ctx)) return e;
  if (auto e = drive_deck(std::move(b), ctx)) return e;
  // Each noted failure is returned only after its own step's outputs are out. If registering the
  // local operations fails, a and b are still delivered, then r_b ends the start-up and c is not
  // sent.
  if (r_b) return r_b;
  if (auto e = drive_deck(std::move(c), ctx)) return e;
  if (r_c) return r_c;
  deck::Deck view = ctx.deck_view();
  // The first serving pass comes after the start-up outputs; the signal is raised only when all of
  // this has succeeded.
  deck::Served served = ctx.deck.serve_peer(view);
  if (served.error) return served.error;
  if (auto e = drive_deck(std::move(served.outputs), ctx)) return e;
  shared.works_signal->raise();
  return std::nullopt;
}

void fail_pairing(SessionCtx& ctx, std::string text, bool send_close) {
  // The pairing leaves the context before anyone is told, so a further call finds none and sends
  // no second "failed" event. The opener, if there is one, goes with the local at the end of the
  // function, and its destructor wipes the secret.
  PendingPair taken = std::move(ctx.pending_pair);
  // A moved-from variant keeps its old alternative, so the reset to monostate has to be explicit.
  ctx.pending_pair = std::monostate{};
  if (std::holds_alternative<std::monostate>(taken)) return;
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (!std::is_same_v<P, std::monostate>) {
          if (p.reply) std::move(*p.reply).send(PairCodeAnswer{RequestFailed{text}});
        }
        if constexpr (std::is_same_v<P, SlotHeld>) {
          // Only a held slot has a number to close. If the pairing was still waiting, a PairSlot
          // that comes later is closed by on_pair_slot. The send result is ignored, as the pairing
          // is over either way.
          if (send_close) (void)ctx.sink.send_frame(ClientMsg{ClientMsg::PairClose{p.slot}});
        }
      },
      taken);
  pair_event(ctx, "failed", std::move(text));
}

// The pairing messages are ctx_pair.cpp's, the snapshot steps ctx_boot.cpp's.

}  // namespace qv::sync::transport::ctx_impl
