/*
 * Reports a panic through one replaceable, process-wide hook, then throws it with a per-thread
 * mark set, which lock guards read while unwinding. Whoever ends the panic clears or restores that
 * mark, and a panic handed to another thread has its mark moved there with it.
 */
#include "base/error.h"

#include <mutex>

#include "base/log.h"

namespace qv {
namespace {

std::mutex hook_mutex;
PanicHook& hook_slot() {
  static PanicHook hook = [](const std::string& text, const std::source_location& where) {
    log_warn(std::string("panic at ") + where.file_name() + ":" + std::to_string(where.line()) + ":" + text);
  };
  return hook;
}
thread_local bool panicking = false;

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex);
  hook_slot() = std::move(hook);
}

void panic(const std::string& text, const std::source_location& where) {
  PanicHook hook;
  {
    // The hook is copied under the lock and run after its release, so a hook that calls
    // set_panic_hook, or panics itself, does not deadlock on the non-recursive mutex.
    std::lock_guard lock(hook_mutex);
    hook = hook_slot();
  }
  panicking = true;
  if (hook) {
    try {
      hook(text, where);
    } catch (...) {
      // A failing hook must not hide the panic itself.
    }
  }
  throw Panic(text, where);
}

bool thread_panicking() { return panicking; }
void clear_panicking() { panicking = false; }

void end_cleanup_panic(const Panic& panic, bool was_panicking) noexcept {
  try {
    log_warn(std::string("a clean-up ended by a panic: ") + panic.what());
  } catch (...) {
    // a log line that cannot be written must not end the process
  }
  panicking = was_panicking;
}

std::exception_ptr capture_failure() {
  std::exception_ptr failure = std::current_exception();
  try {
    std::rethrow_exception(failure);
  } catch (const Panic&) {
    panicking = false;
  } catch (...) {
  }
  return failure;
}

void rethrow_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Panic&) {
    panicking = true;
    throw;
  }
}

}  // namespace qv
