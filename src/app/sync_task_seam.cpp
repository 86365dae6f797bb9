/*
 * Builds the hooks that give the sync front its deck and session loop, and stops the sync tasks of
 * a list of spaces.
 */
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/setup.h"
#include "base/rt/runtime.h"
#include "sync/deck/deck_events.h"
#include "sync/session/session_loop.h"

namespace qv::app {

sync::transport::FrontHooks sync_front_hooks() {
  sync::transport::FrontHooks hooks;
  hooks.deck = sync::transport::deck::make_sessionless_deck();
  hooks.session = sync::transport::session_loop::run_session;
  return hooks;
}

void stop_sync_tasks(rt::Runtime& runtime, const std::vector<RuntimeRef>& spaces, std::chrono::milliseconds deadline) {
  // Every space is told to stop before any is waited for, so the tasks wind down together.
  for (const RuntimeRef& space : spaces) space->stop.send(true);
  for (const RuntimeRef& space : spaces) {
    std::optional<rt::TaskHandle> task = *space->join.lock();
    // The deadline counts per task.
    if (task) boost::asio::co_spawn(runtime.executor(), task->join(), boost::asio::use_future).wait_for(deadline);
  }
}

}  // namespace qv::app
