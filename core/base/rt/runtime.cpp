/*
 * Drives one io_context from a fixed set of runner threads and keeps a second pool for blocking
 * work, both held in a heap-allocated Impl. The constructor takes a work guard before the runners
 * start, so an idle runner stays inside run() instead of returning. The destructor goes through
 * shutdown(), which joins the threads before Impl, to which the runners hold a raw pointer, is
 * freed.
 */
#include "base/rt/runtime.h"

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"

// The runners resume a coroutine on whichever thread is free, so Asio's per-thread records must be
// read through pthread keys: clang keeps a __thread address across a suspension (CMakeLists.txt).
#if defined(BOOST_ASIO_HAS_THREAD_KEYWORD_EXTENSION)
#error "build with BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION"
#endif

namespace qv::rt {
namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> runners;
  asio::thread_pool blocking;
  bool stopped = false;

  explicit Impl(unsigned blocking_threads) : blocking(blocking_threads) {}

  void run_until_stopped() {
    // An exception leaves run() without stopping the context, so the next call needs no restart()
    // and carries on with the remaining handlers.
    for (;;) {
      try {
        io.run();
        return;  // stopped
      } catch (const Panic&) {
        clear_panicking();
      } catch (const std::exception& e) {
        log_warn(fmt::format("runtime handler ended by an exception: {}", e.what()));
      } catch (...) {
        log_warn("runtime handler ended by an unknown exception");
      }
    }
  }
};

Runtime::Runtime(unsigned threads, unsigned blocking_threads) {
  if (threads == 0 || blocking_threads == 0) panic("runtime needs at least one thread per pool");
  impl_ = std::make_unique<Impl>(blocking_threads);
  impl_->work.emplace(impl_->io.get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    impl_->runners.emplace_back([impl = impl_.get()] { impl->run_until_stopped(); });
  }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const { return impl_->io.get_executor(); }

Executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }

void Runtime::shutdown() {
  // Joining a std::thread twice throws, so the destructor's call after an explicit shutdown() must
  // end here.
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->io.stop();
  // The blocking pool is stopped only after this, so a handler still finishing on a runner finds
  // it running.
  for (auto& runner : impl_->runners) runner.join();
  impl_->blocking.stop();
  impl_->blocking.join();
}

}  // namespace qv::rt
