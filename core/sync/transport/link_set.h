// The per-space table of direct LAN links to other devices of the account, at most one per peer,
// keyed by the peer's device id. It lives in the space's SyncShared and so outlives relay sessions.
//
// It decides which handshaken links join (the smaller link_id wins a tie between two links to one
// peer; at most 16 links), starts a link's two pumps, queues sealed frames and picture bytes under
// three bounds (256 frames and 8 MiB per link, 32 MiB over all links of the space), reports links
// silent for 90 seconds, and removes links. Dropping a link's entry aborts its pumps and closes its
// queues: a link never outlives its entry.
//
// Every event of a link's pumps carries its link_seq, and the operations on one peer's link take it,
// so that a late event of an older instance never acts on a newer link of the same peer.
//
// Threads: the table belongs to the space's sync task and has no lock. Shared with the link's writer
// are its queues, its queued-bytes counter and its wake signal; queued_bytes is atomic and the
// budget samples read each counter once, which is why a victim is only taken from two agreeing
// samples. The active view is shared with the LAN tasks under "lan active view".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/locks.h"
#include "base/rt/task.h"
#include "base/rt/bounded_channel.h"
#include "base/rt/wake_signal.h"
#include "sync/codec/lan_ad.h"
#include "sync/engine/engine_output.h"
#include "sync/transport/link_queue.h"

namespace qv::sync::transport {

inline constexpr size_t kLinkFrames = 256;
inline constexpr size_t kLinkBlobs = 4;
inline constexpr uint64_t kLinkBytes = 8388608;     // 8 MiB; exactly that much may be queued
inline constexpr uint64_t kSpaceLanBytes = 33554432;  // 32 MiB over all links
inline constexpr size_t kMaxLinks = 16;
inline constexpr std::chrono::seconds kLinkSilence{90};
// The link channels of a space, shared by all its links: frames (F), closures (C) and handshaken
// links (U). A full F stops the read loops (and so the peers, through TCP); C is waited on too; a
// full U drops the new link.
inline constexpr size_t kFrameEventCapacity = 64;
inline constexpr size_t kEndedEventCapacity = 32;
inline constexpr size_t kLinkUpCapacity = 4;

using LinkId = std::array<uint8_t, 32>;
// A sealed frame: shared and immutable, so one buffer can sit in several links' queues.
using Frame = std::shared_ptr<const std::vector<uint8_t>>;
// The picture supply record handed to a link's writer, which reads and sends the bytes.
using BlobItem = engine::EngineOutput::ServeImage;
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

// What the LAN handshake hands over: the TCP stream, the peer and the agreed link_id.
struct HandshakenLink {
  boost::asio::ip::tcp::socket stream;
  std::string peer_id;
  LinkId link_id{};
};

using LinkUpSender = rt::BoundedSender<HandshakenLink>;
using LinkUpReceiver = rt::BoundedReceiver<HandshakenLink>;

// What the pumps report to the sync task, each with the link instance.
struct LinkFrameEvent {
  std::string peer_id;
  uint64_t link_seq = 0;
  std::vector<uint8_t> frame;
};
struct LinkEndedEvent {
  std::string peer_id;
  uint64_t link_seq = 0;
  std::string reason;
};
using FrameEvents = rt::BoundedSender<LinkFrameEvent>;
using EndedEvents = rt::BoundedSender<LinkEndedEvent>;
using FrameEventsRx = rt::BoundedReceiver<LinkFrameEvent>;
using EndedEventsRx = rt::BoundedReceiver<LinkEndedEvent>;

// The parts of a link shared between the table and the link's writer.
struct LinkQueues {
  LinkQueue<Frame> frames{kLinkFrames};
  LinkQueue<BlobItem> blobs{kLinkBlobs};
  rt::WakeSignal wake;                // op or picture supply may be waiting for this peer
  rt::WakeSignal queued;              // an item was queued, or the queues were closed
  std::atomic<uint64_t> queued_bytes{0};  // bytes of the frames in `frames`; the writer subtracts
};

struct OpSupplyContext;  // frame_hooks.h: what the writer needs to pull op batches itself

// Everything attach hands the two pumps of one link.
struct PumpStart {
  std::shared_ptr<boost::asio::ip::tcp::socket> stream;  // the reader reads, the writer writes
  std::string peer_id;
  std::string own_id;
  uint64_t link_seq = 0;
  std::shared_ptr<LinkQueues> queues;
  std::shared_ptr<OpSupplyContext> supply;
  FrameEvents frame_events;
  EndedEvents ended_events;
};
struct PumpTasks {
  rt::TaskHandle reader, writer;
};

// Seam: the LAN links' reader and writer tasks (built with the LAN networking). start() begins both
// with attach's arguments; the link set aborts them when it drops the link.
class LinkPumps {
 public:
  virtual ~LinkPumps() = default;
  virtual PumpTasks start(PumpStart start) = 0;
};

// One linked peer. Dropping it aborts both pumps and closes both queues.
class LinkEntry {
 public:
  LinkEntry(LinkId link_id, uint64_t link_seq, std::shared_ptr<LinkQueues> queues, PumpTasks pumps,
            std::chrono::steady_clock::time_point now);
  LinkEntry(LinkEntry&&) = default;
  LinkEntry& operator=(LinkEntry&&) = delete;  // would replace a link without ending its pumps
  ~LinkEntry();

