// What a join attempt shows of its staging sync task while it runs, and what the staging task tells
// the join task besides its boot report.
//
// The progress forwarder (forward_join_progress), one task per attempt, reads the staging task's
// event channel until it closes (or is aborted):
//   Boot {received, total}  "join-progress" {attempt_id, phase "booting", received, total} to
//                           "notebook"
//   Toast {msg}             "sync-toast" {msg, space: the staging space's id} to "notebook": the
//                           reason of a refused snapshot reaches the page while the join waits
//   Status {status}         not shown; its peers_online is kept for the refusal signal
//   anything else           dropped
//
// ImportRefused is the named signal of a refused snapshot import. The staging session answers a
// refused import with its fixed toast "初始同步失败:{}" and no boot report; the forwarder turns that
// toast into this signal on the join task's channel, with the number of candidates online when it
// came. The join task counts the refusals that name a schema version mismatch (which any other
// peer of the same version would repeat): once every online candidate has refused that way, the
// join ends instead of waiting for transfers that can never be imported.
//
// Page events are posted to the shell's main thread (post_page_events); failures to emit are
// ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/sync_events.h"
#include "base/rt/fwd.h"
#include "base/rt/unbounded_channel.h"
#include "spaces/sync_status.h"

namespace qv::platform {
class Shell;
}

namespace qv::app {

inline constexpr std::string_view kImportFailedToastPrefix = "初始同步失败:";
inline constexpr std::string_view kVersionMismatchPrefix = "快照版本不同(";

// A refused import of the staging task.
struct ImportRefused {
  std::string text;           // the import's refusal
  uint64_t peers_online = 0;  // the staging session's candidates online when it refused
  bool version_mismatch() const { return text.starts_with(kVersionMismatchPrefix); }
};

// The refusal a staging event stands for: the refusal text of a toast "初始同步失败:{}", else none.
std::optional<std::string> import_refusal_of(const sync::SyncEvent& event);

// The "join-progress" event of an attempt; received and total are 0 outside "booting".
PageEvent join_progress_event(const std::string& attempt_id, std::string_view phase, int64_t received = 0,
                              int64_t total = 0);

// Counts the version-mismatch refusals of one attempt: true once every online candidate has
// refused its snapshot for its schema version. Another refusal starts the count again, and so does
// a change in the number of candidates online (a new peer may serve the right version).
class RefusalTally {
 public:
  bool all_refused(const ImportRefused& refusal);

 private:
  uint64_t mismatches_ = 0;
  uint64_t peers_ = 0;
};

// The forwarder of one attempt (table above). refusals: the join task's receiving end may be gone;
// a signal nobody hears is dropped.
rt::Awaitable<void> forward_join_progress(platform::Shell& shell, std::string attempt_id, std::string staging_id,
                                          rt::UnboundedReceiver<sync::SyncEvent> events,
                                          rt::UnboundedSender<ImportRefused> refusals);

}  // namespace qv::app
