// The command requests a relay session serves (SessionRequest: ServerChanged, PairStart,
// AdminDevice, RosterRefresh), the per-operation state they leave in the context, and the roster
// request bookkeeping: RosterReq numbers from 0 per session, one request in flight shared by a
// refresh that comes while it has more than the waiter's time left, one waiter with its deadline,
// and the periodic poll of the keep-alive pass.
//
// At most one operation is outstanding per session: a pairing, a device-administration request or
// a roster waiter. Every refusal is an answer on the request's reply channel; only the epoch texts
// also end the session (Reconnect), so the front task can carry out the switch.
#pragma once

#include <optional>
#include <string>

#include "sync/session/session_ctx.h"

namespace qv::sync::transport::session_loop {

inline constexpr std::string_view kDialingText = "正在连接服务器,请稍后再试";
inline constexpr std::string_view kEpochPairText = "纪元切换进行中,暂不能发起配对";
inline constexpr std::string_view kEpochAdminText = "纪元切换进行中,暂不能管理设备";
inline constexpr std::string_view kEpochRosterText = "纪元切换进行中,暂不能取设备名单";
inline constexpr std::string_view kNotBootstrappedText = "正在初始同步,完成后再发起配对";
inline constexpr std::string_view kPairRunningText = "已有配对在进行中";
inline constexpr std::string_view kBusyText = "已有操作在进行中,请稍后再试";
inline constexpr std::string_view kBadTargetText = "设备编号形态不合法";
inline constexpr std::string_view kRosterTimeoutText = "获取设备名单超时,请重试";
inline constexpr std::string_view kRosterDisconnectedText = "连接断开,未能取得设备名单";

// What serving a request leaves for the loop.
enum class RequestVerdict { GoOn, Reconnect };

// While dialing: ServerChanged is Reconnect, the others are answered kDialingText.
RequestVerdict refuse_while_dialing(SessionRequest request);

// Online: the checks in order; the sends go to the session's relay sink (a refused hand-over ends
// the session later, from the sink's own failure).
RequestVerdict serve_request(SessionCtx& ctx, SessionRequest request);

// Registers the waiter; true when a new RosterReq with the returned number must be sent.
std::pair<bool, uint64_t> arm_roster_request(SessionCtx& ctx, Instant now, rt::OneShotSender<DoneAnswer> reply);
// The keep-alive pass's poll (only once the server sent a Roster): a RosterReq when due.
void poll_roster(SessionCtx& ctx);
// Answers the waiter of number n, if it waits for n.
void finish_roster_request(SessionCtx& ctx, uint64_t n, DoneAnswer result);
void fail_roster_request_timeout(SessionCtx& ctx);
void fail_roster_request_nack(SessionCtx& ctx, uint64_t n, const std::string& text);
// The waiter answered kRosterDisconnectedText and the roster state reset (the poll period stays).
void fail_roster_request_disconnected(SessionCtx& ctx) noexcept;

}  // namespace qv::sync::transport::session_loop
