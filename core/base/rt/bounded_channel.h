// A bounded many-sender, one-receiver channel of T, in send order, holding at most `capacity` items.
//
// Senders are copied freely. send() waits for room, so a full channel slows its producers down
// (a LAN read loop then stops reading its socket, and the peer feels it through TCP); try_send()
// never waits and reports Full instead. The channel closes for the receiver when its last sender
// goes: the receiver takes what is still queued and then gets nothing. Dropping the receiver closes
// it for the senders: queued items are dropped, waiting and later sends report false or Closed.
//
// Both sides wait on one queue, and every change that may let a waiter go on wakes them all; each
// tests its own condition again. The item stays in the deque until a receive takes it, so a wait
// that is woken and then cancelled (the losing arm of `||`, an aborted task) loses nothing: the
// next wait finds the item or the room. A cancelled send drops its own item.
//
// As in the unbounded channel, nothing that can end a waiting coroutine runs under the channel's
// mutex: wakes are posted, and dropped items destroyed, after the mutex is released.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/rt/fwd.h"
#include "base/rt/wait_queue.h"

namespace qv::rt {

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity);

enum class TrySend { Sent, Full, Closed };

namespace detail {
template <class T>
struct BoundedState {
  explicit BoundedState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  WaitQueue queue;             // the receiver and senders waiting for room
  std::deque<T> items;         // guarded by queue.mutex()
  std::size_t senders = 0;     // guarded by queue.mutex()
  bool receiver_gone = false;  // guarded by queue.mutex()
};
}  // namespace detail

template <class T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->queue.mutex());
    ++state_->senders;
  }
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() { release(); }

  // Queues the item without waiting; the item is dropped unless Sent.
  TrySend try_send(T item) {
    WaitQueue::Wakes wakes;  // posted after the lock is released (declared before it)
    std::optional<T> dropped;
    std::lock_guard lock(state_->queue.mutex());
    if (state_->receiver_gone) {
      dropped.emplace(std::move(item));
      return TrySend::Closed;
    }
    if (state_->items.size() >= state_->capacity) {
      dropped.emplace(std::move(item));
      return TrySend::Full;
    }
    state_->items.push_back(std::move(item));
    wakes = state_->queue.take_all();
    return TrySend::Sent;
  }

  // Waits for room, then queues the item; false when the receiver is gone (the item is dropped).
  // REQUIRES: the sender outlives the wait. Throws system_error (operation_aborted) when cancelled.
  // (The result type is spelled dependent on T, so a file that never co_awaits needs no Asio.)
  Awaitable<std::enable_if_t<sizeof(T) != 0, bool>> send(T item) {
    auto* state = state_.get();
    for (;;) {
      switch (try_send_keep(item)) {
        case TrySend::Sent: co_return true;
        case TrySend::Closed: co_return false;
        case TrySend::Full: break;
      }
      co_await state->queue.wait(
          [state] { return state->receiver_gone || state->items.size() < state->capacity; });
    }
  }

  // True when the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->receiver_gone;
  }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel<T>(std::size_t);
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->queue.mutex());
    ++state_->senders;
  }

  // try_send that leaves the item with the caller unless it was queued.
  TrySend try_send_keep(T& item) {
    WaitQueue::Wakes wakes;
    std::lock_guard lock(state_->queue.mutex());
    if (state_->receiver_gone) return TrySend::Closed;
    if (state_->items.size() >= state_->capacity) return TrySend::Full;
    state_->items.push_back(std::move(item));
    wakes = state_->queue.take_all();
    return TrySend::Sent;
  }

  void release() {
    if (!state_) return;
    WaitQueue::Wakes wakes;
    std::lock_guard lock(state_->queue.mutex());
    if (--state_->senders == 0) wakes = state_->queue.take_all();
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  // Closes the channel for the senders; queued items are dropped.
  ~BoundedReceiver() { leave(); }

  // The oldest queued item; nothing once every sender is gone and the queue is empty.
  // REQUIRES: the receiver outlives the wait.
  Awaitable<std::optional<T>> recv() {
    auto* state = state_.get();
    for (;;) {
      co_await state->queue.wait([state] { return !state->items.empty() || state->senders == 0; });
      if (auto item = try_recv()) co_return item;
      std::lock_guard lock(state->queue.mutex());
      if (state->senders == 0 && state->items.empty()) co_return std::nullopt;
    }
  }

  // The oldest queued item, without waiting.
  std::optional<T> try_recv() {
    WaitQueue::Wakes wakes;  // senders waiting for room
    std::lock_guard lock(state_->queue.mutex());
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    wakes = state_->queue.take_all();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->items.size();
  }
  std::size_t capacity() const { return state_->capacity; }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel<T>(std::size_t);
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> state) : state_(std::move(state)) {}

  void leave() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released (declared before it)
    WaitQueue::Wakes wakes;
    std::lock_guard lock(state_->queue.mutex());
    state_->receiver_gone = true;
    dropped.swap(state_->items);
    wakes = state_->queue.take_all();
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

// REQUIRES: capacity >= 1 (0 panics).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  if (capacity == 0) panic("bounded channel needs room for one item");
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace qv::rt
