// The deck's side of the LAN links: admission, link events, closing, the silence watchdog, and the
// budgeted LAN sends.
#include <fmt/format.h>

#include "sync/codec/crypto.h"
#include "sync/codec/lan_wire.h"
#include "sync/deck/deck.h"
#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"
#include "sync/transport/frame_hooks.h"
#include "sync/transport/status_events.h"

namespace qv::sync::transport::deck {
namespace {

// Ties the set of LAN links to the engine. A new link passes admission, gets a sequence number and
// is attached before its Hello is delivered; its frames then go through accept_frame. Sends report
// a lost link by releasing the engine's pulls and returning the resulting outputs, because they
// run inside a delivery. The link event handlers are outside one and deliver for themselves. Peer
// id and sequence number together name a link, which keeps late events of an old link away from
// its successor.
constexpr std::string_view kLinkLost = "与 {} 的局域网直连已断:{}";
constexpr std::string_view kNoLinkForPeer = "发往 {} 的帧要求局域网直连,但本机没有该链路";
constexpr std::string_view kSilentReason = "链路静默超时(90 秒无帧)";

// The bytes are shared and constant, so one encoded frame can wait in the queues of several peers
// without being copied.
Frame wire_frame(const lan::LanWire& wire) {
  return std::make_shared<const std::vector<uint8_t>>(lan::encode_wire(wire));
}

// Has to run after the link set has changed, since the summary in the status is computed from it.
void refresh_lan_view(Deck& deck) {
  update_status(deck.status, deck.events, [&](SyncStatus& s) { refresh_link_summary(deck.host, s); });
}

EngineOutputs queue_wire(Deck& deck, const std::string& peer, const lan::LanWire& wire) {
  return send_lan(deck, peer, wire_frame(wire));
}

}  // namespace

// A shared object for the new link to hold: the link outlasts the Deck, which handle_event builds
// for a single event.
std::shared_ptr<OpSupplyContext> supply_ctx(Deck& deck) {
  return std::make_shared<OpSupplyContext>(OpSupplyContext{deck.identity, deck.db, deck.host.ops_works,
                                                           deck.host.works_signal,
                                                           StatusSink{deck.status, deck.events}});
}

// --- sends -------------------------------------------------------------------------------------

std::optional<Frame> seal_for_lan(Deck& deck, const std::string& recipient, const Msg& msg) {
  // A failed seal becomes an error in the status and an empty result. Callers then skip the send,
  // and no link is blamed and no pull released for it.
  try {
    crypto::SealHeader header{deck.identity.account_id, deck.identity.device_id, recipient, engine::msg_purpose(msg)};
    lan::LanWire wire{lan::LanWire::Frame{deck.identity.device_id, recipient,
                                          crypto::seal(deck.identity.k_acc, header, msg)}};
    return wire_frame(wire);
  } catch (const std::exception& e) {
    set_error(deck, fmt::format(fmt::runtime(status_text::kLanSealFailed), e.what()));
    return std::nullopt;
  }
}

// A reason means that a known link broke, so the release is limited to that link's number. No
// reason means there was no link to the peer, so all its pulls are released and link_seq is not
// read. The outputs are returned and not delivered, because this runs within delivery steps and
// delivering here would nest.
EngineOutputs report_lan_failure(Deck& deck, const std::string& peer, const std::optional<std::string>& reason,
                                 uint64_t link_seq) {
  EngineOutputs released;
  if (deck.host.engine) {
    engine::SyncEngine& engine = deck.host.engine->engine;
    released = reason ? engine_calls(deck).release_pulls_on_link_loss(engine, peer, link_seq)
                      : engine_calls(deck).release_pulls_of_peer(engine, peer);
  }
  refresh_lan_view(deck);
  if (reason) {
    set_lan_warning(deck, fmt::format(fmt::runtime(kLinkLost), peer, *reason));
  } else {
    set_lan_warning(deck, fmt::format(fmt::runtime(kNoLinkForPeer), peer));
  }
  return released;
}

namespace {
bool send_lan_counted(Deck& deck, const std::string& peer, Frame frame, EngineOutputs& outputs) {
  EnqueueOutcome sent = deck.host.link_set.enqueue(peer, std::move(frame));
  auto append = [&](EngineOutputs more) { std::move(more.begin(), more.end(), std::back_inserter(outputs)); };
  // Queuing for one peer can cost other links their place. Each evicted link is reported under its
  // own peer, even when this frame was sent: a send to A that evicts B returns true and appends
  // B's released pulls.
  for (const Evicted& gone : sent.evicted) append(report_lan_failure(deck, gone.peer_id, gone.reason, gone.link_seq));
  if (std::holds_alternative<EnqueueOutcome::Sent>(sent.outcome)) return true;
  if (auto* dropped = std::get_if<EnqueueOutcome::LinkDropped>(&sent.outcome)) {
    append(report_lan_failure(deck, peer, dropped->reason, dropped->link_seq));
  } else {
    append(report_lan_failure(deck, peer, std::nullopt, 0));
  }
  return false;
}
}  // namespace

EngineOutputs send_lan(Deck& deck, const std::string& peer, Frame frame) {
  EngineOutputs outputs;
  send_lan_counted(deck, peer, std::move(frame), outputs);
  return outputs;
}

// Returns how many links took the frame. One seal for "*" serves all the peers, and a peer that
// fails does not stop the rest; its released pulls land in `outputs`. The result is 0 without an
// engine, without peers or when sealing fails.
size_t lan_broadcast(Deck& deck, const std::vector<std::string>& peers, const Msg& msg, EngineOutputs& outputs) {
  if (!deck.host.engine || peers.empty()) return 0;
  std::optional<Frame> frame = seal_for_lan(deck, "*", msg);
  if (!frame) return 0;
  size_t took = 0;
  for (const std::string& peer : peers)
    if (send_lan_counted(deck, peer, *frame, outputs)) ++took;
  return took;
}

// --- link events -------------------------------------------------------------------------------

Outcome on_lan_link_up(Deck& deck, HandshakenLink link) {
  if (!deck.host.engine) return std::nullopt;  // the socket closes with `link`
  // A peer the roster does not admit is turned away without a warning, unlike a refusal by the
  // link set below.
  if (!lan_net::roster_gate_admits(deck.host.roster_gate, link.peer_id)) return std::nullopt;
  if (std::optional<std::string> refused = deck.host.link_set.admit(link.peer_id, link.link_id)) {
    set_lan_warning(deck, *refused);
    return std::nullopt;
  }
  // Taken after admission, so a refused link uses up no number.
  std::optional<uint64_t> link_seq = deck.host.link_set.take_link_seq();
  if (!link_seq) {
    set_lan_warning(deck, std::string(status_text::kLinkSeqExhausted));
    return std::nullopt;
  }
  // Copied because `link` is moved into the link set before the last use of the id.
  std::string peer = link.peer_id;
  EngineOutputs outputs;
  try {
    auto conn = deck.db->lock();
    // Runs before the attach, so if it throws the link never enters the set and is closed on
    // return.
    outputs = engine::hello_and_release(deck.host.engine->engine, *conn, peer, *link_seq);
  } catch (const qv::Error& e) {
    return std::string(e.what());
  }
  // The link must be in the set before the delivery at the end, or the Hello would find no link to
  // go out on.
  deck.host.link_set.attach(*link_seq, deck.identity.device_id, std::move(link), supply_ctx(deck));
  deck.host.dials->forget_backoff(peer);
  refresh_lan_view(deck);
  // Raised after the attach, so that the serving it sets off finds the new link.
  deck.host.works_signal->raise();
  return deliver_outputs(deck, std::move(outputs));
}

Outcome on_link_frame(Deck& deck, const LinkFrameEvent& event) {
  // A frame still waiting from a link that has since been replaced carries the old number and is
  // dropped unread.
  if (!deck.host.link_set.touch(event.peer_id, event.link_seq)) return std::nullopt;
  std::optional<lan::LanWire> decoded;
  try {
    decoded = lan::decode_wire(event.frame, true);
  } catch (const std::exception& e) {
    // Bytes that do not decode cost the peer its link, not just this frame.
    return close_link(deck, event.peer_id, event.link_seq, fmt::format("局域网帧读不懂:{}", e.what()));
  }
  const lan::LanWire& wire = *decoded;
  // The Pong is queued like any other frame, so it can evict or lose a link too; the pulls
  // released by that are what gets delivered here.
  if (std::holds_alternative<lan::LanWire::Ping>(wire.kind))
    return deliver_outputs(deck, queue_wire(deck, event.peer_id, lan::LanWire{lan::LanWire::Pong{}}));
  auto* frame = std::get_if<lan::LanWire::Frame>(&wire.kind);
  if (!frame) return std::nullopt;  // a Pong, or a handshake message after the handshake
  IntakeOutcome taken = accept_frame(deck, frame->from, frame->to, frame->blob, PeerLane::Lan);
  if (auto* failed = std::get_if<IntakeFailed>(&taken)) return failed->text;
  if (std::holds_alternative<IntakeBoot>(taken))
    set_lan_warning(deck, fmt::format(fmt::runtime(status_text::kLanBootFrameRefused), frame->from));
  return std::nullopt;
}

Outcome on_link_closed(Deck& deck, const LinkEndedEvent& event) {
  // If link 7 was replaced by link 8, the late end of 7 must not take down 8.
  if (!deck.host.link_set.is_current(event.peer_id, event.link_seq)) return std::nullopt;
  return close_link(deck, event.peer_id, event.link_seq, event.reason);
}

// The link leaves the set first, so that the refreshed view no longer shows it and nothing
// delivered afterwards is queued on it. Unlike report_lan_failure this delivers the released pulls
// itself, so it must not be called from within a delivery step.
Outcome close_link(Deck& deck, const std::string& peer, uint64_t link_seq, const std::string& reason) {
  deck.host.link_set.remove(peer, link_seq);
  EngineOutputs released;
  if (deck.host.engine)
    released = engine_calls(deck).release_pulls_on_link_loss(deck.host.engine->engine, peer, link_seq);
  refresh_lan_view(deck);
  set_lan_warning(deck, fmt::format(fmt::runtime(kLinkLost), peer, reason));
  return deliver_outputs(deck, std::move(released));
}

Outcome check_silence(Deck& deck) {
  SilentLinks links = deck.host.link_set.silent_links();
  // Silent links are closed before the others are pinged. An error ends the pass, leaving the
  // remaining links for a later tick.
  for (const auto& [peer, link_seq] : links.silent)
    if (Outcome error = close_link(deck, peer, link_seq, std::string(kSilentReason))) return error;
  if (links.others.empty()) return std::nullopt;
  Frame ping = wire_frame(lan::LanWire{lan::LanWire::Ping{}});
  EngineOutputs outputs;
  for (const std::string& peer : links.others) {
    EngineOutputs out = send_lan(deck, peer, ping);
    std::move(out.begin(), out.end(), std::back_inserter(outputs));
  }
  return deliver_outputs(deck, std::move(outputs));
}

// --- notices -----------------------------------------------------------------------------------

void notify_newer_peer(Deck& deck) {
  // The flag lives in the host and not in the Deck, so the toast appears once rather than once per
  // event; the status mark is set each time.
  if (!deck.host.newer_peer_noticed) {
    deck.host.newer_peer_noticed = true;
    send_toast(deck.events, std::string(status_text::kNewerPeerToast));
  }
  update_status(deck.status, deck.events, [](SyncStatus& s) { s.skew = true; });
}

void raise_notice(Deck& deck, const engine::EngineNotice& notice) {
  using N = engine::EngineNotice;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, N::PicturesRenumbered>) {
          std::string text = "两台设备同时贴图,本机配图编号顺延:" + collect_names(n.renumbered);
          if (n.text_rewritten) text += "(正文引用已同步修正)";
          send_toast(deck.events, std::move(text));
          deck.events.send(SyncEvent{SyncEvent::Changed{}});
        } else if constexpr (std::is_same_v<T, N::SpaceRenamed>) {
          deck.events.send(SyncEvent{SyncEvent::SpaceNameChanged{}});
        } else if constexpr (std::is_same_v<T, N::Frozen>) {
          send_toast(deck.events, "同步已冻结一台设备的历史(需人工处理):" + n.text);
          // Shows the origin at once; refresh_engine_status later replaces the whole list with the
          // engine's own.
          update_status(deck.status, deck.events, [&](SyncStatus& s) { add_sorted_unique(s.frozen, n.origin); });
        } else if constexpr (std::is_same_v<T, N::Suspended>) {
          set_error(deck, fmt::format(fmt::runtime(status_text::kOriginSuspended), n.origin, n.text));
        } else if constexpr (std::is_same_v<T, N::Quarantined>) {
          send_toast(deck.events,
                     fmt::format("已隔离一台设备的非法数据(来源 {},经 {} 投递):{}", n.origin, n.relayed_by, n.text));
          update_status(deck.status, deck.events,
                        [&](SyncStatus& s) { add_sorted_unique(s.quarantined, n.origin); });
        } else if constexpr (std::is_same_v<T, N::BreakerTripped>) {
          send_toast(deck.events, "同步保护闸已闭合(拒收新设备数据,须人工处理后复位):" + n.text);
          update_status(deck.status, deck.events, [&](SyncStatus& s) { s.poison_breaker = n.text; });
        } else if constexpr (std::is_same_v<T, N::Refused>) {
          set_error(deck, fmt::format(fmt::runtime(status_text::kFrameRefused), n.peer, n.text));
        } else if constexpr (std::is_same_v<T, N::ClockSkew>) {
          // Only the toast is limited to the first time. The status mark is set on each notice.
          if (!deck.host.clock_skew_noticed) {
            deck.host.clock_skew_noticed = true;
            send_toast(deck.events,
                       fmt::format("检测到另一台设备的时间比本机快约 {} 小时,可能让它的编辑总是「胜出」;请检查两台设备的系统时间",
                                   n.hours));
          }
          update_status(deck.status, deck.events, [](SyncStatus& s) { s.clock_skew = true; });
        } else {
          // Takes any kind not named above and needs it to have a `text`. A new kind with such a
          // field would end up here without a compile error.
          update_status(deck.status, deck.events, [&](SyncStatus& s) { s.ops_notice = n.text; });
        }
      },
      notice.kind);
}

Outcome broadcast_hellos(Deck& deck) {
  // Does nothing unless a resend is owed and both a relay leg and an engine exist. The debt is
  // only read here, not cleared.
  if (!deck.host.resend_debt || !deck.relay || !deck.host.engine) return std::nullopt;
  EngineOutputs outputs;
  try {
    auto conn = deck.db->lock();
    ops_serve::hello_frames(deck.host.engine->engine, *conn, "*", PeerLane::Relay, outputs);
  } catch (const qv::Error& e) {
    // A throw while building sends none of the Hellos, since `outputs` is discarded with the
    // return.
    return std::string(e.what());
  }
  return deliver_outputs(deck, std::move(outputs));
}

}  // namespace qv::sync::transport::deck
