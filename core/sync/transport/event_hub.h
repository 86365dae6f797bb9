// The event hub of a space's sync task: the one channel its select loops read, fed by small
// producer coroutines (Asio's `||` keeps only the winner's value, so racing several receives would
// drop items). One hub per front task; it is lent to each relay session, which adds producers of
// its own.
//
// A producer keeps at most one item of its source in the hub and pulls the next only once that one
// was taken: a bounded source keeps its backpressure, and a burst of wakes of a signal stays one
// event. Items are taken in arrival order, which stands in for a random choice among ready arms.
//
// Threads: producers run on strands of their own; the hub's queue is guarded by its wait queue's
// mutex. next() is called by one task at a time (the space's sync task). Dropping the hub aborts
// every producer; each owns what it reads from, so nothing is left dangling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "base/rt/fwd.h"
#include "base/rt/task.h"
#include "base/rt/unbounded_channel.h"
#include "base/rt/watch.h"
#include "base/rt/wake_signal.h"
#include "spaces/sync_status.h"
#include "sync/transport/link_set.h"

namespace qv::sync::transport {

using Instant = std::chrono::steady_clock::time_point;

struct HubStop {};
struct HubRequest {
  std::optional<SessionRequest> request;  // none: every sender is gone
};
struct HubOplog {};
struct HubWorks {};
struct HubTick {};
struct HubFrame {
  LinkFrameEvent event;
};
struct HubLinkClosed {
  LinkEndedEvent event;
};
struct HubLinkUp {
  std::optional<HandshakenLink> link;  // none: the link-up channel closed
};
// The frame or the ended-link channel reported closed. It cannot happen: the link set holds a
// sender of each for its whole life. The reader panics with kLinkChannelsNeverClose.
struct HubLinkChannelClosed {};
// An item of a producer the session added; tag and value are the session's.
struct HubOther {
  uint32_t tag = 0;
  std::shared_ptr<void> value;
};
using HubItem = std::variant<HubStop, HubRequest, HubOplog, HubWorks, HubTick, HubFrame, HubLinkClosed, HubLinkUp,
                             HubOther, HubLinkChannelClosed>;

inline constexpr std::string_view kLinkChannelsNeverClose = "链路集自持一枚 sender,通道不会关";

// Gives the next item of one source, or none when the source has ended for good (the producer
// ends then without an item).
using HubPull = std::function<rt::Awaitable<std::optional<HubItem>>()>;

inline constexpr std::chrono::milliseconds kKeepalivePeriod{30000};

class EventHub {
 public:
  explicit EventHub(rt::Executor executor);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Starts a producer over pull.
  void add_producer(HubPull pull);

  // The front task's own producers.
  void add_stop(rt::WatchReceiver<bool> stop);  // the flag true, or its sender gone: HubStop
  void add_requests(SessionRequestReceiver requests);  // HubRequest; one item with none at the end
  // A wake of the signal gives make() (HubOplog, HubWorks), unless that item is still queued: the
  // queued one stands for every wake before it is taken.
  void add_signal(std::shared_ptr<rt::WakeSignal> signal, HubItem (*make)());
  // First tick at first, then every period after the last one; a tick taken late moves the next one
  // to a period after it was taken (no burst of missed ticks).
  void add_keepalive(Instant first, std::chrono::milliseconds period);
  // The link set's frame and ended-link channels: HubFrame, HubLinkClosed; one HubLinkChannelClosed
  // if the channel closes.
  void add_frames(FrameEventsRx frames);
  void add_ended(EndedEventsRx ended);
  void add_link_up(LinkUpReceiver link_up);

  // The oldest item, or none once until has passed (no deadline: waits for an item).
  rt::Awaitable<std::optional<HubItem>> next(std::optional<Instant> until);
  // An item already queued, without waiting.
  std::optional<HubItem> try_next();

  // Aborts every producer and waits until each has ended, so that none outlives the hub's owner
  // (a producer's source must go before the executor it waits on). Call before dropping the hub.
  rt::Awaitable<void> close();

  // Items queued and not yet taken (each producer keeps at most one).
  size_t queued() const;

  struct State;

 private:
  size_t add_source(std::shared_ptr<rt::WakeSignal> taken);
  rt::Executor executor_;
  std::shared_ptr<State> state_;
  std::vector<rt::TaskHandle> producers_;
};

}  // namespace qv::sync::transport
