// The bounded hand-over queue between the space's sync task and one LAN link's writer. The sync side
// only ever tries (a full queue closes the link rather than stalling the task); the writer takes
// and, when it ends, closes the queue so that the next try reports it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::sync::transport {

enum class Push { Accepted, Full, Closed };

template <class T>
class LinkQueue {
 public:
  explicit LinkQueue(size_t capacity) : capacity_(capacity) {}
  LinkQueue(const LinkQueue&) = delete;
  LinkQueue& operator=(const LinkQueue&) = delete;

  // Never waits. The item is dropped unless Accepted.
  Push try_push(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::Closed;
    if (items_.size() >= capacity_) return Push::Full;
    items_.push_back(std::move(item));
    return Push::Accepted;
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // Either end may close: the writer when it ends, the link set when it drops the link. Queued items
  // stay for a writer still draining.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace qv::sync::transport
