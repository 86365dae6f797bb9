// Delivery of engine outputs: one first-in first-out queue, never a nested delivery.
#include <deque>

#include <fmt/format.h>

#include "sync/deck/deck.h"
#include "sync/engine/engine.h"
#include "sync/transport/frame_hooks.h"

namespace qv::sync::transport::deck {
namespace {

// Carries out what the sync engine asks for: messages, picture bytes, serving passes and notices.
// deliver_outputs takes one output at a time and hands it to the step for its kind. A step picks
// the relay or the LAN by the output's lane and by whether the deck has a relay leg, and returns
// follow-up outputs and an error in a Step. It never delivers follow-ups itself; the loop puts
// them at the back of the queue. The engine's pull slots tell which peers only the LAN reaches.
bool slot_armed(const engine::SyncEngine& engine, const std::string& peer, PeerLane lane) {
  auto it = engine.pull_slots.find({peer, lane});
  return it != engine.pull_slots.end() && it->second.link.has_value();
}

// A peer reached over LAN only: its LAN-lane slot armed while its relay-lane slot is not.
bool lan_only(const engine::SyncEngine& engine, const std::string& peer) {
  return slot_armed(engine, peer, PeerLane::Lan) && !slot_armed(engine, peer, PeerLane::Relay);
}

struct Step {
  EngineOutputs appended;
  Outcome error;
};

// The frame is sealed once, with `to` as its recipient even when that is "*", and the same frame
// is queued for each peer. The peer list is taken before any send, because a failed send calls
// into the engine to release pulls.
void fan_out_lan(Deck& deck, const std::string& to, const Msg& msg, EngineOutputs& appended) {
  std::vector<std::string> peers;
  if (deck.host.engine) {
    if (to == "*") {
      peers = lan_only_peers(deck);
    } else if (lan_only(deck.host.engine->engine, to)) {
      peers.push_back(to);
    }
  }
  if (peers.empty()) return;
  std::optional<Frame> frame = seal_for_lan(deck, to, msg);
  if (!frame) return;
  for (const std::string& peer : peers) {
    EngineOutputs out = send_lan(deck, peer, *frame);
    std::move(out.begin(), out.end(), std::back_inserter(appended));
  }
}

// A pinned lane has no fallback: a Relay message without a relay leg is dropped with a warning,
// and a Lan one never tries the relay. An unpinned message goes to the relay first, if there is
// one, then also to peers reached over LAN only.
Step deliver_message(Deck& deck, EngineOutput::Send& send) {
  Step step;
  switch (send.lane) {
    case PeerLane::Relay:
      if (deck.relay) {
        step.error = send_to(deck, send.to, send.msg, send.sticky);
      } else {
        set_lan_warning(deck, fmt::format("发往 {} 的帧钉了中转,但会话不在(已丢弃)", send.to));
      }
      return step;
    case PeerLane::Lan: {
      if (send.to == "*") {
        set_error(deck, std::string(status_text::kBroadcastOverLan));
        return step;
      }
      if (std::optional<Frame> frame = seal_for_lan(deck, send.to, send.msg)) step.appended = send_lan(deck, send.to, *frame);
      return step;
    }
    case PeerLane::Unset:
      break;
  }
  if (deck.relay) {
    step.error = send_to(deck, send.to, send.msg, send.sticky);
    if (step.error) return step;
  }
  // A sticky message without a lane stops here, so it never fans out over LAN; with no relay leg
  // it ends as an error in the status.
  if (send.sticky) {
    if (!deck.relay) set_error(deck, fmt::format(fmt::runtime(status_text::kUnpinnedDirectFrame), send.to));
    return step;
  }
  fan_out_lan(deck, send.to, send.msg, step.appended);
  return step;
}

Step deliver_picture(Deck& deck, EngineOutput::ServeImage& pull) {
  Step step;
  if (pull.lane == PeerLane::Lan) {
    std::string peer = pull.peer;
    BlobOutcome sent = deck.host.link_set.send_blob_bytes(peer, pull);
    if (std::holds_alternative<BlobSent>(sent)) return step;
    if (auto* closed = std::get_if<BlobLinkClosed>(&sent)) {
      step.appended = report_lan_failure(deck, peer, closed->reason, closed->link_seq);
    } else {
      // Neither sent nor closed under way: with no reason given, all pulls of the peer are
      // released, and the 0 is not read.
      step.appended = report_lan_failure(deck, peer, std::nullopt, 0);
    }
    return step;
  }
  if (!deck.relay) {
    set_lan_warning(deck, fmt::format("发往 {} 的图字节供流钉了中转,但会话不在(已丢弃)", pull.peer));
    return step;
  }
  ImageSupply supply{pull.peer, pull.image_id, pull.transfer, static_cast<uint64_t>(pull.length), 0, pull.rowid};
  if (deck.host.relay_window.queue_supply(supply)) {
    Served served = serve_peer(deck);
    step.appended = std::move(served.outputs);
    step.error = std::move(served.error);
    return step;
  }
  set_lan_warning(deck, fmt::format(fmt::runtime(status_text::kRelayQueueFull), kRelayWaitingPeers, pull.peer));
  // When the window takes no more, the puller gets a denial for this transfer instead of silence.
  // It is appended, so it waits its turn behind the outputs already queued.
  step.appended.push_back(
      EngineOutput{EngineOutput::Send{pull.peer, Msg{Msg::BlobDeny{pull.image_id, pull.transfer}}, true, PeerLane::Relay}});
  return step;
}

Step deliver_serving(Deck& deck, const EngineOutput::ServePeer& serve) {
  Step step;
  bool for_peer = serve.peer != "*" && !serve.peer.empty();
  if (for_peer && serve.lane == PeerLane::Lan) {
    deck.host.link_set.wake(serve.peer);
    return step;
  }
  // For example, "d1" on the LAN lane was only woken above, "d1" on another lane gets serve_peer,
  // and "*" or an empty peer without a relay leg goes out over LAN.
  Served served = (for_peer || deck.relay) ? serve_peer(deck) : serve_broadcast_over_lan(deck);
  step.appended = std::move(served.outputs);
  step.error = std::move(served.error);
  return step;
}

}  // namespace

std::vector<std::string> lan_only_peers(Deck& deck) {
  std::vector<std::string> peers;
  if (!deck.host.engine) return peers;
  const engine::SyncEngine& engine = deck.host.engine->engine;
  for (const auto& [key, slot] : engine.pull_slots) {
    const auto& [peer, lane] = key;
    if (lane == PeerLane::Lan && slot.link && !slot_armed(engine, peer, PeerLane::Relay)) peers.push_back(peer);
  }
  return peers;  // the map is ordered by peer id first: ascending
}

Outcome deliver_outputs(Deck& deck, EngineOutputs outputs) {
  // With A and B queued and A appending C, the order is A, B, C.
  std::deque<EngineOutput> queue(std::make_move_iterator(outputs.begin()), std::make_move_iterator(outputs.end()));
  outputs.clear();
  while (!queue.empty()) {
    EngineOutput output = std::move(queue.front());
    queue.pop_front();
    Step step;
    if (auto* send = std::get_if<EngineOutput::Send>(&output.kind)) {
      step = deliver_message(deck, *send);
    } else if (auto* pull = std::get_if<EngineOutput::ServeImage>(&output.kind)) {
      step = deliver_picture(deck, *pull);
    } else if (auto* serve = std::get_if<EngineOutput::ServePeer>(&output.kind)) {
      step = deliver_serving(deck, *serve);
    } else {
      raise_notice(deck, std::get<EngineOutput::Notice>(output.kind).notice);
    }
    // An error ends the delivery: this step's follow-ups and the outputs still queued are
    // discarded.
    if (step.error) return step.error;
    for (EngineOutput& next : step.appended) queue.push_back(std::move(next));
  }
  return std::nullopt;
}

}  // namespace qv::sync::transport::deck
