/*
 * Runs a user's command against the live session's context and numbers the roster requests.
 * serve_request picks the handler by kind; a handler makes its checks first, in a fixed order, and
 * changes the context only once they have passed. An accepted command leaves its reply channel in
 * the context (pending_pair, pending_admin or roster_waiter), to be answered later by a server
 * message or a deadline. A user's refresh and the periodic poll draw on one counter and one
 * in-flight record, and the number ties an answer to its waiter.
 */
#include "sync/session/session_requests.h"

#include "oplog/clock.h"
#include "sync/pair/pair_code.h"
#include "sync/session/roster.h"
#include "sync/transport/signing.h"
#include "syncconf/epoch_gate.h"

namespace qv::sync::transport::session_loop {

namespace {

// Sending uses the reply channel up, so a handler returns right after a refusal and must not store
// the channel afterwards.
void answer(rt::OneShotSender<DoneAnswer>& reply, std::string_view text) {
  std::move(reply).send(DoneAnswer{RequestFailed{std::string(text)}});
}
void answer(rt::OneShotSender<PairCodeAnswer>& reply, std::string_view text) {
  std::move(reply).send(PairCodeAnswer{RequestFailed{std::string(text)}});
}

// Looks at the waiter, not at roster_request: a poll in flight with nobody waiting does not block
// a command.
bool operation_outstanding(const SessionCtx& ctx) {
  return !std::holds_alternative<std::monostate>(ctx.pending_pair) || ctx.pending_admin || ctx.roster_waiter;
}

void send_roster_req(SessionCtx& ctx, uint64_t n) { (void)ctx.sink.send_frame(ClientMsg{ClientMsg::RosterReq{n}}); }

RequestVerdict pair_start(SessionCtx& ctx, SessionRequest::PairStart& req) {
  // Checked before the other refusals, so a rotated identity ends the session even when the engine
  // is missing or another operation runs.
  if (identity_rotated(*ctx.inputs.db, ctx.identity)) {
    answer(req.reply, kEpochPairText);
    return RequestVerdict::Reconnect;
  }
  if (!ctx.shared().engine) return answer(req.reply, kNotBootstrappedText), RequestVerdict::GoOn;
  if (!std::holds_alternative<std::monostate>(ctx.pending_pair))
    return answer(req.reply, kPairRunningText), RequestVerdict::GoOn;
  // A running pairing was told apart above for its own text, so only the other two operations are
  // left to test.
  if (ctx.pending_admin || ctx.roster_waiter) return answer(req.reply, kBusyText), RequestVerdict::GoOn;
  // The pairing is recorded only once PairOpen was handed over.
  if (ctx.sink.send_frame(ClientMsg{ClientMsg::PairOpen{}})) return RequestVerdict::GoOn;
  // This deadline covers the wait for the server's slot only; once the state is SlotHeld, the loop
  // reads the deadline held there.
  ctx.pending_pair = AwaitingSlot{std::move(req.reply), pair::gen_secret(), ctx.now() + ctx.timings.pair_slot_wait};
  return RequestVerdict::GoOn;
}

RequestVerdict admin_device(SessionCtx& ctx, SessionRequest::AdminDevice& req) {
  if (identity_rotated(*ctx.inputs.db, ctx.identity)) {
    answer(req.reply, kEpochAdminText);
    return RequestVerdict::Reconnect;
  }
  if (auto text = require_server_support(ctx)) return answer(req.reply, *text), RequestVerdict::GoOn;
  if (operation_outstanding(ctx)) return answer(req.reply, kBusyText), RequestVerdict::GoOn;
  // Tested before signing, so a malformed target never gets a signature.
  if (!clock::is_canonical_device_id(req.target)) return answer(req.reply, kBadTargetText), RequestVerdict::GoOn;
  // The input includes this session's challenge nonce, which ties the signature to this login as
  // well as to the target and the action.
  const auto input = signing_input_device_admin(ctx.challenge_nonce, ctx.identity.account_id,
                                                ctx.identity.device_id, req.target, req.action);
  const Signature sig = sign_with_device_key(ctx.signing_seed, input);
  // Recorded before the frame goes out: the receipt may follow at once.
  ctx.pending_admin = PendingAdmin{req.target, ctx.now() + ctx.timings.admin_wait, std::move(req.reply), req.action};
  (void)ctx.sink.send_frame(ClientMsg{ClientMsg::DeviceAdmin{ctx.identity.account_id, req.target, req.action,
                                                             Bytes(sig.begin(), sig.end())}});
  return RequestVerdict::GoOn;
}

RequestVerdict roster_refresh(SessionCtx& ctx, SessionRequest::RosterRefresh& req) {
  if (identity_rotated(*ctx.inputs.db, ctx.identity)) {
    answer(req.reply, kEpochRosterText);
    return RequestVerdict::Reconnect;
  }
  if (auto text = require_server_support(ctx)) return answer(req.reply, *text), RequestVerdict::GoOn;
  if (operation_outstanding(ctx)) return answer(req.reply, kBusyText), RequestVerdict::GoOn;
  // No waiter can exist here, since operation_outstanding was just false; arming therefore takes
  // nobody's reply channel away.
  auto [send, n] = arm_roster_request(ctx, ctx.now(), std::move(req.reply));
  if (send) send_roster_req(ctx, n);
  return RequestVerdict::GoOn;
}

}  // namespace

RequestVerdict refuse_while_dialing(SessionRequest request) {
  return std::visit(
      [](auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, SessionRequest::ServerChanged>) return RequestVerdict::Reconnect;
        else {
          // The overload follows the type of the reply channel, so a new request kind needs a
          // reply member of one of the two types to compile.
          answer(kind.reply, kDialingText);
          return RequestVerdict::GoOn;
        }
      },
      request.kind);
}

