// An unbounded many-sender, one-receiver channel of T, in send order.
//
// Senders are copied freely (every holder of a space's runtime holds one). The channel closes when
// its last sender goes: the receiver then takes what is still queued and after that gets nothing,
// which ends its loop. send() is false once the receiver is gone; the item is dropped.
//
// send() never blocks and never resumes the receiver inline: any thread may call it. Nothing that
// can end the receiving coroutine runs under the channel's mutex: waking it goes through an executor,
// and one that is shutting down destroys the coroutine on the spot, whose receiver then takes the
// mutex to leave. So wakes are posted, and dropped items destroyed, after the mutex is released.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/rt/fwd.h"
#include "base/rt/wait_queue.h"

namespace qv::rt {

template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel();

namespace detail {
template <class T>
struct ChannelState {
  WaitQueue queue;
  std::deque<T> items;         // guarded by queue.mutex()
  std::size_t senders = 0;     // guarded by queue.mutex()
  bool receiver_gone = false;  // guarded by queue.mutex()
};
}  // namespace detail

template <class T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->queue.mutex());
    ++state_->senders;
  }
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { release(); }

  // Queues the item; false when the receiver is gone (the item is dropped).
  bool send(T item) {
    WaitQueue::Wakes wakes;  // posted after the lock is released (declared before it)
    std::lock_guard lock(state_->queue.mutex());
    if (state_->receiver_gone) return false;  // the item is destroyed after the lock too
    state_->items.push_back(std::move(item));
    wakes = state_->queue.take_all();
    return true;
  }

  // True when the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->receiver_gone;
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel<T>();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->queue.mutex());
    ++state_->senders;
  }

  void release() {
    if (!state_) return;
    WaitQueue::Wakes wakes;  // posted after the lock is released (declared before it)
    std::lock_guard lock(state_->queue.mutex());
    if (--state_->senders == 0) wakes = state_->queue.take_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  // Closes the channel for the senders; queued items are dropped.
  ~UnboundedReceiver() { leave(); }

  // The oldest queued item; nothing once every sender is gone and the queue is empty.
  // REQUIRES: the receiver outlives the wait.
  Awaitable<std::optional<T>> recv() {
    for (;;) {
      co_await state_->queue.wait([this] { return !state_->items.empty() || state_->senders == 0; });
      if (auto item = try_recv()) co_return item;
      std::lock_guard lock(state_->queue.mutex());
      if (state_->senders == 0 && state_->items.empty()) co_return std::nullopt;
    }
  }

  // The oldest queued item, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->queue.mutex());
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel<T>();
  explicit UnboundedReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void leave() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->queue.mutex());
    state_->receiver_gone = true;
    dropped.swap(state_->items);  // destroyed after the lock is released (declared before it)
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace qv::rt
