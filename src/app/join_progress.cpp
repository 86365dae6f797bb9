/*
 * Turns a staging task's events into page events and judges from refused imports whether a join
 * can still succeed. The forwarder and the tally share no state: one drains a channel, the other
 * is fed one refusal at a time.
 */
#include "app/join_progress.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include "app/sync_status_json.h"
#include "platform/shell.h"

namespace qv::app {

// The test rests on the wording of the reason, so the prefix constant must match the text the
// refusing side writes.
bool version_mismatch(const StagingBootRefusal& refusal) { return refusal.reason.starts_with(kVersionMismatchPrefix); }

PageEvent join_progress_event(const std::string& attempt_id, std::string_view phase, int64_t received,
                              int64_t total) {
  const nlohmann::json payload{
      {"attempt_id", attempt_id}, {"phase", std::string(phase)}, {"received", received}, {"total", total}};
  return PageEvent{"notebook", "join-progress", compact_json(payload)};
}

bool RefusalTally::all_refused(const StagingBootRefusal& refusal) {
  const bool mismatch = version_mismatch(refusal);
  // Clearing comes before the insert, so the current refusal counts in the new round. With 2
  // candidates, peer A twice gives 1 and false, then B gives 2 and true; had B's refusal reported
  // 3 candidates, it would count as 1 of 3.
  if (!mismatch || refusal.candidates != candidates_) refused_.clear();
  candidates_ = refusal.candidates;
  if (!mismatch) return false;
  refused_.insert(refusal.peer);
  // A reported count of 0 is treated as 1, so a single mismatch is then enough.
  return refused_.size() >= std::max<uint64_t>(candidates_, 1);
}

// The strings are taken by value and live in the coroutine frame, but shell is a reference and
// must outlive the task.
rt::Awaitable<void> forward_join_progress(platform::Shell& shell, std::string attempt_id, std::string staging_id,
                                          rt::UnboundedReceiver<sync::SyncEvent> events) {
  while (auto event = co_await events.recv()) {
    if (auto* boot = std::get_if<sync::SyncEvent::Boot>(&event->kind)) {
      post_page_events(shell, {join_progress_event(attempt_id, "booting", boot->received, boot->total)});
    } else if (std::holds_alternative<sync::SyncEvent::Toast>(event->kind)) {
      post_page_events(shell, page_events_of(staging_id, *event));
    }
  }
}

}  // namespace qv::app
