// The relay's one budget over what its clients make it hold: the connections' queues, their read
// buffers and the mailboxes. Each of these has a bound of its own; this one bounds their sum, so
// that many accounts or many connections together cannot pass what the machine has.
//
// Envelopes (queued or in a mailbox) may fill it up to `limit - reserve`: the reserve keeps room
// for the frames of connections that have not logged in, so that a budget full of mail still lets
// the devices that would read it log in. Everything runs on the relay's one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

namespace qv::relay {

class MemoryBudget {
 public:
  MemoryBudget(size_t limit, size_t reserve) : limit_(limit), reserve_(std::min(reserve, limit)) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Whether an envelope of n bytes fits.
  bool fits_envelope(size_t n) const { return used_ <= limit_ - reserve_ && n <= limit_ - reserve_ - used_; }
  // Whether a read of up to n bytes fits.
  bool fits_read(size_t n) const { return used_ <= limit_ && n <= limit_ - used_; }
  void take(size_t n) { used_ += n; }
  // Gives bytes back; `freed` runs when this may let a waiting reader go on.
  void give(size_t n) {
    used_ -= std::min(n, used_);
    if (freed_ && n > 0) freed_();
  }
  void on_freed(std::function<void()> freed) { freed_ = std::move(freed); }

  size_t used() const { return used_; }
  size_t limit() const { return limit_; }

 private:
  size_t limit_, reserve_;
  size_t used_ = 0;
  std::function<void()> freed_;
};

}  // namespace qv::relay
