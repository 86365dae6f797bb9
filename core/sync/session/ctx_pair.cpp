/*
 * Connects the session to its PairOpener. The pairing_seam functions pass a server message to the
 * opener and give the actions it returns to on_pair_output, which carries them out against the
 * relay sink, the event channel and the requester's reply. The state they share is
 * ctx.pending_pair: on_pair_slot turns AwaitingSlot into SlotHeld, and the pairing is dropped once
 * the opener's phase is None.
 */
#include "sync/session/ctx_pair.h"

#include <fmt/format.h>
#include <sodium.h>

#include "sync/session/ctx_impl.h"
#include "sync/session/session_end.h"

namespace qv::sync::transport::ctx_impl {

namespace {

// Null while no slot is held or the held slot has no opener. The pointer is borrowed from
// pending_pair and dangles once that is reassigned, as fail_pairing does.
PairOpener* opener_of(SessionCtx& ctx) {
  auto* held = std::get_if<SlotHeld>(&ctx.pending_pair);
  return held && held->opener ? static_cast<PairOpener*>(held->opener.get()) : nullptr;
}

void report(SessionCtx& ctx, SyncEvent::Pair event) { ctx.inputs.events.send(SyncEvent{std::move(event)}); }

std::optional<rt::OneShotSender<PairCodeAnswer>> take_reply(SessionCtx& ctx) {
  auto* held = std::get_if<SlotHeld>(&ctx.pending_pair);
  if (!held || !held->reply) return std::nullopt;
  auto reply = std::move(held->reply);
  // A moved-from optional still counts as filled. Without the reset, a later take_reply or
  // fail_pairing would find a reply that has already been used.
  held->reply.reset();
  return reply;
}

// True when the code reached the requester; otherwise the pairing has been ended.
bool answer_code(SessionCtx& ctx, std::string code) {
  const ReplyOutcome outcome = reply_oneshot(take_reply(ctx), std::move(code));
  if (outcome == ReplyOutcome::Delivered) return true;
  fail_pairing(ctx, std::string(kCodeUnreceivedText), true);
  return false;
}

}  // namespace

// The actions are held by value, so they outlive the opener if a step ends the pairing midway.
std::optional<std::string> on_pair_output(SessionCtx& ctx, PairActions actions) {
  for (PairAction& action : actions) {
    if (auto* send = std::get_if<PairAction::Send>(&action.kind)) {
      if (auto refused = ctx.sink.send_frame(std::move(send->frame)); refused && !send->best_effort) return refused;
    } else if (auto* r = std::get_if<PairAction::Report>(&action.kind)) {
      report(ctx, std::move(r->event));
    } else if (auto* code = std::get_if<PairAction::AnswerCode>(&action.kind)) {
      // answer_code has already ended the pairing through fail_pairing, so the remaining actions
      // are skipped, yet the session itself goes on.
      if (!answer_code(ctx, std::move(code->code))) return std::nullopt;
    } else if (auto* failure = std::get_if<PairAction::AnswerFailure>(&action.kind)) {
      if (auto reply = take_reply(ctx)) std::move(*reply).send(PairCodeAnswer{RequestFailed{failure->text}});
    } else if (auto* end = std::get_if<PairAction::EndSession>(&action.kind)) {
      return end->text;
    }
  }
  // The opener shows that it is done or has failed only by its phase. This check comes after the
  // loop because AnswerFailure still needs the reply kept in pending_pair.
  if (PairOpener* opener = opener_of(ctx); opener && opener->phase() == PairOpener::Phase::None)
    ctx.pending_pair = std::monostate{};
  return std::nullopt;
}

namespace pairing_seam {

std::optional<std::string> on_pair_slot(SessionCtx& ctx, uint64_t slot) {
  auto* waiting = std::get_if<AwaitingSlot>(&ctx.pending_pair);
  if (!waiting) {
    // Nobody waits for this slot (it came after the wait timed out, or twice): close it, so that
    // no joiner enters a pairing that does not exist. The held slot itself stays.
    if (auto* held = std::get_if<SlotHeld>(&ctx.pending_pair); held && held->slot == slot) return std::nullopt;
    (void)ctx.sink.send_frame(ClientMsg{ClientMsg::PairClose{slot}});
    return std::nullopt;
  }
  const Instant now = ctx.now();
  auto opener = std::make_shared<PairOpener>(ctx.identity,
                                             PairOpenerTimings{ctx.timings.pair_slot_wait, ctx.timings.pair_lifetime});
  // The opener is created only now, when the slot arrives, so start and on_slot run back to back
  // with the same instant.
  opener->start(waiting->secret, now);
  // start received its own copy of the secret; this wipes the one in the context.
  sodium_memzero(waiting->secret.data(), waiting->secret.size());
  // The reply must be moved out before pending_pair is assigned below, which destroys the
  // AwaitingSlot that waiting points to.
  auto reply = std::move(waiting->reply);
  PairActions actions = opener->on_slot(slot, now);
  // An opener that refused the slot has no deadline any more; the fallback only fills the field
  // until on_pair_output drops the pairing.
  const Instant deadline = opener->deadline().value_or(now + ctx.timings.pair_lifetime);
  // Stored before the actions run, because take_reply looks for the requester's reply in SlotHeld.
  ctx.pending_pair = SlotHeld{slot, opener, std::string(), deadline, std::move(reply)};
  return on_pair_output(ctx, std::move(actions));
}

std::optional<std::string> on_pair_msg(SessionCtx& ctx, uint64_t slot, Bytes blob) {
  PairOpener* opener = opener_of(ctx);
  if (!opener) return std::nullopt;
  return on_pair_output(ctx, opener->on_pair_msg(ServerMsg::PairMsg{slot, std::move(blob)}));
}

std::optional<std::string> on_peer_joined(SessionCtx& ctx) {
  if (PairOpener* opener = opener_of(ctx)) return on_pair_output(ctx, opener->on_pair_peer(PairEvent::Joined));
  report(ctx, {"joined", std::string(kJoinedDetail)});
  return std::nullopt;
}

std::optional<std::string> on_registered(SessionCtx& ctx, const std::string& device) {
  // The opener's actions already contain the progress event, so it is reported here only when
  // there is no opener.
  if (PairOpener* opener = opener_of(ctx)) return on_pair_output(ctx, opener->on_registered(device));
  report(ctx, {"registering", fmt::format("设备 {} 已注册", device)});
  return std::nullopt;
}

}  // namespace pairing_seam

}  // namespace qv::sync::transport::ctx_impl
