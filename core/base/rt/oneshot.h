// A one-shot reply: at most one value from one sender to one receiver.
//
// The receiver tells an answer from a sender that went away unanswered (recv() gives nothing). The
// sender learns whether anyone still waits: send() is false when the receiver is gone, and the
// value is then dropped; a requester that has given up is no error.
//
// send() never blocks and never resumes the receiver inline: any thread may call it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/rt/fwd.h"
#include "base/rt/wait_queue.h"

namespace qv::rt {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

namespace detail {
template <class T>
struct OneShotState {
  WaitQueue queue;
  std::optional<T> value;      // guarded by queue.mutex()
  bool sender_done = false;    // guarded by queue.mutex(); sent, or dropped unanswered
  bool receiver_gone = false;  // guarded by queue.mutex()
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  // Dropping an unused sender tells the receiver that no answer will come.
  ~OneShotSender() { finish(); }

  // Delivers the answer; uses the sender up. False when the receiver is gone (the value is dropped).
  bool send(T value) && {
    auto state = std::move(state_);
    std::unique_lock lock(state->queue.mutex());
    state->sender_done = true;
    if (state->receiver_gone) {
      lock.unlock();  // the value is destroyed outside the lock
      return false;
    }
    state->value.emplace(std::move(value));
    state->queue.notify_all();
    return true;
  }

  // True when the receiver has gone away: an answer would reach nobody.
  bool is_closed() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->receiver_gone;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void finish() {
    if (!state_) return;
    std::lock_guard lock(state_->queue.mutex());
    state_->sender_done = true;
    state_->queue.notify_all();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { leave(); }

  // The answer, or nothing when the sender went away without answering (or the answer was already
  // taken). REQUIRES: the receiver outlives the wait.
  Awaitable<std::optional<T>> recv() {
    co_await state_->queue.wait([this] { return state_->sender_done; });
    std::lock_guard lock(state_->queue.mutex());
    co_return std::exchange(state_->value, std::nullopt);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void leave() {
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->queue.mutex());
    state_->receiver_gone = true;
    dropped.swap(state_->value);  // destroyed after the lock is released (declared before it)
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace qv::rt
