/*
 * Settles what still waits on a session when it ends, and answers single requesters while it runs.
 * Each reply channel is taken out of its holder before it is used, so a request is answered at
 * most once and an empty slot is a normal case.
 */
#include "sync/session/session_end.h"

#include "sync/session/ctx_impl.h"
#include "sync/session/session_requests.h"
#include "sync/transport/status_events.h"

namespace qv::sync::transport {

void end_session(SessionCtx& ctx) noexcept {
  ctx_impl::discard_boot_sender(ctx);
  // The request may already have reached the server, so the text leaves its effect open instead of
  // reporting a refusal.
  complete_pending_request(ctx, DoneAnswer{RequestFailed{std::string(kAdminDisconnectedText)}});
  session_loop::fail_roster_request_disconnected(ctx);
  // The gate is kept (see roster.h); only the link summary is refreshed, then the roster hidden.
  update_status(ctx.inputs.status, ctx.inputs.events, [&](SyncStatus& s) {
    refresh_link_summary(ctx.shared(), s);
    s.roster.reset();
  });
}

void complete_pending_request(SessionCtx& ctx, DoneAnswer result) {
  if (!ctx.pending_admin) return;
  PendingAdmin admin = std::move(*ctx.pending_admin);
  // Emptying the slot before the send makes a later call, such as the one from end_session, return
  // at the check above.
  ctx.pending_admin.reset();
  std::move(admin.reply).send(std::move(result));
}

namespace ctx_impl {
ReplyOutcome reply_oneshot(std::optional<rt::OneShotSender<PairCodeAnswer>> reply, std::string code) {
  if (!reply) return ReplyOutcome::NoRequester;
  return std::move(*reply).send(PairCodeAnswer{std::move(code)}) ? ReplyOutcome::Delivered
                                                                  : ReplyOutcome::RequesterGone;
}
}  // namespace ctx_impl

namespace session_loop {
std::variant<ServerMsg, std::string> server_frame_undecodable(std::optional<ServerMsg> decoded) {
  if (!decoded) return std::string(kUndecodableText);
  return std::move(*decoded);
}
}  // namespace session_loop

}  // namespace qv::sync::transport
