/*
 * Carries a space's sync events from its channel to the pages. forward_sync_events awaits each
 * event and passes it to the sink; ShellEventSink turns it into page events with page_events_of,
 * and post_page_events posts them as one task. Payloads are therefore built on the delivering
 * thread, while windows are looked up only on the main thread.
 */
#include "app/sync_events.h"
#include "app/window_labels.h"

#include <boost/asio/awaitable.hpp>

#include <type_traits>

#include "app/sync_status_json.h"
#include "platform/shell.h"
#include "sync/transport/status_publish.h"

namespace qv::app {

namespace {

using Map = nlohmann::json;  // sorted members


}  // namespace

std::string sync_status_payload(const std::string& space_id, const sync::SyncStatus& status) {
  return compact_json(Map{{"space", space_id}, {"status", sync::transport::status_json_value(status)}});
}

std::vector<PageEvent> page_events_of(const std::string& space_id, const sync::SyncEvent& event) {
  return std::visit(
      [&](const auto& e) -> std::vector<PageEvent> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, sync::SyncEvent::Status>) {
          return {{kNotebook, "sync-status", sync_status_payload(space_id, e.status)}};
        } else if constexpr (std::is_same_v<E, sync::SyncEvent::Changed>) {
          return {{kNotebook, "sync-changed", compact_json(Map{{"space", space_id}})}};
        } else if constexpr (std::is_same_v<E, sync::SyncEvent::SpaceNameChanged>) {
          const std::string payload = compact_json(Map{{"space", space_id}});
          return {{kCapture, "space-name-changed", payload}, {kNotebook, "space-name-changed", payload}};
        } else if constexpr (std::is_same_v<E, sync::SyncEvent::Toast>) {
          return {{kNotebook, "sync-toast", compact_json(Map{{"space", space_id}, {"msg", e.msg}})}};
        } else if constexpr (std::is_same_v<E, sync::SyncEvent::Pair>) {
          return {{kNotebook, "sync-pair",
                   compact_json(Map{{"space", space_id}, {"phase", e.phase}, {"detail", e.detail}})}};
        } else {
          // Makes this branch Boot's alone: a new kind of SyncEvent without its own branch stops
          // the build here instead of being treated as a boot event.
          static_assert(std::is_same_v<E, sync::SyncEvent::Boot>);
          return {{kNotebook, "sync-boot",
                   compact_json(Map{{"space", space_id}, {"received", e.received}, {"total", e.total}})}};
        }
      },
      event.kind);
}

void post_page_events(platform::Shell& shell, std::vector<PageEvent> events) {
  // The caller returns before the task runs, so the task owns the event list by move. The shell is
  // only referenced and must still exist when the task runs.
  shell.post([&shell, events = std::move(events)] {
    for (const PageEvent& e : events) {
      // Tested when the task runs, not when it is posted, because a window can come or go in
      // between.
      if (shell.has_window(e.label)) shell.emit(e.label, e.name, e.payload);
    }
  });
}

void ShellEventSink::deliver(const std::string& space_id, sync::SyncEvent event) {
  post_page_events(shell_, page_events_of(space_id, event));
}

// The parameters are taken by value so that the coroutine frame owns them. The task is detached
// and suspends between events, so references to the caller's objects could dangle.
rt::Awaitable<void> forward_sync_events(std::shared_ptr<SyncEventSink> sink, std::string space_id,
                                        rt::UnboundedReceiver<sync::SyncEvent> events) {
  while (auto event = co_await events.recv()) {
    // The null test sits inside the loop, so without a sink the channel is still drained until it
    // closes.
    if (sink) sink->deliver(space_id, std::move(*event));
  }
}

sync::SyncStatus sync_status_of(const sync::supervisor::SpaceRuntime& runtime) { return runtime.status_snapshot(); }

}  // namespace qv::app