RequestVerdict serve_request(SessionCtx& ctx, SessionRequest request) {
  return std::visit(
      [&](auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, SessionRequest::ServerChanged>) return RequestVerdict::Reconnect;
        else if constexpr (std::is_same_v<T, SessionRequest::PairStart>) return pair_start(ctx, kind);
        else if constexpr (std::is_same_v<T, SessionRequest::AdminDevice>) return admin_device(ctx, kind);
        else return roster_refresh(ctx, kind);
      },
      request.kind);
}

std::pair<bool, uint64_t> arm_roster_request(SessionCtx& ctx, Instant now, rt::OneShotSender<DoneAnswer> reply) {
  bool send = false;
  uint64_t n = 0;
  // Joins the request in flight only if its shared time outlasts the new waiter, so the waiter's
  // deadline passes before a poll replaces the number. With a wait of 10 s and 15 s left, the
  // refresh joins; with exactly 10 s left it gets a new number.
  if (!ctx.roster_request || ctx.roster_request->shared_until - now <= ctx.timings.roster_wait) {
    n = ctx.next_request_n++;
    ctx.roster_request = RosterRequestInFlight{n, now + ctx.roster_poll_period};
    // A refresh that sends counts as a poll too, so the tick count starts over.
    ctx.tick_count = 0;
    send = true;
  } else {
    n = ctx.roster_request->n;
  }
  ctx.roster_waiter.reset();  // a waiter still there loses its reply channel
  ctx.roster_waiter = RosterWaiter{n, std::move(reply), now + ctx.timings.roster_wait};
  return {send, n};
}

// With a request on record the clock decides and the tick count is ignored; without one, the tenth
// tick since the last send is due. The count runs on while a request is on record, so after a nack
// the next poll may be due at once.
void poll_roster(SessionCtx& ctx) {
  if (!ctx.roster_supported) return;
  ++ctx.tick_count;
  const Instant now = ctx.now();
  const bool due = ctx.roster_request ? now >= ctx.roster_request->shared_until : ctx.tick_count >= 10;
  if (!due) return;
  const uint64_t n = ctx.next_request_n++;
  ctx.roster_request = RosterRequestInFlight{n, now + ctx.roster_poll_period};
  ctx.tick_count = 0;
  send_roster_req(ctx, n);
}

// A number other than the waiter's is ignored: a result for 3 leaves a waiter for 4 waiting. The
// waiter is taken out of the context before it is answered, so it gets one answer at most.
void finish_roster_request(SessionCtx& ctx, uint64_t n, DoneAnswer result) {
  if (!ctx.roster_waiter || ctx.roster_waiter->n != n) return;
  RosterWaiter waiter = std::move(*ctx.roster_waiter);
  ctx.roster_waiter.reset();
  std::move(waiter.reply).send(std::move(result));
}

// Drops the waiter but keeps roster_request, so a later refresh can still join it while enough
// shared time is left.
void fail_roster_request_timeout(SessionCtx& ctx) {
  if (!ctx.roster_waiter) return;
  finish_roster_request(ctx, ctx.roster_waiter->n, DoneAnswer{RequestFailed{std::string(kRosterTimeoutText)}});
}

// The record goes first, so no later refresh joins a refused request. Record and waiter are
// matched separately, because either may be absent or carry another number.
void fail_roster_request_nack(SessionCtx& ctx, uint64_t n, const std::string& text) {
  if (ctx.roster_request && ctx.roster_request->n == n) ctx.roster_request.reset();
  finish_roster_request(ctx, n, DoneAnswer{RequestFailed{text}});
}

// The waiter is answered before the reset, while its number is still there to match. Clearing
// roster_supported also stops poll_roster until it is set again.
void fail_roster_request_disconnected(SessionCtx& ctx) noexcept {
  if (ctx.roster_waiter)
    finish_roster_request(ctx, ctx.roster_waiter->n, DoneAnswer{RequestFailed{std::string(kRosterDisconnectedText)}});
  ctx.roster_revision.reset();
  ctx.roster_devices.reset();
  ctx.roster_request.reset();
  ctx.roster_waiter.reset();
  ctx.next_request_n = 0;
  ctx.tick_count = 0;
  ctx.roster_supported = false;
}

}  // namespace qv::sync::transport::session_loop
