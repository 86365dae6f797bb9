// The end of a relay session, whatever ended it: everything that waits on the session gets its
// answer, the session's own snapshot files go, and the status loses what described the live
// connection. Also the two ways a session answers a waiting command while it runs.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "sync/session/session_ctx.h"

namespace qv::sync::transport {

inline constexpr std::string_view kAdminDisconnectedText = "连接断开,未能确认是否已生效";

// Runs once, as the first step of releasing a context, in this order: the served snapshot file
// discarded; the device-administration requester answered kAdminDisconnectedText; the roster
// waiter answered and the roster state reset; the link summary refreshed; the status roster
// absent. The roster gate stays as the last accepted roster left it. Never fails.
void end_session(SessionCtx& ctx) noexcept;

// Takes pending_admin out and answers it with result (dropped when none waits or its requester
// has gone).
void complete_pending_request(SessionCtx& ctx, DoneAnswer result);

namespace ctx_impl {
enum class ReplyOutcome { NoRequester, Delivered, RequesterGone };
// Hands the pairing code to the pair-start requester.
ReplyOutcome reply_oneshot(std::optional<rt::OneShotSender<PairCodeAnswer>> reply, std::string code);
}  // namespace ctx_impl

namespace session_loop {
inline constexpr std::string_view kUndecodableText = "服务器帧无法解码(两端版本不一致?)";
// The decoded message unchanged, or for any decode failure the text above.
std::variant<ServerMsg, std::string> server_frame_undecodable(std::optional<ServerMsg> decoded);
}  // namespace session_loop

}  // namespace qv::sync::transport
