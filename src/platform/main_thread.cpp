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
    } catch (const Panic&) {
      clear_panicking();  // the main loop goes on; the caller sees the panic as the step's failure
      done->set_exception(std::current_exception());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  finished.get();
}

}  // namespace qv::platform
