#include <boost/asio/awaitable.hpp>

#include "app/setup.h"

namespace qv::app {

namespace {

rt::Awaitable<std::optional<std::string>> wait_for_stop(sync::supervisor::SyncTaskInputs in) {
  co_await in.stop.wait_for([](bool stop) { return stop; });
  co_return std::nullopt;
}

}  // namespace

sync::supervisor::SyncTaskBody sync_task_until_stopped() { return wait_for_stop; }

}  // namespace qv::app