  LinkId link_id{};
  uint64_t link_seq = 0;
  std::shared_ptr<LinkQueues> queues;
  PumpTasks pumps;
  std::chrono::steady_clock::time_point last_frame;
};

struct Evicted {
  std::string peer_id;
  std::string reason;
  uint64_t link_seq = 0;
};
struct EnqueueOutcome {
  struct Sent {};
  struct NoLink {};
  struct LinkDropped {
    std::string reason;
    uint64_t link_seq = 0;
  };
  std::vector<Evicted> evicted;  // already removed; the caller handles each as closed
  std::variant<Sent, NoLink, LinkDropped> outcome;
};

struct BlobSent {};
struct BlobNoLink {};
struct BlobLinkClosed {
  std::string reason;
  uint64_t link_seq = 0;
};
using BlobOutcome = std::variant<BlobSent, BlobNoLink, BlobLinkClosed>;

struct Heaviest {
  uint64_t total = 0;
  struct Link {
    std::string peer_id;
    uint64_t link_seq = 0;
    uint64_t bytes = 0;
    friend bool operator==(const Link&, const Link&) = default;
  };
  std::optional<Link> heaviest;
};

struct SilentLinks {
  std::vector<std::pair<std::string, uint64_t>> silent;  // ascending by peer id
  std::vector<std::string> others;
};

using ActiveView = std::shared_ptr<Mutex<std::set<std::string>>>;  // "lan active view"

class LinkSet {
 public:
  LinkSet(std::shared_ptr<LinkPumps> pumps, FrameEvents frame_events, EndedEvents ended_events,
          MonoClock clock = {});

  // The refusal text, or nothing when the link may join (a smaller candidate link_id replaces the
  // peer's link, and a replacement is not counted against the 16).
  std::optional<std::string> admit(const std::string& peer_id, const LinkId& link_id) const;
  // Installs the link (replacing the peer's, whose pumps end) and starts its pumps.
  // REQUIRES: admit allowed it; link_seq came from take_link_seq.
  void attach(uint64_t link_seq, const std::string& own_id, HandshakenLink link,
              std::shared_ptr<OpSupplyContext> supply = nullptr);
  // The next link sequence number (the first is 1); none once the counter stands at 2^64-1 (the
  // caller reports status_text::kLinkSeqExhausted instead of attaching).
  std::optional<uint64_t> take_link_seq();

  EnqueueOutcome enqueue(const std::string& peer_id, Frame frame);
  Heaviest heaviest() const;
  BlobOutcome send_blob_bytes(const std::string& peer_id, BlobItem item);
  SilentLinks silent_links() const;
  // How long a link may stay silent before the watchdog closes it (kLinkSilence; tests shorten it).
  void set_silence_limit(std::chrono::seconds limit) { silence_limit_ = limit; }

  bool remove(const std::string& peer_id, uint64_t link_seq);
  bool is_current(const std::string& peer_id, uint64_t link_seq) const;
  bool touch(const std::string& peer_id, uint64_t link_seq);
  std::vector<std::string> peer_ids() const;  // ascending
  void wake(const std::string& peer_id);
  bool has_link(const std::string& peer_id) const;
  // For each id of peer_ids that is in devices: (id, its link_seq), in the input's order. An id
  // without a link panics (the input must come from peer_ids).
  std::vector<std::pair<std::string, uint64_t>> linked_in(const std::vector<std::string>& peer_ids,
                                                          const std::set<std::string>& devices) const;
  // Removes every link; their pumps end.
  void clear();

  size_t size() const { return links_.size(); }
  const ActiveView& active_view() const { return active_view_; }
  uint64_t next_link_seq() const { return next_link_seq_; }
  void set_next_link_seq_for_tests(uint64_t value) { next_link_seq_ = value; }

  std::optional<lan::LanListen> listen;  // the endpoint this space's LAN seat accepts on

 private:
  std::chrono::steady_clock::time_point now() const;
  EnqueueOutcome::LinkDropped drop(std::unordered_map<std::string, LinkEntry>::iterator at, std::string reason);

  std::shared_ptr<LinkPumps> pumps_;
  FrameEvents frame_events_;
  EndedEvents ended_events_;
  MonoClock clock_;
  std::chrono::seconds silence_limit_ = kLinkSilence;
  std::unordered_map<std::string, LinkEntry> links_;
  ActiveView active_view_;
  uint64_t next_link_seq_ = 0;
};

// The advert state of one relay session, made when the session starts. The advert code of the LAN
// networking fills the id sets; nothing else touches them.
struct AdRecord {
  struct Never {};
  struct WithoutListener {};
  using Advertised = std::variant<Never, WithoutListener, lan::LanListen>;

  explicit AdRecord(bool adverts_enabled) : enabled(adverts_enabled) {}

  Advertised advertised = Never{};  // the listen endpoint this session advertised last
  uint64_t ad_seq = 0;              // the number of the last advert built
  std::unordered_set<std::string> greeted;         // peers sent a Hello on coming online
  std::unordered_set<std::string> reported;        // peers whose advert failure is in the status
  std::unordered_set<std::string> answered;        // peers answered a Hello of theirs
  std::unordered_set<std::string> conflict_noted;  // peers whose key conflict was announced
  bool enabled = false;
  bool stopped = false;  // set for good once no advert number can be issued
};

}  // namespace qv::sync::transport
