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
// The seams (FrontHooks) stand for subsystems built elsewhere: the relay session loop, the
// session-less frame deck and the LAN networking. The program's setup passes the real ones as they
// come; until then the defaults below run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <variant>

#include "base/rt/fwd.h"
#include "base/rt/unbounded_channel.h"
#include "sync/engine/engine_output.h"
#include "sync/supervisor.h"
#include "sync/transport/event_hub.h"
#include "sync/transport/lan_records.h"
#include "sync/transport/shared.h"
#include "syncconf/config.h"

namespace qv::sync::transport {

inline constexpr std::string_view kReasonNotJoined = "尚未加入账户";
inline constexpr std::string_view kReasonDamaged = "同步配置异常";
inline constexpr std::string_view kReasonEpoch = "纪元切换进行中,暂不能发起配对";
inline constexpr std::string_view kReasonEngineRetry = "同步引擎装配失败(重试中)";
inline constexpr std::string_view kReasonReconnect = "未连接服务器(重连中)";
inline constexpr std::string_view kReasonDiskPaused = "初始同步因空间不足暂停中";
inline constexpr std::string_view kMissingDeviceId = "sync_meta 缺 device_id";
inline constexpr std::string_view kBadKAccLength = "账户材料 K_acc 长度不对";

// Every duration of the front task; tests shorten them.
struct SyncTimings {
  std::chrono::milliseconds backoff_unit{1000};  // one back-off step ("a second")
  uint64_t backoff_cap = 60;                     // in units
  std::chrono::milliseconds disk_pause{300000};
  std::chrono::milliseconds keepalive{30000};   // first tick one period after the start
  // The relay session's.
  std::chrono::milliseconds silence{90000};         // no server message this long ends a session
  std::chrono::milliseconds pair_slot_wait{15000};  // PairOpen until PairSlot
  std::chrono::milliseconds pair_lifetime{600000};  // a held pairing slot
  std::chrono::milliseconds admin_wait{15000};      // DeviceAdmin until its receipt
  std::chrono::milliseconds roster_wait{8000};      // a roster waiter; also the RosterReq share margin
  std::chrono::milliseconds boot_wait{30000};       // a snapshot request or transfer step
  // Hello rounds: the LAN's while dialling, and the online relay session's Hello to every device.
  std::chrono::milliseconds hello_round{60000};
  std::chrono::seconds lan_silence{90};             // a LAN link silent this long is closed
};

// How a session ended when it did not fail with a text.
struct SessionEnd {
  struct Reconnect {};
  struct RuntimeGone {};
  struct DiskPaused {};
  struct RestartNeeded {
    std::string text;
  };
  std::variant<Reconnect, RuntimeGone, DiskPaused, RestartNeeded> kind;
};
// A text: the session failed (dial, login, silence, protocol error) with that user text.
using SessionResult = std::variant<std::string, SessionEnd>;

enum class WaitEnd { Elapsed, Recheck, Stopped };

// One event of the link channels and deadlines, in this order: Empty (after an answered command),
// the keep-alive tick, new op log rows, a LAN frame, a closed link, a handshaken link, the Hello
// round, the dial patrol, serving work waiting.
struct LinkEvent {
  struct Empty {};
  struct Tick {};
  struct Oplog {};
  struct Frame {
    LinkFrameEvent event;
  };
  struct LinkClosed {
    LinkEndedEvent event;
  };
  struct LinkUp {
    HandshakenLink link;
  };
  struct HelloRound {};
  struct DialPatrol {};
  struct WorksReady {};
  std::variant<Empty, Tick, Oplog, Frame, LinkClosed, LinkUp, HelloRound, DialPatrol, WorksReady> kind;
};

// SyncShared with what the front task adds and lends with it: the event hub (stop, requests, op
// log, works signal, keep-alive, the three link channels), the Hello deadline, the sender of the
// link-up channel (its receiver is the hub's) and the LAN seat handle.
struct FrontShared {
  FrontShared(SyncSharedInputs inputs, rt::Executor executor);
  SyncShared shared;
  EventHub hub;
  std::optional<Instant> hello_deadline;  // the next LAN Hello round; absent at the start
  LinkUpSender link_up;                  // the seat's accepted links go here
  LinkUpReceiver link_up_rx;  // moved into the hub by the front task
  LanSeatHandle seat;
  bool link_up_open = true;  // the link-up arm; off once its channel closed

 private:
  FrontShared(std::pair<LinkUpSender, LinkUpReceiver> channel, SyncSharedInputs inputs,
              rt::Executor executor);
};

class SessionlessDeck;

// What one session is given. backoff is the front task's counter: the session sets it to 1 once it
// has logged in.
struct SessionArgs {
  supervisor::SyncTaskInputs& inputs;
  const SyncIdentity& identity;
  uint64_t& backoff;
  FrontShared& front;
  bool adverts_read = false;
  const SyncTimings* timings = nullptr;  // none: the defaults
  SessionlessDeck* deck = nullptr;       // the session-less deck, for LAN work while dialing
};

// Seam: the relay session loop (session_loop::run_session). It reads the hub, adding producers of
// its own, and never touches the stop item's meaning: the front task races it against the stop.
using SessionRunner = std::function<rt::Awaitable<SessionResult>(SessionArgs)>;

enum class DeckVerdict { GoOn, Recheck };

// The session-less frame deck, which works the LAN links while no session runs: the deck's
// make_sessionless_deck (the program passes it); tests pass recorders.
class SessionlessDeck {
 public:
  virtual ~SessionlessDeck() = default;
  // One event of the wait, for the space of inputs. identity: the one the wait was given, if any.
  // Recheck: the identity changed under it (the event was not handled).
  virtual DeckVerdict handle_event(LinkEvent event, supervisor::SyncTaskInputs& inputs, FrontShared& front,
                                   const SyncIdentity* identity) = 0;
  // Carries out outputs of the engine without a relay leg; the text of a failed delivery.
  virtual std::optional<std::string> deliver_outputs(engine::EngineOutputs outputs, supervisor::SyncTaskInputs& inputs,
                                                     FrontShared& front, const SyncIdentity& identity) = 0;
};

// Seam: the LAN networking's seat for one runtime (none: the space runs without LAN).
using LanSeatMaker =
    std::function<LanSeatHandle(const supervisor::LanSeatParams& params, uint64_t generation, LinkUpSender link_up)>;

struct FrontHooks {
  SessionRunner session;                  // none: session_loop::run_session
  std::shared_ptr<SessionlessDeck> deck;  // none: a deck that drops every event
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

// The link event a hub item stands for (op log, works, tick, frame, ended link); none for the rest.
std::optional<LinkEvent> link_event_of(HubItem& item);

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

// Stand-in for the session loop, until it is built: logs in to the relay, resets the back-off,
// then reads server messages until the connection fails; the failure's text.
rt::Awaitable<SessionResult> relay_login_session(SessionArgs args);

}  // namespace qv::sync::transport
