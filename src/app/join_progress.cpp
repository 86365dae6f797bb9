#include "app/join_progress.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include "app/sync_status_json.h"
#include "platform/shell.h"

namespace qv::app {

std::optional<std::string> import_refusal_of(const sync::SyncEvent& event) {
  const auto* toast = std::get_if<sync::SyncEvent::Toast>(&event.kind);
  if (!toast || !toast->msg.starts_with(kImportFailedToastPrefix)) return std::nullopt;
  return toast->msg.substr(kImportFailedToastPrefix.size());
}

PageEvent join_progress_event(const std::string& attempt_id, std::string_view phase, int64_t received,
                              int64_t total) {
  const nlohmann::json payload{
      {"attempt_id", attempt_id}, {"phase", std::string(phase)}, {"received", received}, {"total", total}};
  return PageEvent{"notebook", "join-progress", compact_json(payload)};
}

bool RefusalTally::all_refused(const ImportRefused& refusal) {
  if (!refusal.version_mismatch() || refusal.peers_online != peers_) mismatches_ = 0;
  peers_ = refusal.peers_online;
  if (!refusal.version_mismatch()) return false;
  ++mismatches_;
  return mismatches_ >= std::max<uint64_t>(peers_, 1);
}

rt::Awaitable<void> forward_join_progress(platform::Shell& shell, std::string attempt_id, std::string staging_id,
                                          rt::UnboundedReceiver<sync::SyncEvent> events,
                                          rt::UnboundedSender<ImportRefused> refusals) {
  uint64_t peers_online = 0;
  while (auto event = co_await events.recv()) {
    if (auto* boot = std::get_if<sync::SyncEvent::Boot>(&event->kind)) {
      post_page_events(shell, {join_progress_event(attempt_id, "booting", boot->received, boot->total)});
    } else if (auto* status = std::get_if<sync::SyncEvent::Status>(&event->kind)) {
      peers_online = status->status.peers_online;
    } else if (std::holds_alternative<sync::SyncEvent::Toast>(event->kind)) {
      if (auto refusal = import_refusal_of(*event)) refusals.send(ImportRefused{std::move(*refusal), peers_online});
      post_page_events(shell, page_events_of(staging_id, *event));
    }
  }
}

}  // namespace qv::app
