#include "base/rt/wait_queue.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <list>
#include <vector>

namespace qv::rt {
namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

namespace {

// A suspended waiter: its completion handler and the executor it resumes on.
struct Waiter {
  Handler handler;
  Executor executor;
};

template <class H>
Waiter make_waiter(H&& handler) {
  Executor executor = asio::get_associated_executor(handler);
  return Waiter{Handler(std::forward<H>(handler)), std::move(executor)};
}

// Resumes the waiter on its own executor, never inline. The waiter's cancellation slot is cleared
// there too: the slot belongs to the waiter and is touched only on its executor.
void post_completion(Waiter waiter, error_code ec) {
  asio::post(waiter.executor, [handler = std::move(waiter.handler), ec]() mutable {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  });
}

}  // namespace

struct WaitQueue::Impl : std::enable_shared_from_this<WaitQueue::Impl> {
  struct Entry {
    uint64_t id;
    Waiter waiter;
  };

  // Installed in a queued waiter's cancellation slot. It may outlive the queue (a slot is cleared
  // only when the waiter resumes), hence the weak reference.
  struct CancelWait {
    std::weak_ptr<Impl> queue;
    uint64_t id;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto q = queue.lock()) q->cancel(id);
    }
  };

  mutable std::mutex mutex;
  std::list<Entry> entries;  // guarded by mutex; oldest first
  uint64_t next_id = 0;      // guarded by mutex

  ~Impl() {
    for (auto& entry : entries) post_completion(std::move(entry.waiter), asio::error::operation_aborted);
  }

  // REQUIRES: mutex held; runs on the waiter's executor (inside its initiation).
  void push(Waiter waiter) {
    uint64_t id = ++next_id;
    auto slot = asio::get_associated_cancellation_slot(waiter.handler);
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{weak_from_this(), id});
    entries.push_back(Entry{id, std::move(waiter)});
  }

  // REQUIRES: mutex held.
  bool complete_front() {
    if (entries.empty()) return false;
    Waiter waiter = std::move(entries.front().waiter);
    entries.pop_front();
    post_completion(std::move(waiter), {});
    return true;
  }

  void cancel(uint64_t id) {
    std::lock_guard lock(mutex);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->id != id) continue;
      Waiter waiter = std::move(it->waiter);
      entries.erase(it);
      post_completion(std::move(waiter), asio::error::operation_aborted);
      return;
    }
  }
};

WaitQueue::WaitQueue() : impl_(std::make_shared<Impl>()) {}
WaitQueue::~WaitQueue() = default;

std::mutex& WaitQueue::mutex() const { return impl_->mutex; }

bool WaitQueue::notify_one() { return impl_->complete_front(); }

void WaitQueue::notify_all() {
  while (impl_->complete_front()) {
  }
}

std::size_t WaitQueue::waiting() const { return impl_->entries.size(); }

struct WaitQueue::Wakes::Batch {
  std::vector<Waiter> waiters;
};

WaitQueue::Wakes::Wakes() = default;
WaitQueue::Wakes::Wakes(Wakes&&) noexcept = default;
WaitQueue::Wakes& WaitQueue::Wakes::operator=(Wakes&&) noexcept = default;

WaitQueue::Wakes::~Wakes() {
  if (!batch_) return;
  for (Waiter& waiter : batch_->waiters) post_completion(std::move(waiter), {});
}

WaitQueue::Wakes WaitQueue::take_all() {
  Wakes wakes;
  if (impl_->entries.empty()) return wakes;
  wakes.batch_ = std::make_unique<Wakes::Batch>();
  for (auto& entry : impl_->entries) wakes.batch_->waiters.push_back(std::move(entry.waiter));
  impl_->entries.clear();
  return wakes;
}

Awaitable<void> WaitQueue::wait(std::function<bool()> ready, std::function<void()> lost) {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mutex);
    if (ready()) co_return;
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool cancelled_before = state.cancelled() != asio::cancellation_type::none;
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(error_code)>(
      [impl, &ready](auto handler) {
        std::lock_guard lock(impl->mutex);
        // Tested again: a notify may have come between the first test and the queueing.
        if (ready()) {
          post_completion(make_waiter(std::move(handler)), {});
        } else {
          impl->push(make_waiter(std::move(handler)));
        }
      },
      asio::use_awaitable);
  // Woken, but cancelled before resuming: whatever was handed to this wait goes on to the next.
  if (!cancelled_before && state.cancelled() != asio::cancellation_type::none) {
    std::lock_guard lock(impl->mutex);
    if (lost) lost();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace qv::rt
