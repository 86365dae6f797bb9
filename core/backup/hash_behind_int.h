// The SHA-256 of a stream of pieces, computed on a thread of its own while the caller seals or
// opens the next piece: a backup's plaintext digest then costs no time of its own where a second
// core is free, and the one pass over the bytes stays one pass.
//
// One piece is in hand at a time. update() waits for the piece before it, so a caller that
// alternates two buffers may refill the one it handed over two updates ago; the bytes of the
// piece handed over last stay unchanged until the next update(), finish() or the destructor.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <thread>

#include "base/util/sha256.h"

namespace qv::backup {

class HashBehind {
 public:
  HashBehind();
  // Waits for the piece in hand and stops the thread; an unfinished digest is dropped. Declare it
  // after the buffers it reads, so that it goes before them.
  ~HashBehind();
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  // Hands the piece over once the one before it is hashed. A failure of hashing an earlier piece
  // is thrown here or by finish(). REQUIRES: finish() not called.
  void update(std::span<const uint8_t> piece);
  // The digest of every piece, in the order handed over. REQUIRES: called once.
  std::array<uint8_t, 32> finish();

 private:
  void run();
  // Waits until no piece is in hand; rethrows the thread's failure. REQUIRES: lock held.
  void wait_idle(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<const uint8_t> piece_;  // guarded by mutex_
  bool in_hand_ = false;            // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
  std::exception_ptr failure_;      // guarded by mutex_
  util::Sha256Stream digest_;       // the thread's while a piece is in hand, else the caller's
  std::thread thread_;              // last: started once everything above exists
};

}  // namespace qv::backup
