/*
 * Merges several asynchronous sources into one queue that a reader drains in arrival order. Most
 * add_ methods wrap a source in a pull function; its coroutine runs the pull, appends the result
 * to the shared State under the queue's mutex, then sleeps until try_next() raises its signal.
 * Wake signals go through watch_signal() instead, which drops a wake while its item is queued.
 * Coroutines and hub share ownership of State, so one still unwinding after an abort finds the
 * queue alive.
 */
#include "sync/transport/event_hub.h"

#include <deque>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include "base/rt/race.h"
#include "base/rt/wait_queue.h"

namespace qv::sync::transport {

namespace asio = boost::asio;

struct EventHub::State {
  rt::WaitQueue queue;
  std::deque<std::pair<size_t, HubItem>> items;           // guarded by queue.mutex()
  std::vector<std::shared_ptr<rt::WakeSignal>> consumed;  // one per producer; fixed once added
  std::vector<bool> queued;                               // guarded by queue.mutex(); per producer
};

namespace {

rt::Awaitable<void> produce(std::shared_ptr<EventHub::State> state, size_t id, std::shared_ptr<rt::WakeSignal> taken,
                            HubPull pull) {
  for (;;) {
    std::optional<HubItem> item;
    try {
      item = co_await pull();
    } catch (const boost::system::system_error&) {
      co_return;  // the hub is going: its source's wait was cancelled
    }
    if (!item) co_return;
    {
      // Taken only after pull() has finished, so the mutex is never held across a suspension.
      std::lock_guard lock(state->queue.mutex());
      state->items.emplace_back(id, std::move(*item));
      state->queued[id] = true;
      state->queue.notify_all();
    }
    // The reader may take the item before this wait begins, so the signal has to remember an early
    // raise; otherwise the producer would sleep for good.
    co_await taken->wait();
  }
}

// A signal's watcher never waits for its item to be taken: every wake while the item is still
// queued is covered by it, so a burst before the take stays one event, and a wake after the take
// is a new one.
rt::Awaitable<void> watch_signal(std::shared_ptr<EventHub::State> state, size_t id,
                                 std::shared_ptr<rt::WakeSignal> signal, HubItem (*make)()) {
  for (;;) {
    co_await signal->wait();
    // Released at the end of each pass, before the next wait. Test and append share one lock, so a
    // take cannot slip in between and lose this wake.
    std::lock_guard lock(state->queue.mutex());
    if (state->queued[id]) continue;
    state->items.emplace_back(id, make());
    state->queued[id] = true;
    state->queue.notify_all();
  }
}

}  // namespace

EventHub::EventHub(rt::Executor executor) : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

EventHub::~EventHub() {
  // Requests the abort without waiting for it; close() is the variant that joins.
  for (const rt::TaskHandle& producer : producers_) producer.abort();
}

// The id returned is the index into both vectors. Entries are never removed, so an id in a queued
// item stays valid, even after close().
size_t EventHub::add_source(std::shared_ptr<rt::WakeSignal> taken) {
  std::lock_guard lock(state_->queue.mutex());
  state_->consumed.push_back(std::move(taken));
  state_->queued.push_back(false);
  return state_->consumed.size() - 1;
}

void EventHub::add_producer(HubPull pull) {
  auto taken = std::make_shared<rt::WakeSignal>();
  // Registration comes before the spawn: the coroutine may run at once on another strand and index
  // queued[id].
  size_t id = add_source(taken);
  producers_.push_back(rt::spawn(executor_, produce(state_, id, taken, std::move(pull))));
}

void EventHub::add_stop(rt::WatchReceiver<bool> stop) {
  // Shared pointers keep the lambda copyable, as std::function demands, and let its const call
  // operator change the receiver and the flag.
  auto rx = std::make_shared<rt::WatchReceiver<bool>>(std::move(stop));
  auto done = std::make_shared<bool>(false);
  add_producer([rx, done]() -> rt::Awaitable<std::optional<HubItem>> {
    if (*done) co_return std::nullopt;  // one stop is enough
    // The result is ignored, so the wait ending for either reason yields the stop item.
    co_await rx->wait_for([](bool value) { return value; });
    *done = true;
    co_return HubItem{HubStop{}};
  });
}

void EventHub::add_requests(SessionRequestReceiver requests) {
  auto rx = std::make_shared<SessionRequestReceiver>(std::move(requests));
  auto closed = std::make_shared<bool>(false);
  add_producer([rx, closed]() -> rt::Awaitable<std::optional<HubItem>> {
    if (*closed) co_return std::nullopt;
    std::optional<SessionRequest> request = co_await rx->recv();
    // The end itself is delivered once. With one request A before the senders go, the reader gets
    // A, then an item with none, and the following pull ends the producer.
    if (!request) *closed = true;
    co_return HubItem{HubRequest{std::move(request)}};
  });
}

void EventHub::add_signal(std::shared_ptr<rt::WakeSignal> signal, HubItem (*make)()) {
  // No coroutine waits on this signal; it fills the slot because try_next() raises the one stored
  // for whichever id it takes.
  size_t id = add_source(std::make_shared<rt::WakeSignal>());
  producers_.push_back(rt::spawn(executor_, watch_signal(state_, id, std::move(signal), make)));
}

void EventHub::add_keepalive(Instant first, std::chrono::milliseconds period) {
  auto due = std::make_shared<Instant>(first);
  add_producer([due, period]() -> rt::Awaitable<std::optional<HubItem>> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // With a period of 30 s and a first tick at 30 s, due becomes 60 s. If that tick is taken at
    // 70 s, 60 < 70 moves due to 100 s; taken at 31 s, due stays 60 s, so small delays do not add
    // up.
    Instant now = std::chrono::steady_clock::now();
    // Late (the reader held the last tick): that tick stands for the missed ones, and the next
    // comes a full period from now: no burst.
    if (*due < now) *due = now + period;
    timer.expires_at(*due);
    co_await timer.async_wait(asio::use_awaitable);
    *due += period;
    co_return HubItem{HubTick{}};
  });
}

