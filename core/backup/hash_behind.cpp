/*
 * A single mutex and condition variable carry the whole hand-over: update() sets in_hand_, run()
 * hashes with the lock released and then clears it, and update(), finish() and the destructor wait
 * for that clear.
 */
#include "backup/hash_behind_int.h"

#include "base/error.h"

namespace qv::backup {

HashBehind::HashBehind() : thread_([this] { run(); }) {}

HashBehind::~HashBehind() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !in_hand_; });
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void HashBehind::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return in_hand_ || stopping_; });
    if (!in_hand_) return;
    const std::span<const uint8_t> piece = piece_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      // Runs without the lock. in_hand_ stays true meanwhile, and that keeps the caller's side off
      // the digest.
      digest_.update(piece);
    } catch (...) {
      failure = capture_failure();  // raised again on the caller's thread
    }
    lock.lock();
    // The first failure wins, since later pieces extend a digest that is already broken.
    if (failure && !failure_) failure_ = failure;
    in_hand_ = false;
    changed_.notify_all();
  }
}

void HashBehind::wait_idle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return !in_hand_; });
  if (failure_) rethrow_failure(failure_);
}

void HashBehind::update(std::span<const uint8_t> piece) {
  {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    piece_ = piece;
    in_hand_ = true;
  }
  changed_.notify_all();
}

std::array<uint8_t, 32> HashBehind::finish() {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
  return digest_.finish();
}

}  // namespace qv::backup
