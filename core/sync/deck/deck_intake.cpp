// Frame intake: addressing checks, opening, pieces of 100 operations for the engine.
#include <fmt/format.h>

#include "base/util/text.h"
#include "oplog/clock.h"
#include "sync/deck/deck.h"
#include "sync/engine/engine.h"
#include "sync/transport/frame_hooks.h"

namespace qv::sync::transport::deck {
namespace {

// A large Ops frame is cut into pieces of at most kPieceOps; the ops are moved, never copied.
std::vector<Msg> cut_into_pieces(Msg msg) {
  // A message of another kind, or an Ops frame with up to kPieceOps operations, passes through
  // whole. That includes an empty Ops frame, so the engine still sees it.
  auto* ops = std::get_if<Msg::Ops>(&msg.kind);
  if (!ops || ops->ops.size() <= kPieceOps) {
    std::vector<Msg> one;
    one.push_back(std::move(msg));
    return one;
  }
  std::vector<Msg> pieces;
  // Rounds up: with kPieceOps at 100, 250 operations give (250 + 99) / 100 = 3 pieces of 100, 100
  // and 50.
  pieces.reserve((ops->ops.size() + kPieceOps - 1) / kPieceOps);
  for (size_t at = 0; at < ops->ops.size(); at += kPieceOps) {
    size_t end = std::min(at + kPieceOps, ops->ops.size());
    // Each piece carries the origin, since the engine receives it as a message in its own right.
    Msg::Ops piece{ops->origin, {}};
    piece.ops.reserve(end - at);
    for (size_t i = at; i < end; ++i) piece.ops.push_back(std::move(ops->ops[i]));
    pieces.push_back(Msg{std::move(piece)});
  }
  return pieces;
}

// Decides by the kind of message alone, not by what the engine did with it: operations count, and
// so does the last chunk of a blob, but not the chunks before it.
bool marks_changed(const Msg& piece) {
  if (std::holds_alternative<Msg::Ops>(piece.kind)) return true;
  const auto* chunk = std::get_if<Msg::BlobChunk>(&piece.kind);
  return chunk && chunk->last;
}

// One engine call under "db" then "clock"; the error text when it throws.
Outcome engine_step(Deck& deck, std::string_view sender, PeerLane lane, Msg piece, EngineOutputs& outputs) {
  try {
    supervisor::DbClockGuards guards(deck.db, deck.clock);
    // accept_frame has already checked for an engine, so losing it between two pieces is an
    // internal error and not a case to skip.
    if (!deck.host.engine) qv::panic("内部错:帧送入时引擎已不在");
    engine_calls(deck).on_peer_msg(deck.host.engine->engine, guards.conn(), guards.clock(), sender, lane, std::move(piece), outputs);
  } catch (const qv::Error& e) {
    // Outputs the engine added before the throw stay in `outputs`, and the caller delivers them.
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

// The EngineCalls methods pass straight through to the engine. They form the default table; code
// that goes through engine_calls(deck) uses the deck's own table instead when one is set.
void EngineCalls::on_peer_msg(engine::SyncEngine& engine, const Conn& conn, clock::Clock& clock,
                              std::string_view sender, PeerLane lane, Msg msg, EngineOutputs& outputs) {
  engine::on_peer_msg(engine, conn, clock, sender, lane, std::move(msg), outputs);
}

EngineOutputs EngineCalls::release_pulls_on_link_loss(engine::SyncEngine& engine, const std::string& peer,
                                                     uint64_t link_seq) {
  return engine::release_pulls_on_link_loss(engine, peer, link_seq);
}

EngineOutputs EngineCalls::release_pulls_of_peer(engine::SyncEngine& engine, const std::string& peer) {
  return engine::release_pulls_of_peer(engine, peer);
}

EngineCalls& engine_calls(Deck& deck) {
  static EngineCalls real;
  return deck.engine_calls ? *deck.engine_calls : real;
}

// Replaces all four fields with the engine's present state, so entries that raise_notice added one
// by one are overwritten here. Without an engine the lists become empty, the breaker is unset and
// the count is 0.
void refresh_engine_status(Deck& deck) {
  std::vector<std::string> frozen, quarantined;
  std::optional<std::string> breaker;
  uint64_t suspended = 0;
  if (deck.host.engine) {
    const engine::SyncEngine& engine = deck.host.engine->engine;
    for (const auto& [origin, reason] : engine.frozen) frozen.push_back(origin);  // a map: already ascending
    engine::QuarantineSummary summary = engine::quarantine_summary(engine);
    quarantined = std::move(summary.quarantined);
    breaker = std::move(summary.poison_breaker);
    suspended = engine::count_waiting_origins(engine);
  }
  update_status(deck.status, deck.events, [&](SyncStatus& s) {
    s.frozen = frozen;
    s.quarantined = quarantined;
    s.poison_breaker = breaker;
    s.suspended = suspended;
  });
}

// Addressing is checked before the frame is opened. A frame refused here is reported in the status
// and still counts as done; IntakeFailed is kept for errors of the engine or of delivery. A boot
// frame goes back to the caller, who decides what to do with it.
IntakeOutcome accept_frame(Deck& deck, std::string_view sender, std::string_view recipient,
                           std::span<const uint8_t> blob, PeerLane lane) {
  if (!clock::is_canonical_device_id(sender)) {
    set_error(deck, fmt::format("拒收一枚帧:发件设备 id 不合规范({})", util::debug_quoted(sender)));
    return IntakeDone{};
  }
  if (recipient != deck.identity.device_id && recipient != "*") {
    set_error(deck, fmt::format("拒收 {} 的帧:收件人既不是本机也不是广播({})", sender, util::debug_quoted(recipient)));
    return IntakeDone{};
  }
  OpenedFrame opened = open_frame(deck.identity.account_id, deck.identity.k_acc, sender, recipient, blob);
  if (auto* boot_frame = std::get_if<OpenedFrame::Boot>(&opened.kind)) return IntakeBoot{std::move(boot_frame->msg)};
  if (std::holds_alternative<OpenedFrame::Undecodable>(opened.kind)) {
    notify_newer_peer(deck);
    return IntakeDone{};
  }
  if (auto* mismatch = std::get_if<OpenedFrame::KindMismatch>(&opened.kind)) {
    set_error(deck, fmt::format("拒收 {} 的帧:变体与加密域 {} 不符(对端实现漂移?)", sender, mismatch->label));
    return IntakeDone{};
  }
  if (std::holds_alternative<OpenedFrame::Unreadable>(opened.kind)) {
    set_error(deck, fmt::format("收到无法解密的帧(来自 {};密钥不一致?)", sender));
    return IntakeDone{};
  }
  Msg msg = std::move(std::get<OpenedFrame::Message>(opened.kind).msg);
  // Checked only after opening, so the problems above are reported even while no engine runs.
  if (!deck.host.engine) return IntakeDone{};

  // The advert is taken in before the engine sees the Hello, and only inside a relay session.
  EngineOutputs advert_outputs;
  if (auto* hello = std::get_if<Msg::Hello>(&msg.kind); hello && hello->lan && deck.relay) {
    advert_outputs = deck.relay->adverts.on_peer_ad(deck.relay->ad, std::string(sender), *hello->lan,
                                                    lane == PeerLane::Lan, recipient == deck.identity.device_id);
  }

  Outcome first_error;
  bool changed = false;
  for (Msg& piece : cut_into_pieces(std::move(msg))) {
    // Must come before the piece is moved into engine_step.
    changed = changed || marks_changed(piece);
    EngineOutputs outputs;
    Outcome engine_error = engine_step(deck, sender, lane, std::move(piece), outputs);
    // Each piece is delivered before the next one enters the engine, even if its own step failed.
    Outcome delivery_error = deliver_outputs(deck, std::move(outputs));
    first_error = engine_error ? engine_error : delivery_error;
    // The remaining pieces are dropped. If the second of three fails, the first has already been
    // through the engine and the third never gets there.
    if (first_error) break;
  }
  // The advert's outputs wait until the pieces are done and go out even if one failed; their error
  // counts only when no piece had one.
  Outcome advert_error = deliver_outputs(deck, std::move(advert_outputs));
  // One event for the whole frame, however many pieces it had. It is also sent after a failure, as
  // earlier pieces may have changed data.
  if (changed) deck.events.send(SyncEvent{SyncEvent::Changed{}});
  refresh_engine_status(deck);
  if (first_error) return IntakeFailed{*first_error};
  if (advert_error) return IntakeFailed{*advert_error};
  return IntakeDone{};
}

// The status has one error text, so a later error replaces an earlier one; LAN warnings have a
// field of their own and do not overwrite it.
void set_error(Deck& deck, std::string text) {
  update_status(deck.status, deck.events, [&](SyncStatus& s) { s.error = std::move(text); });
}

void set_lan_warning(Deck& deck, std::string text) {
  update_status(deck.status, deck.events, [&](SyncStatus& s) { s.lan_warning = std::move(text); });
}

}  // namespace qv::sync::transport::deck
