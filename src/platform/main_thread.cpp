#include "platform/main_thread.h"

#include <exception>
#include <future>

#include "base/error.h"

namespace qv::platform {

void run_on_main(Shell& shell, const std::function<void()>& step) {
  if (shell.on_main_thread()) {
    step();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The caller waits below, so the step may refer to the caller's locals.
  shell.post([&step, done] {
    try {
      step();
      done->set_value();
    } catch (...) {
      // The main loop goes on; the caller meets a panic as its own.
      done->set_exception(capture_failure());
    }
  });
  try {
    finished.get();
  } catch (...) {
    rethrow_failure(std::current_exception());
  }
}

}  // namespace qv::platform
