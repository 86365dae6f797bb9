/*
 * Paces what is sent to peers over the relay by letting one supply at a time occupy a window under
 * a numbered ticket. A receipt must name the kind and ticket of that supply to take it out; the
 * caller can then settle an op batch through its credential or put an unfinished picture back in
 * the queue. A credential holds the registry handle until it is settled, so dropping an unsettled
 * supply releases its batch through the destructor.
 */
#include "sync/transport/relay_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/error.h"

namespace qv::sync::transport {

OpsCredential::OpsCredential(ops_serve::SharedWorks works, std::shared_ptr<rt::WakeSignal> works_signal,
                             std::string target, uint64_t work_id, uint64_t seq, std::optional<StatusSink> sink)
    : works_(std::move(works)),
      works_signal_(std::move(works_signal)),
      target_(std::move(target)),
      work_id_(work_id),
      seq_(seq),
      sink_(std::move(sink)) {}

OpsCredential::OpsCredential(OpsCredential&& other) noexcept
    : works_(std::move(other.works_)),
      works_signal_(std::move(other.works_signal_)),
      target_(std::move(other.target_)),
      work_id_(other.work_id_),
      seq_(other.seq_),
      sink_(std::move(other.sink_)) {
  // An empty handle counts as settled, so the moved-from credential's destructor does not release
  // a batch that now belongs to this one.
  other.works_.reset();
}

OpsCredential::~OpsCredential() {
  if (!works_) return;
  try {
    // settle can throw, and an exception leaving a destructor would end the process, so an Error
    // becomes a status warning below, or is dropped when no sink was given.
    settle(false);
    if (works_signal_) works_signal_->raise();  // the same operations can be served again
  } catch (const Panic&) {
    clear_panicking();
  } catch (const Error& e) {
    if (!sink_) return;
    std::string text = fmt::format(fmt::runtime(status_text::kCredentialReleaseFailed), e.what());
    try {
      update_status(sink_->status, sink_->events, [&](SyncStatus& s) { s.lan_warning = text; });
    } catch (const Panic&) {
      clear_panicking();
    }
  }
}

void OpsCredential::commit() {
  if (!works_) panic("凭据在 commit 之前不可能已交回");
  settle(true);
  if (works_signal_) works_signal_->raise();
}

void OpsCredential::rollback() {
  if (!works_) panic("凭据在回滚之前不可能已交回");
  settle(false);
}

void OpsCredential::settle(bool commit) {
  // The handle leaves the member before the lock is tried, so the credential is spent even if a
  // later step throws, and the destructor will not settle again. The local is declared before the
  // guard, so it is destroyed only after the lock is released.
  ops_serve::SharedWorks works = std::move(works_);
  works_.reset();
  auto guard = ops_serve::lock_works(*works);
  ops_serve::ServeWork* work = guard->find(target_);
  if (!work) return;  // the work was removed meanwhile: nothing to move
  if (commit)
    ops_serve::commit_inflight(*work, work_id_, seq_);
  else
    ops_serve::release_inflight(*work, work_id_, seq_);
}

uint32_t ImageSupply::chunk_count() const {
  // Rounds up: 262145 bytes give 524288 / 262144 = 2 chunks. An empty picture gives 262143 /
  // 262144 = 0, which the next line raises to 1.
  uint64_t n = (size + kRelayChunkBytes - 1) / kRelayChunkBytes;
  return static_cast<uint32_t>(std::max<uint64_t>(n, 1));
}

std::string_view kind_text(RelayDataKind kind) { return kind == RelayDataKind::Ops ? "Ops" : "Blob"; }

std::string ticket_text(uint64_t ticket) { return fmt::format("RelayDataTicket({})", ticket); }

uint64_t RelayWindow::take_ticket(bool ops) {
  if (in_flight_) throw Error("内部错:中转数据窗口已占,不许再占一枚");
  // Both checks come before the first change, so a throw leaves the window as it was. Stopping at
  // the maximum keeps the counter from wrapping to 0 and handing out old tickets again.
  if (next_ticket_ == std::numeric_limits<uint64_t>::max()) throw Error("内部错:中转窗口凭据发号器耗尽");
  last_was_ops_ = ops;
  return next_ticket_++;
}

uint64_t RelayWindow::occupy(OpSupply supply) {
  uint64_t ticket = take_ticket(true);
  in_flight_.emplace(InFlight{std::move(supply), ticket});
  return ticket;
}

uint64_t RelayWindow::occupy(ImageSupply supply) {
  uint64_t ticket = take_ticket(false);
  in_flight_.emplace(InFlight{std::move(supply), ticket});
  return ticket;
}

RelayWindow::InFlight RelayWindow::take_matching(RelayDataKind kind, uint64_t ticket) {
  if (!in_flight_)
    throw Error(fmt::format("内部错:收到数据回执({}/{}),但中转数据窗口是空的", kind_text(kind), ticket_text(ticket)));
  if (in_flight_->kind() != kind || in_flight_->ticket != ticket)
    throw Error(fmt::format("内部错:数据回执的窗口凭据对不上({}/{} vs {}/{})", kind_text(kind), ticket_text(ticket),
                            kind_text(in_flight_->kind()), ticket_text(in_flight_->ticket)));
  // A moved-from optional still holds a value, so the reset below is what frees the window. A
  // credential left behind there is already empty and releases nothing.
  InFlight taken = std::move(*in_flight_);
  in_flight_.reset();
  return taken;
}

OpSupply RelayWindow::take_inflight_ops(uint64_t ticket) {
  InFlight taken = take_matching(RelayDataKind::Ops, ticket);
  auto* supply = std::get_if<OpSupply>(&taken.supply);
  if (!supply) panic("take_inflight 刚核过类别");
  return std::move(*supply);
}

ImageSupply RelayWindow::take_inflight_blob(uint64_t ticket) {
  InFlight taken = take_matching(RelayDataKind::Blob, ticket);
  auto* supply = std::get_if<ImageSupply>(&taken.supply);
  if (!supply) panic("take_inflight 刚核过类别");
  return std::move(*supply);
}

bool RelayWindow::queue_supply(ImageSupply supply) {
  for (ImageSupply& waiting : waiting_) {
    if (waiting.peer == supply.peer) {
      waiting = std::move(supply);
      return true;
    }
  }
  size_t places = waiting_.size();
  if (in_flight_) {
    if (const auto* chunk = std::get_if<ImageSupply>(&in_flight_->supply)) {
      if (chunk->peer == supply.peer) {  // the peer already holds a place
        waiting_.push_back(std::move(supply));
        return true;
      }
      ++places;  // the in-flight peer is not waiting (checked above)
    }
  }
  if (places >= kRelayWaitingPeers) return false;
  waiting_.push_back(std::move(supply));
  return true;
}

void RelayWindow::requeue_supply(ImageSupply supply) {
  for (const ImageSupply& waiting : waiting_)
    if (waiting.peer == supply.peer) return;  // the newer request stays
  waiting_.push_back(std::move(supply));
}

void RelayWindow::clear() {
  // Moved into locals first, so the window is already empty when the supplies are destroyed at the
  // end and a credential's destructor takes the registry lock.
  std::optional<InFlight> dropped = std::move(in_flight_);
  in_flight_.reset();
  std::deque<ImageSupply> gone = std::move(waiting_);
  waiting_.clear();
}

std::optional<ImageSupply> RelayWindow::pop_waiting() {
  if (waiting_.empty()) return std::nullopt;
  ImageSupply front = std::move(waiting_.front());
  waiting_.pop_front();
  return front;
}

std::optional<std::pair<RelayDataKind, uint64_t>> RelayWindow::in_flight() const {
  if (!in_flight_) return std::nullopt;
  return std::pair{in_flight_->kind(), in_flight_->ticket};
}

void clear_unknown_mark(const ops_serve::SharedWorks& works, const std::optional<std::string>& target) {
  if (!target) return;
  auto guard = ops_serve::lock_works(*works);
  if (ops_serve::ServeWork* work = guard->find(*target)) work->session_floor.reset();
}

}  // namespace qv::sync::transport
