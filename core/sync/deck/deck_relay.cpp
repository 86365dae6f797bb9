// The relay leg: engine messages as numbered envelopes, and op frames for "*" over LAN between
// relay sessions.
#include <fmt/format.h>

#include "sync/codec/crypto.h"
#include "sync/deck/deck.h"
#include "sync/engine/engine.h"
#include "sync/session/relay_ledger.h"
#include "sync/transport/frame_hooks.h"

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
  if (!deck.relay) return std::string(kNoRelayLegText);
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

Served serve_peer(Deck& deck) {
  // Serving through the relay data window is the relay session's (its Ack handling settles the
  // window); between sessions there is nothing to serve over the relay.
  (void)deck;
  return {};
}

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
