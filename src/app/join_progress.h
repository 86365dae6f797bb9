// What a join attempt shows of its staging sync task while it runs, and how it judges the staging
// session's refused imports.
//
// The progress forwarder (forward_join_progress), one task per attempt, reads the staging task's
// event channel until it closes (or is aborted):
//   Boot {received, total}  "join-progress" {attempt_id, phase "booting", received, total} to
//                           "notebook"
//   Toast {msg}             "sync-toast" {msg, space: the staging space's id} to "notebook": the
//                           reason of a refused snapshot reaches the page while the join waits
//   anything else           dropped
//
// A refused import reaches the join task directly: the staging session reports a BootRefusal on
// the refusal channel of the join's boot waiter (sync/session/ctx_boot.h). The join task counts
// the refusals that name a schema version mismatch (which any other peer of the same version would
// repeat): once every online candidate has refused that way, the join ends instead of waiting for
// transfers that can never be imported.
//
// Page events are posted to the shell's main thread (post_page_events); failures to emit are
// ignored.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "app/sync_events.h"
#include "base/rt/fwd.h"
#include "base/rt/unbounded_channel.h"
#include "spaces/sync_status.h"
#include "sync/session/ctx_boot.h"

namespace qv::platform {
class Shell;
}

namespace qv::app {

inline constexpr std::string_view kVersionMismatchPrefix = "快照版本不同(";

using StagingBootRefusal = sync::transport::ctx_impl::BootRefusal;

// Whether a refusal names a schema version mismatch.
bool version_mismatch(const StagingBootRefusal& refusal);

// The "join-progress" event of an attempt; received and total are 0 outside "booting".
PageEvent join_progress_event(const std::string& attempt_id, std::string_view phase, int64_t received = 0,
                              int64_t total = 0);

// Counts the version-mismatch refusals of one attempt: true once every online candidate has
// refused its snapshot for its schema version (each refusing peer counted once). Another refusal
// starts the count again, and so does a change in the number of candidates (a new peer may serve
// the right version).
class RefusalTally {
 public:
  bool all_refused(const StagingBootRefusal& refusal);

 private:
  std::set<std::string> refused_;  // the peers that refused for the version since the count began
  uint64_t candidates_ = 0;
};

// The forwarder of one attempt (table above).
rt::Awaitable<void> forward_join_progress(platform::Shell& shell, std::string attempt_id, std::string staging_id,
                                          rt::UnboundedReceiver<sync::SyncEvent> events);

}  // namespace qv::app
