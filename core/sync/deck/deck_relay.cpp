// The relay leg: engine messages as numbered envelopes; serving op frames and picture chunks
// through the relay data window, one supply at a time; op frames for "*" over LAN between relay
// sessions.
#include <fmt/format.h>

#include "notebook/missing_images.h"
#include "sync/codec/crypto.h"
#include "sync/deck/deck.h"
#include "sync/deck/relay_ledger.h"
#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"
#include "sync/transport/frame_hooks.h"
#include "syncconf/epoch_gate.h"

namespace qv::sync::transport::deck {
namespace {

// The Hello that goes out: the engine never adverts (its advert is stripped and reported); the
// session's own advert goes with it when there is one.
Msg relay_hello(Deck& deck, const Msg::Hello& hello) {
  if (hello.lan) set_error(deck, std::string(status_text::kHelloCarriedAdvert));
  Msg::Hello sent{hello.watermarks, std::nullopt, hello.caps};
  if (!hello.lan && deck.relay) sent.lan = deck.relay->adverts.own_ad(deck.relay->ad);
  return Msg{std::move(sent)};
}

}  // namespace

EnvelopeRecord engine_record(const SyncShared& host, const std::string& to, const Msg& msg, bool direct) {
  EnvelopeRecord record;
  if (std::holds_alternative<Msg::Hello>(msg.kind)) {
    record.kind = EnvelopeKind::Control;
    if (to == "*") record.resend_debt = host.resend_debt;
  } else if (std::holds_alternative<Msg::Want>(msg.kind)) {
    record.kind = EnvelopeKind::Control;
  } else {
    record.kind = direct ? EnvelopeKind::PeerRecorded : EnvelopeKind::PeerOther;
  }
  return record;
}

Outcome send_to(Deck& deck, const std::string& to, const Msg& msg, bool direct) {
  return send_via_relay(std::nullopt, deck, to, msg, direct);
}

Outcome send_via_relay(std::optional<EnvelopeRecord> record, Deck& deck, const std::string& to, const Msg& msg,
                       bool direct) {
  if (!deck.relay) return std::string(kNoRelayLeg);
  const Msg* sent = &msg;
  Msg hello;
  if (const auto* h = std::get_if<Msg::Hello>(&msg.kind)) {
    hello = relay_hello(deck, *h);
    sent = &hello;
  }
  crypto::SealHeader header{deck.identity.account_id, deck.identity.device_id, to, engine::msg_purpose(*sent)};
  Bytes blob = crypto::seal(deck.identity.k_acc, header, *sent);
  return send_relay_envelope(record ? *record : engine_record(deck.host, to, *sent, direct), deck, to,
                             std::move(blob), direct);
}

namespace {

// The refusal of a picture that will not be served: straight back to the puller over the relay.
EngineOutput deny_picture(const ImageSupply& request) {
  return EngineOutput{EngineOutput::Send{request.peer, Msg{Msg::BlobDeny{request.image_id, request.transfer}}, true,
                                         PeerLane::Relay}};
}

// Puts the batch in the window and sends its frame; for "*" the same frame also goes to the peers
// reached over LAN only. The window keeps the credential and the origin; the operations went into
// the frame.
Fetched send_ops_supply(Deck& deck, OpSupply supply, EngineOutputs& outputs) {
  if (supply.ops.ops.empty()) qv::panic("取数产出的帧恒非空");
  EnvelopeRecord record{EnvelopeKind::OpsBatch};
  if (supply.ops.origin == deck.identity.device_id) {
    record.advance = true;
    record.push_mark = supply.ops.ops.back().origin_seq;
  }
  std::string target = supply.target;
  Msg frame{Msg::Ops{supply.ops.origin, std::move(supply.ops.ops)}};
  try {
    record.ticket = deck.host.relay_window.occupy(std::move(supply));
  } catch (const qv::Error& e) {
    return {FetchOutcome::Nothing, std::string(e.what())};  // the dropped credential rolled the batch back
  }
  if (Outcome error = send_via_relay(record, deck, target, frame, false)) return {FetchOutcome::Nothing, error};
  if (target == ops_serve::kAllPeers) lan_broadcast(deck, lan_only_peers(deck), frame, outputs);
  return {FetchOutcome::Sent, std::nullopt};
}

}  // namespace

Fetched fetch_op_frames(Deck& deck, EngineOutputs& outputs) {
  std::shared_ptr<OpSupplyContext> context = supply_ctx(deck);
  RelayWindow& window = deck.host.relay_window;
  for (size_t tried = 0; tried < kTargetsPerFetch; ++tried) {
    std::optional<std::string> target;
    {
      auto works = ops_serve::lock_works(*deck.host.ops_works);
      std::optional<std::string_view> after;
      if (window.ops_cursor) after = *window.ops_cursor;
      target = ops_serve::next_ready_target(*works, after);
    }
    if (!target) return {};
    window.ops_cursor = *target;  // moves before the batch is asked for
    OpsBatchOutcome taken = take_ops_batch(*context, *target);
    if (auto* batch = std::get_if<OpsBatchOutcome::Batch>(&taken.kind))
      return send_ops_supply(deck, std::move(batch->supply), outputs);
    if (auto* failed = std::get_if<OpsBatchOutcome::Failed>(&taken.kind))
      return {FetchOutcome::Nothing, fmt::format("ops 供流取数失败:{}", failed->text)};
    if (std::holds_alternative<OpsBatchOutcome::IdentityChanged>(taken.kind)) return {FetchOutcome::Stop, std::nullopt};
  }
  // A later pass goes on after the cursor, so one busy pass never holds the task.
  deck.host.works_signal->raise();
  return {};
}

Fetched fetch_image_chunks(Deck& deck, EngineOutputs& outputs) {
  RelayWindow& window = deck.host.relay_window;
  while (std::optional<ImageSupply> request = window.pop_waiting()) {
    const uint32_t idx = request->next_chunk;
    std::optional<Bytes> bytes;
    std::optional<std::string> failure;
    {
      auto conn = deck.db->lock();
      const SyncIdentity& id = deck.identity;
      if (!identity_unchanged(*conn, id.account_id, id.device_id, id.k_acc, id.device_key))
        return {FetchOutcome::Stop, std::nullopt};
      if (idx < request->chunk_count()) {
        try {
          bytes = engine::read_image_chunk(
              *conn, engine::ImageStream{request->image_id, request->rowid, static_cast<int64_t>(request->size)}, idx);
        } catch (const qv::Error& e) {
          failure = e.what();
        }
      }
    }
    if (failure) set_error(deck, fmt::format("读 {} 的第 {} 块失败:{}", request->image_id, idx, *failure));
    if (!bytes) {  // gone, replaced, past its end or unreadable: the puller hears it and the next one goes
      outputs.push_back(deny_picture(*request));
      continue;
    }
    Msg chunk{Msg::BlobChunk{request->image_id, request->transfer, idx, idx + 1 >= request->chunk_count(),
                             std::move(*bytes)}};
    std::string peer = request->peer;
    EnvelopeRecord record{EnvelopeKind::ImageChunk};
    try {
      record.ticket = window.occupy(std::move(*request));
    } catch (const qv::Error& e) {
      return {FetchOutcome::Nothing, std::string(e.what())};
    }
    if (Outcome error = send_via_relay(record, deck, peer, chunk, true)) return {FetchOutcome::Nothing, error};
    return {FetchOutcome::Sent, std::nullopt};
  }
  return {};
}

Served serve_peer(Deck& deck) {
  if (!deck.relay || deck.host.relay_window.busy()) return {};
  using Fetch = Fetched (*)(Deck&, EngineOutputs&);
  Fetch kinds[2] = {fetch_op_frames, fetch_image_chunks};
  if (deck.host.relay_window.last_was_ops()) std::swap(kinds[0], kinds[1]);
  Served served;
  for (Fetch fetch : kinds) {
    Fetched fetched = fetch(deck, served.outputs);
    if (fetched.error) return Served{{}, fetched.error};
    if (fetched.outcome == FetchOutcome::Stop) return {};
    if (fetched.outcome == FetchOutcome::Sent) break;
  }
  return served;
}

Served poll_ops_supply(Deck& deck) { return serve_peer(deck); }

Served serve_broadcast_over_lan(Deck& deck) {
  Served served;
  if (deck.relay || !deck.host.engine) return served;
  if (lan_only_peers(deck).empty()) return served;
  std::shared_ptr<OpSupplyContext> context = supply_ctx(deck);
  OpsBatchOutcome taken = take_ops_batch(*context, "*");
  if (auto* failed = std::get_if<OpsBatchOutcome::Failed>(&taken.kind)) {
    served.error = fmt::format("ops 供流取数失败:{}", failed->text);
    return served;
  }
  auto* batch = std::get_if<OpsBatchOutcome::Batch>(&taken.kind);
  if (!batch) return served;
  OpSupply& supply = batch->supply;
  Msg msg{std::move(supply.ops)};
  size_t took = lan_broadcast(deck, lan_only_peers(deck), msg, served.outputs);
  try {
    if (took > 0) {
      supply.credential.commit();
      return served;
    }
    supply.credential.rollback();
  } catch (const qv::Error& e) {
    return Served{{}, std::string(e.what())};
  }
  set_lan_warning(deck, std::string(status_text::kOfflineOutboundKept));
  return served;
}

}  // namespace qv::sync::transport::deck
