// What the sync engine and op serving hand to the frame deck: messages to send, pictures to stream,
// peers to serve and notices for the status line. One record for all three; the deck carries the
// records out in the order they were appended.
//
// The deck's own names for the same record: Send is its Message (sticky = direct, lane = route,
// Unset = Unpinned), ServeImage its ServePicture, ServePeer its ServeOps (peer "*" = no peer), and
// the notices Frozen, Suspended and Refused its OriginFrozen, OriginSuspended and FrameRejected.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "replay/replay.h"
#include "sync/codec/msg.h"

namespace qv::sync::engine {

// The leg a peer message came in on or must go out on; one byte on the wire of the deck.
enum class PeerLane : uint8_t {
  Relay = 0,
  Lan = 1,
  Unset = 2,  // no leg chosen: the deck prefers a LAN link to the peer, else the relay
};

// The engine's notices, in their fixed variant order (the deck and the status line rely on it).
struct EngineNotice {
  struct PicturesRenumbered {  // pictures pasted on two devices at once got new 「图N」 numbers
    std::vector<replay::Renumbering> renumbered;  // as replay reported them, largest new number first
    bool text_rewritten = false;                  // this device rewrote the item's text
    friend bool operator==(const PicturesRenumbered&, const PicturesRenumbered&) = default;
  };
  struct SpaceRenamed {
    friend bool operator==(const SpaceRenamed&, const SpaceRenamed&) = default;
  };
  struct Frozen {
    std::string origin, text;
    friend bool operator==(const Frozen&, const Frozen&) = default;
  };
  struct Suspended {
    std::string origin, text;
    friend bool operator==(const Suspended&, const Suspended&) = default;
  };
  struct Quarantined {
    std::string origin, relayed_by, text;
    friend bool operator==(const Quarantined&, const Quarantined&) = default;
  };
  struct BreakerTripped {
    std::string text;
    friend bool operator==(const BreakerTripped&, const BreakerTripped&) = default;
  };
  struct Refused {  // a frame or request from peer was refused; the status shows it as its error
    std::string peer, text;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct ClockSkew {  // another device's clock runs ahead by about this many hours
    uint64_t hours = 0;
    friend bool operator==(const ClockSkew&, const ClockSkew&) = default;
  };
  struct OpsNotice {  // a catch-up notice; the status shows it as its ops notice
    std::string text;
    friend bool operator==(const OpsNotice&, const OpsNotice&) = default;
  };

  using Kind = std::variant<PicturesRenumbered, SpaceRenamed, Frozen, Suspended, Quarantined, BreakerTripped, Refused,
                            ClockSkew, OpsNotice>;
  Kind kind;
  friend bool operator==(const EngineNotice&, const EngineNotice&) = default;
};

struct EngineOutput {
  // Seal msg and send it to `to` (a device id, or "*" for every peer). sticky marks the messages of
  // an image transfer, which a reply to a relayed frame keeps on the relay lane.
  struct Send {
    std::string to;
    Msg msg;
    bool sticky = false;
    PeerLane lane = PeerLane::Unset;
  };
  // Stream row `rowid` of item_image (`length` bytes) to peer as the chunks of transfer.
  struct ServeImage {
    std::string peer, image_id, transfer;
    int64_t rowid = 0;
    int64_t length = 0;
    PeerLane lane = PeerLane::Unset;
  };
  // Work was registered for peer ("*": every peer) in the op serving registry: serve it now.
  struct ServePeer {
    std::string peer;
    PeerLane lane = PeerLane::Unset;
    friend bool operator==(const ServePeer&, const ServePeer&) = default;
  };
  struct Notice {
    EngineNotice notice;
  };

  using Kind = std::variant<Send, ServeImage, ServePeer, Notice>;
  Kind kind;
};

using EngineOutputs = std::vector<EngineOutput>;

}  // namespace qv::sync::engine
