// One relay session of one space: dial and log in while the LAN work goes on, then one loop that
// reacts to everything a live session must react to (server messages, command requests, the
// keep-alive tick, the deadlines of outstanding operations, the local op log, the LAN links) until
// the session ends. It is the front task's SessionRunner.
//
// The session reads the front task's event hub and adds one producer of its own: the items of its
// dial task and of its WebSocket reader, tagged with the session's generation so that an item left
// over from an earlier session is dropped. The reader keeps one message in flight (it reads the
// next one only once the loop took the last), and every message or control frame refreshes the
// instant of the last sign of life. Sends go through one writer task in order; a refused send ends
// the session with "发送失败:{}". Arrival order in the hub stands in for a random choice among
// ready arms.
//
// Dropping the session at any wait (the front task's stop) aborts its dial, reader and writer,
// closes the socket and releases the context, whose destructor answers every waiting requester.
#pragma once

#include <chrono>

#include "sync/session/session_ctx.h"

namespace qv::sync::transport::session_loop {

inline constexpr std::string_view kStreamEndedText = "连接断开";
inline constexpr std::string_view kServerClosedText = "服务器关闭了连接";
inline constexpr std::string_view kSilentServerText = "服务器长时间无响应,重连";
inline constexpr std::string_view kPairSlotTimeoutText = "等服务器分配配对槽超时";
inline constexpr std::string_view kPairTimeoutText = "配对超时(配对码 10 分钟内有效)";
inline constexpr std::string_view kAdminTimeoutText = "服务器未在预期时间内回执,请稍后重试";

// The session with the default seams (the program's setup passes this).
rt::Awaitable<SessionResult> run_session(SessionArgs args);
// The session with the given seams (tests pass recording fakes).
SessionRunner session_runner(SessionSeams seams);

// True when the server has been silent too long at a keep-alive tick: the elapsed time counted in
// whole seconds (whole milliseconds for a limit below a second or not in whole seconds) reaches
// the limit.
bool silent_too_long(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds limit);

}  // namespace qv::sync::transport::session_loop