namespace {

// A producer over one of the link set's channels: each event as an item of type Item, and one
// HubLinkChannelClosed should the channel ever close (the reader's panic), then nothing more.
template <class Item, class Receiver>
HubPull link_channel(Receiver receiver) {
  auto rx = std::make_shared<Receiver>(std::move(receiver));
  auto closed = std::make_shared<bool>(false);
  return [rx, closed]() -> rt::Awaitable<std::optional<HubItem>> {
    if (*closed) co_return std::nullopt;
    auto event = co_await rx->recv();
    if (!event) {
      *closed = true;
      co_return HubItem{HubLinkChannelClosed{}};
    }
    co_return HubItem{Item{std::move(*event)}};
  };
}

}  // namespace

void EventHub::add_frames(FrameEventsRx frames) { add_producer(link_channel<HubFrame>(std::move(frames))); }

void EventHub::add_ended(EndedEventsRx ended) { add_producer(link_channel<HubLinkClosed>(std::move(ended))); }

// Closing arrives as a HubLinkUp without a link, not as HubLinkChannelClosed, the item on which
// link_event_of() panics.
void EventHub::add_link_up(LinkUpReceiver link_up) {
  auto rx = std::make_shared<LinkUpReceiver>(std::move(link_up));
  auto closed = std::make_shared<bool>(false);
  add_producer([rx, closed]() -> rt::Awaitable<std::optional<HubItem>> {
    if (*closed) co_return std::nullopt;
    std::optional<HandshakenLink> link = co_await rx->recv();
    if (!link) *closed = true;
    co_return HubItem{HubLinkUp{std::move(link)}};
  });
}

rt::Awaitable<void> EventHub::close() {
  // All are aborted before the first join, so they wind down together. No producer may be added
  // while the joins are pending, since push_back could reallocate the vector being walked. Items
  // already queued stay takeable.
  for (const rt::TaskHandle& producer : producers_) producer.abort();
  for (const rt::TaskHandle& producer : producers_) co_await producer.join();
  producers_.clear();
}

std::optional<HubItem> EventHub::try_next() {
  std::shared_ptr<rt::WakeSignal> taken;
  std::optional<HubItem> item;
  {
    std::lock_guard lock(state_->queue.mutex());
    if (state_->items.empty()) return std::nullopt;
    auto& front = state_->items.front();
    item.emplace(std::move(front.second));
    // Copied under the lock, because add_source() may reallocate the vector once it is released.
    taken = state_->consumed[front.first];
    // Cleared in the same critical section as the pop, so a wake from here on queues a new item.
    state_->queued[front.first] = false;
    state_->items.pop_front();
  }
  // Raised after unlocking, so the woken producer does not run straight into a held mutex.
  taken->raise();
  return item;
}

rt::Awaitable<std::optional<HubItem>> EventHub::next(std::optional<Instant> until) {
  for (;;) {
    if (std::optional<HubItem> item = try_next()) co_return item;
    // Reads items without locking, so it relies on the wait queue to call it with the mutex held.
    auto ready = [state = state_.get()] { return !state->items.empty(); };
    if (!until) {
      // Waking hands over no item; the next pass takes it through try_next() or waits again.
      co_await state_->queue.wait(ready);
      continue;
    }
    // Tested after try_next(), so a queued item is returned even when the deadline has already
    // passed.
    if (std::chrono::steady_clock::now() >= *until) co_return std::nullopt;
    asio::steady_timer timer(co_await asio::this_coro::executor, *until);
    auto winner = co_await rt::race(state_->queue.wait(ready), timer.async_wait(asio::use_awaitable));
    if (winner.index() == 1) {
      // One last look: an item that arrived as the timer fired is returned instead of a timeout.
      if (std::optional<HubItem> item = try_next()) co_return item;
      co_return std::nullopt;
    }
  }
}

size_t EventHub::queued() const {
  std::lock_guard lock(state_->queue.mutex());
  return state_->items.size();
}

}  // namespace qv::sync::transport
