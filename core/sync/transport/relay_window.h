// The relay data window of a space: over the relay leg, data supply to peers is stop-and-wait. At
// most one supply (one op batch or one picture chunk) is in flight awaiting the server's Ack or
// Nack; picture supplies wait their turn (one per peer, at most 16 peers), and op batches and
// chunks take turns.
//
// An op batch carries an OpsCredential, the proof that it is its target's one batch in flight. It
// ends exactly once: committed on Ack (the target's plan moves past the batch) or rolled back
// otherwise (the same operations are served again). One dropped unsettled is released, so no supply
// is lost whichever path drops it; a release that fails is reported in the status's lan_warning.
//
// Threads: the window belongs to the space's sync task and has no lock. Settling a credential takes
// "ops works" alone and notifies the works signal after releasing it. REQUIRES of every operation
// that may drop an op supply (occupy, clear, a dropped OpSupply): the caller holds neither
// "ops works" nor "status" (std::mutex is not recursive).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/rt/wake_signal.h"
#include "sync/codec/msg.h"
#include "sync/engine/ops_serve.h"
#include "sync/transport/status_publish.h"

namespace qv::sync::transport {

inline constexpr size_t kRelayChunkBytes = 262144;
inline constexpr size_t kRelayWaitingPeers = 16;

// Where a failed automatic release of a credential is reported.
struct StatusSink {
  supervisor::StatusCell status;
  EventSender events;
};

class OpsCredential {
 public:
  OpsCredential(ops_serve::SharedWorks works, std::shared_ptr<rt::WakeSignal> works_signal, std::string target,
                uint64_t work_id, uint64_t seq, std::optional<StatusSink> sink = std::nullopt);
  OpsCredential(OpsCredential&& other) noexcept;
  OpsCredential& operator=(OpsCredential&&) = delete;
  OpsCredential(const OpsCredential&) = delete;
  // Unsettled: released as by rollback, and the works signal notified on success (the batch can be
  // served again); a failure becomes the lan_warning kCredentialReleaseFailed.
  ~OpsCredential();

  // Advance the target's plan past the batch, then notify the works signal. A work gone meanwhile is
  // success without effect. Throws the registry's qv::Error (the credential is spent either way).
  // Settling a spent credential panics "凭据在 commit 之前不可能已交回".
  void commit();
  // Drop the batch from flight without advancing; no notification. Spent: panics
  // "凭据在回滚之前不可能已交回".
  void rollback();

  bool settled() const { return !works_; }
  const std::string& target() const { return target_; }
  uint64_t work_id() const { return work_id_; }
  uint64_t seq() const { return seq_; }

 private:
  // REQUIRES: not settled. Takes "ops works" for the lookup and the registry call only.
  void settle(bool commit);

  ops_serve::SharedWorks works_;  // empty once settled
  std::shared_ptr<rt::WakeSignal> works_signal_;
  std::string target_;
  uint64_t work_id_, seq_;
  std::optional<StatusSink> sink_;
};

// One op batch taken from the registry for a target ("*" or a device id).
struct OpSupply {
  std::string target;
  engine::Msg::Ops ops;
  OpsCredential credential;
};

// One picture being supplied chunk by chunk to a peer.
struct ImageSupply {
  std::string peer;
  std::string image_id;
  std::string transfer;
  uint64_t size = 0;        // bytes of the picture
  uint32_t next_chunk = 0;  // index of the next 262144-byte chunk to send
  int64_t rowid = 0;        // the picture's item_image row, fixed when the pull was taken
  // size / 262144 rounded up, at least 1.
  uint32_t chunk_count() const;
};

enum class RelayDataKind { Blob, Ops };
std::string_view kind_text(RelayDataKind kind);  // "Blob", "Ops"
// "RelayDataTicket(5)".
std::string ticket_text(uint64_t ticket);

class RelayWindow {
 public:
  // Takes the window; the ticket is the counter's value, which then advances. Throws qv::Error
  // "内部错:中转数据窗口已占,不许再占一枚" (occupied) or "内部错:中转窗口凭据发号器耗尽" (counter at
  // 2^64-1); the supply is then dropped (an op supply's credential released) and nothing changes.
  uint64_t occupy(OpSupply supply);
  uint64_t occupy(ImageSupply supply);

  // The in-flight supply of that kind and ticket; the window is free afterwards. Throws qv::Error
  // "内部错:收到数据回执({}/{}),但中转数据窗口是空的" or, leaving the supply in flight,
  // "内部错:数据回执的窗口凭据对不上({}/{} vs {}/{})".
  OpSupply take_inflight_ops(uint64_t ticket);
  ImageSupply take_inflight_blob(uint64_t ticket);

  // Queues a picture supply or replaces the waiting one of the same peer in place. False (supply
  // dropped) when 16 peers already hold a place: the waiting ones plus the peer of an in-flight
  // chunk who is not waiting. The in-flight peer's own supply is always taken.
  bool queue_supply(ImageSupply supply);
  // A continuing supply back at the end, unless a newer one of that peer waits (then it is dropped).
  void requeue_supply(ImageSupply supply);
  // Drops the in-flight supply and every waiting one; the counter, the cursor and the turn stay.
  void clear();

  // The oldest waiting picture supply, taken out.
  std::optional<ImageSupply> pop_waiting();

  bool busy() const { return in_flight_.has_value(); }
  std::optional<std::pair<RelayDataKind, uint64_t>> in_flight() const;
  const std::deque<ImageSupply>& waiting() const { return waiting_; }
  uint64_t next_ticket() const { return next_ticket_; }
  bool last_was_ops() const { return last_was_ops_; }

  std::optional<std::string> ops_cursor;  // the op-serving target served last over the relay

  void set_next_ticket_for_tests(uint64_t value) { next_ticket_ = value; }

 private:
  struct InFlight {
    std::variant<OpSupply, ImageSupply> supply;
    uint64_t ticket = 0;
    RelayDataKind kind() const { return supply.index() == 0 ? RelayDataKind::Ops : RelayDataKind::Blob; }
  };
  uint64_t take_ticket(bool ops);  // REQUIRES: the window free
  InFlight take_matching(RelayDataKind kind, uint64_t ticket);

  std::optional<InFlight> in_flight_;
  std::deque<ImageSupply> waiting_;
  uint64_t next_ticket_ = 0;
  bool last_was_ops_ = false;
};

// After the server acknowledged any send to the target (or Nacked it "not_online" or "busy"): the
// server knows the device again, so its unknown mark (the registry's session floor) is reset.
// Nothing happens without a target or without a work. REQUIRES: "ops works" not held.
void clear_unknown_mark(const ops_serve::SharedWorks& works, const std::optional<std::string>& target);

}  // namespace qv::sync::transport
