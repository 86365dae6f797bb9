// The program's asynchronous runtime: one io_context run by a small pool of threads, and a pool of
// threads for blocking work.
//
// A runner thread survives a handler that throws: a panic ends only that handler (the hook has
// reported it), any other exception is logged as a WARN line. Coroutines started with rt::spawn
// catch their own exceptions and never reach this.
#pragma once

#include <memory>

#include "base/rt/fwd.h"

namespace qv::rt {

class Runtime {
 public:
  // REQUIRES: threads >= 1, blocking_threads >= 1.
  explicit Runtime(unsigned threads = 2, unsigned blocking_threads = 2);
  // Shuts down. Everything that still waits on a runtime primitive must be ended or dropped first.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  // For blocking work (SQLite calls of synchronous command bodies, file steps). A coroutine may hop
  // onto it with co_await asio::post(blocking_executor(), use_awaitable); a plain function posted
  // here must catch its own exceptions.
  Executor blocking_executor() const;

  // Stops both pools and joins their threads; queued handlers are dropped. Idempotent.
  // REQUIRES: not called from one of the runtime's own threads.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::rt
