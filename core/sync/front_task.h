// The front task of a space: the body of its sync task. Pass after pass it reads the space's sync
// configuration and holds back (not joined, damaged configuration, epoch switch pending) or
// assembles the engine and runs one relay session; after the session it reconnects at once, after
// a back-off or after a disk-space pause, or ends with a restart text. Between sessions it keeps the
// LAN links and the session-less deck going and answers the commands that need a session with the
// reason why there is none.
//
// Locks: "db" only around the synchronous steps of a pass (identity; pending epoch; advert owner,
// adverts and engine assembly in one hold) and for the identity check after a session, never
// across a wait; "ops works" once after each session; "status" inside each status change. Never
// two of them at once.
//
// The hooks (FrontHooks) are how the program's setup hands in the relay session loop, the
// session-less deck, the LAN seat and the LAN pumps; tests hand in recorders. The front task stands
// above everything it runs: the layers below see only what front_shared.h lends them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/rt/fwd.h"
#include "sync/supervisor.h"
#include "sync/transport/front_shared.h"

namespace qv::sync::transport {

inline constexpr std::string_view kReasonNotJoined = "尚未加入账户";
inline constexpr std::string_view kReasonDamaged = "同步配置异常";
inline constexpr std::string_view kReasonEpoch = "纪元切换进行中,暂不能发起配对";
inline constexpr std::string_view kReasonEngineRetry = "同步引擎装配失败(重试中)";
inline constexpr std::string_view kReasonReconnect = "未连接服务器(重连中)";
inline constexpr std::string_view kReasonDiskPaused = "初始同步因空间不足暂停中";
inline constexpr std::string_view kMissingDeviceId = "sync_meta 缺 device_id";
inline constexpr std::string_view kBadKAccLength = "账户材料 K_acc 长度不对";

enum class WaitEnd { Elapsed, Recheck, Stopped };

struct FrontHooks {
  SessionRunner session;                  // none: session_loop::run_session
  std::shared_ptr<SessionlessDeck> deck;  // none: every link event is dropped (front task tests)
  LanSeatMaker lan;                       // none: no LAN seat
  std::shared_ptr<LinkPumps> pumps;       // the LAN links' read and write loops
  SyncTimings timings;
};

// The task body. Ends with a restart text only after RestartNeeded.
rt::Awaitable<std::optional<std::string>> run_space_sync(supervisor::SyncTaskInputs inputs, FrontHooks hooks);
supervisor::SyncTaskBody make_sync_task_body(FrontHooks hooks);

// Completes when the stop flag turns true (or its sender is gone).
rt::Awaitable<void> wait_stop(rt::WatchReceiver<bool> stop);
// The session raced against the stop flag, which is looked at first: none when stopped.
rt::Awaitable<std::optional<SessionResult>> run_session_until_stop(const SessionRunner& runner, SessionArgs args);

// The next link event (HubStop and HubRequest come back as they are). DialPatrol fires only with
// an engine, HelloRound at hello_deadline; each clears its deadline (its handler sets the next). A
// closed frame or ended channel panics; a closed link-up channel turns its arm off.
using LinkSetNext = std::variant<LinkEvent, HubStop, HubRequest, std::monostate /* deadline */>;
rt::Awaitable<LinkSetNext> run_link_set(FrontShared& front, std::optional<Instant> deadline);

// The wait while no session runs; see the header comment.
rt::Awaitable<WaitEnd> wait_between_sessions(std::optional<Instant> deadline, supervisor::SyncTaskInputs& inputs,
                                             FrontShared& front, SessionlessDeck& deck, std::string_view reason,
                                             const SyncIdentity* identity);

// Two bytes of the random source, little-endian, modulo 500.
uint64_t retry_jitter_ms();
// The identity's pieces as the configuration reader checks them; qv::Error with the texts above.
std::string missing_device_id(std::optional<std::string> device_id);
Key32 bad_k_acc_length(std::span<const uint8_t> material);
// The one statement that marks a space bootstrapped; an existing row fails it (a constraint).
void store_account_insert(const Conn& conn, std::string_view timestamp);

}  // namespace qv::sync::transport
