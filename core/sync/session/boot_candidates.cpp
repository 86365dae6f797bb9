/*
 * Keeps an ordered queue of peers and at most one target; next_to_ask gives nothing while a target
 * is set, so give_up or take_target must clear it before another peer can be asked.
 */
#include "sync/session/boot_candidates.h"

#include <algorithm>

namespace qv::sync::transport {

void BootCandidates::on_online(const std::string& device) {
  if (std::find(queue_.begin(), queue_.end(), device) == queue_.end()) queue_.push_back(device);
}

bool BootCandidates::on_offline(const std::string& device) {
  std::erase(queue_, device);
  return target_ == device;
}

std::optional<std::string> BootCandidates::next_to_ask() const {
  if (target_ || queue_.empty()) return std::nullopt;
  return queue_.front();
}

void BootCandidates::give_up(std::optional<std::string> peer) {
  target_.reset();
  rotate_given_up(queue_, peer);
}

void rotate_given_up(std::deque<std::string>& queue, const std::optional<std::string>& peer) {
  // Giving up P turns [P, Q] into [Q, P]; a second give-up of P then moves nothing.
  if (!peer || queue.size() < 2 || queue.front() != *peer) return;
  queue.push_back(std::move(queue.front()));
  queue.pop_front();
}

std::optional<std::string> BootCandidates::take_target() {
  auto t = std::move(target_);
  // A moved-from optional still holds a value, so without the reset a target would seem
  // outstanding.
  target_.reset();
  return t;
}

bool offer_wanted(bool has_engine, const std::optional<std::string>& target, std::string_view from) {
  return !has_engine && target && *target == from;
}

bool chunk_rearms(boot::ChunkOutcome outcome) { return outcome != boot::ChunkOutcome::Ignored; }

}  // namespace qv::sync::transport
