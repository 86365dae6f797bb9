// Error model of the whole program.
//
// - qv::Error: a failure meant for the user; what() is the exact UTF-8 text the page shows.
// - qv::Panic: a case that cannot happen. Raised only through qv::panic(), which runs the panic hook
//   first. Every thread and task entry catches Panic (see qv::run_catching_panic) and ends that thread
//   or task; the process goes on. Panic stands outside the std::exception tree, so that no catch of
//   std::exception (or of a user or storage error) can take a panic for an ordinary failure and go
//   on with the thread still marked as panicking; a catch (...) that does not rethrow must clear it.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>

namespace qv {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
};

class Panic {
 public:
  Panic(const std::string& text, const std::source_location& where)
      : text_(std::make_shared<const std::string>(text)), where_(where) {}
  const char* what() const noexcept { return text_->c_str(); }
  const std::source_location& where() const { return where_; }

 private:
  std::shared_ptr<const std::string> text_;  // shared: copying an exception must not throw
  std::source_location where_;
};

// Called with the panic text and its location before Panic is thrown. The default hook writes a
// "WARN " line to stderr; the shell replaces it with one that also shows the dialog.
using PanicHook = std::function<void(const std::string& text, const std::source_location& where)>;
void set_panic_hook(PanicHook hook);

// Runs the hook, marks this thread as panicking and throws Panic.
[[noreturn]] void panic(const std::string& text,
                        const std::source_location& where = std::source_location::current());

// True between a qv::panic on this thread and the catch that clears it. Lock guards read it while
// unwinding: a lock is poisoned only when its holder panicked.
bool thread_panicking();
void clear_panicking();

// The end of a panic that a clean-up met (see run_cleanup).
void end_cleanup_panic(const Panic& panic, bool was_panicking) noexcept;

// A failure carried to another thread (a worker's, for the thread that waits for its result): taken
// where it was caught, a panic's mark then cleared on that thread, and raised again where it is
// received, a panic then marking the receiving thread as one raised there would.
// REQUIRES (capture_failure): called inside a catch handler.
std::exception_ptr capture_failure();
[[noreturn]] void rethrow_failure(std::exception_ptr failure);

// Runs body; a Panic ends it (the hook has already reported it) and clears the mark. Returns false
// when body panicked. Other exceptions pass through.
template <class Body>
bool run_catching_panic(Body&& body) {
  try {
    body();
    return true;
  } catch (const Panic&) {
    clear_panicking();
    return false;
  }
}

// Runs a clean-up that may not throw (a destructor's, a rollback on the way out of a failure). An
// ordinary failure is dropped: the failure that led here, or a later sweep, covers what it leaves. A
// panic is logged with its text and ends here, the thread's mark put back as it was: still set when
// the clean-up ran while a panic unwinds, so the locks that panic leaves are poisoned all the same.
template <class Body>
void run_cleanup(Body&& body) noexcept {
  const bool was_panicking = thread_panicking();
  try {
    body();
  } catch (const Panic& p) {
    end_cleanup_panic(p, was_panicking);
  } catch (...) {
  }
}

}  // namespace qv
