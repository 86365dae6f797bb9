// The snapshot candidates of a session on a device that still waits for its first snapshot: the
// peers the server reported online, in the order reported, and the one asked (the target).
//
// One give-up rotates the queue at most once, and only on the peer given up: giving up P moves P
// to the back when P is at the head, and leaves the queue alone otherwise (P went offline and was
// removed, or P is not where the next request would go). So every candidate is asked in turn:
//   - a refused offer, a broken transfer, a request that timed out: give_up(target);
//   - the target went offline: on_offline removes it, then give_up(it) rotates nothing;
//   - a failed import: give_up(the peer that sent the transfer), taken before the import clears
//     the target; the deadline that follows gives up the target, and there is none by then.
//
// Plain value owned by the session's task.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "sync/boot/boot_snapshot.h"

namespace qv::sync::transport {

class BootCandidates {
 public:
  // A peer reported online: appended unless already queued.
  void on_online(const std::string& device);
  // A peer reported offline: removed wherever it stands. True when it was the target (the caller
  // then gives the request up).
  bool on_offline(const std::string& device);

  // Who to ask for a snapshot now: the head, unless a request is outstanding or the queue is
  // empty. The head stays where it is until a give-up moves it.
  std::optional<std::string> next_to_ask() const;
  // The request to `device` went out.
  void asked(std::string device) { target_ = std::move(device); }

  // Gives up the request to `peer` (none: nothing was outstanding) and clears the target. Taken
  // by value: give_up(target()) is the common call.
  void give_up(std::optional<std::string> peer);

  const std::optional<std::string>& target() const { return target_; }
  // The target, taken out: the import clears it, and the failed-import give-up needs who it was.
  std::optional<std::string> take_target();
  const std::deque<std::string>& queue() const { return queue_; }
  size_t size() const { return queue_.size(); }

 private:
  std::deque<std::string> queue_;
  std::optional<std::string> target_;
};

// The rotation of one give-up on a bare queue (BootCandidates::give_up without the target): `peer`
// moves to the back when it is at the head of two or more; otherwise nothing moves.
void rotate_given_up(std::deque<std::string>& queue, const std::optional<std::string>& peer);

// Whether an offer from `from` starts a transfer: only on a device without engine, and only from
// the peer asked. Any other offer is dropped without reply and arms nothing.
bool offer_wanted(bool has_engine, const std::optional<std::string>& target, std::string_view from);

// What a chunk's outcome does to the request deadline: progress and completion re-arm it; a chunk
// of another transfer or another sender is ignored and leaves it alone.
bool chunk_rearms(boot::ChunkOutcome outcome);

}  // namespace qv::sync::transport
