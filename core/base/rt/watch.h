// A watch: one sender publishes the latest value, any number of receivers read it and wait for it to
// change. Receivers see only the latest value: several sends between two looks count as one change.
//
// The waits are coroutines; a file that only sends or reads need not include Asio.
//
// Used for the stop signal of a space's sync task (a boolean, initially false; the runtime sets it
// to true) and for the cancel signal of a join attempt. Dropping the sender closes the watch; the
// value stays readable.
//
// send() never blocks and never resumes a receiver inline: any thread may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/rt/fwd.h"
#include "base/rt/wait_queue.h"

namespace qv::rt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  WaitQueue queue;
  T value;               // guarded by queue.mutex()
  uint64_t version = 0;  // guarded by queue.mutex(); one more per send
  bool closed = false;   // guarded by queue.mutex(); the sender is gone
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // A copy starts from the same last-seen version as the original.
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A copy of the latest value; does not count as having seen it.
  T current() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->value;
  }

  bool sender_gone() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->closed;
  }

  // Waits for a value newer than the last one this receiver saw through changed() or wait_for(),
  // marks it seen and gives it. Gives nothing once the sender is gone and nothing newer came.
  // REQUIRES: the receiver outlives the wait.
  Awaitable<std::optional<T>> changed() {
    for (;;) {
      co_await state_->queue.wait([this] { return state_->version != seen_ || state_->closed; });
      std::lock_guard lock(state_->queue.mutex());
      if (state_->version != seen_) {
        seen_ = state_->version;
        co_return state_->value;
      }
      if (state_->closed) co_return std::nullopt;
    }
  }

  // Looks at the current value first, then at every change, until pred(value) holds; gives that
  // value. Gives nothing once the sender is gone without a matching value. pred runs under the
  // watch's mutex: it must not block or take other locks.
  template <class Pred>
  Awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(state_->queue.mutex());
        seen_ = state_->version;
        if (pred(static_cast<const T&>(state_->value))) co_return state_->value;
        if (state_->closed) co_return std::nullopt;
      }
      co_await state_->queue.wait([this] { return state_->version != seen_ || state_->closed; });
    }
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every waiting receiver. The value is kept even while no receiver
  // exists.
  void send(T value) {
    std::lock_guard lock(state_->queue.mutex());
    state_->value = std::move(value);
    ++state_->version;
    state_->queue.notify_all();
  }

  T current() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->queue.mutex());
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->queue.mutex());
    state_->closed = true;
    state_->queue.notify_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A watch holding `initial`, with its first receiver (which has seen `initial`).
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  WatchSender<T> sender(std::move(initial));
  WatchReceiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace qv::rt
