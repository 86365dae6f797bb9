// Sync events to the windows: one forwarder task per live space turns each SyncEvent of the space's
// event channel into page events addressed to windows by label, and the shell delivers them.
//
//   SyncEvent          event name            payload keys                windows, in this order
//   Status             "sync-status"         space, status               notebook
//   Changed            "sync-changed"        space                       notebook
//   SpaceNameChanged   "space-name-changed"  space                       capture, then notebook
//   Toast              "sync-toast"          msg, space                  notebook
//   Pair               "sync-pair"           detail, phase, space        notebook
//   Boot               "sync-boot"           received, space, total      notebook
//
// Payloads are JSON maps: members in ascending byte order of their names, the status record inside
// them too. The forwarder neither filters nor merges; a space's events keep the order in which they
// were pushed (one posted main-thread task per SyncEvent, and the main loop runs posts in order).
// Events of different spaces may interleave. A window that does not exist receives nothing; a
// failed emission is not retried.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app_spaces.h"
#include "base/rt/fwd.h"
#include "base/rt/unbounded_channel.h"
#include "spaces/sync_status.h"

namespace qv::platform {
class Shell;
}

namespace qv::app {

// One event for the page of one window.
struct PageEvent {
  std::string label;    // the window
  std::string name;     // the event
  std::string payload;  // a JSON text
  friend bool operator==(const PageEvent&, const PageEvent&) = default;
};

// The page events of one SyncEvent of the space, in emission order (table above).
std::vector<PageEvent> page_events_of(const std::string& space_id, const sync::SyncEvent& event);

// {"space": id, "status": the record}, every object's members sorted by name.
std::string sync_status_payload(const std::string& space_id, const sync::SyncStatus& status);

// Emits the events on the shell's main thread, in this order, from one posted task; a label with no
// window is skipped. Any thread; returns at once.
void post_page_events(platform::Shell& shell, std::vector<PageEvent> events);

// The sink of the application: every SyncEvent becomes its page events on the shell.
// REQUIRES: the shell outlives every forwarder (the process ends before the shell goes).
class ShellEventSink : public SyncEventSink {
 public:
  explicit ShellEventSink(platform::Shell& shell) : shell_(shell) {}
  void deliver(const std::string& space_id, sync::SyncEvent event) override;

 private:
  platform::Shell& shell_;
};

// The forwarder of one live space: hands each event to the sink until the channel closes (every
// sender gone and the queue empty), so events still queued when the space goes are delivered
// first. Spawned detached by start_space once the runtime is active; a null sink drops the events.
rt::Awaitable<void> forward_sync_events(std::shared_ptr<SyncEventSink> sink, std::string space_id,
                                        rt::UnboundedReceiver<sync::SyncEvent> events);

// A copy of the space's current status, taken under its "sync status" mutex and held only for the
// copy (poisoned: "sync status mutex poisoned").
sync::SyncStatus sync_status_of(const sync::supervisor::SpaceRuntime& runtime);

}  // namespace qv::app
