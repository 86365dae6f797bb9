// What the front task lends the layers it runs: its timings, the record it keeps beside SyncShared
// (FrontShared), one session's arguments and result, the link events of the wait and the session,
// and the faces of the session loop, the session-less deck and the LAN seat that it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/rt/fwd.h"
#include "sync/engine/engine_output.h"
#include "sync/transport/event_hub.h"
#include "sync/transport/lan_records.h"
#include "sync/transport/shared.h"
#include "sync/transport/task_inputs.h"
#include "syncconf/config.h"

namespace qv::sync::transport {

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

// The relay session loop as the front task runs it (session_loop::run_session and its variants). It
// reads the hub, adding producers of its own, and never touches the stop item's meaning: the front
// task races it against the stop.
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

// The LAN networking's seat for one runtime (none: the space runs without LAN).
using LanSeatMaker =
    std::function<LanSeatHandle(const supervisor::LanSeatParams& params, uint64_t generation, LinkUpSender link_up)>;

// The link event a hub item stands for (op log, works, tick, frame, ended link); none for the rest.
// A closed link channel panics with kLinkChannelsNeverClose.
std::optional<LinkEvent> link_event_of(HubItem& item);

}  // namespace qv::sync::transport
