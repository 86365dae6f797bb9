// The frame deck of one space: what stands between the sync engine and the two legs that carry
// peer frames, the relay (sealed envelopes through the relay server, only inside an authenticated
// relay session) and the LAN links (the link set). It takes frames in, opens them and feeds them to
// the engine in pieces of at most 100 operations; carries out what the engine produced, through one
// first-in first-out queue; keeps the LAN link table (admission, closing, the 90-second silence
// watchdog); and turns engine notices into status lines and toasts.
//
// A Deck is a bundle of references that a host (the relay session, or the wait between sessions)
// assembles for one piece of work and drops afterwards; it owns nothing. The host's SyncShared is
// the state that outlives relay sessions.
//
// Threads and locks: every deck operation runs on the space's sync task, one at a time per space,
// so SyncShared needs no lock of its own. "db" then "clock" are held only around each engine call;
// no mutex is held across a send, a delivery or a wait. A poisoned lock panics with its text
// ("db mutex poisoned", "clock mutex poisoned", "status mutex poisoned").
//
// Errors: operations return nothing on success or the Chinese text of the failure the host reports
// in the status `error`. Bad frames never fail an operation: they are reported and dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "spaces/space_runtime.h"
#include "sync/codec/boot_msg.h"
#include "sync/codec/lan_ad.h"
#include "sync/codec/relay_msg.h"
#include "sync/engine/engine_output.h"
#include "sync/transport/shared.h"
#include "sync/transport/status_publish.h"
#include "syncconf/config.h"

namespace qv::sync::transport::deck {

using engine::EngineOutput;
using engine::EngineOutputs;
using engine::Msg;
using engine::PeerLane;
using Outcome = std::optional<std::string>;  // nothing: success; else the error text

inline constexpr size_t kPieceOps = 100;

// The relay session's connection to the relay server (the session loop's writer). send_frame hands
// one client frame to the connection's writer; the text when it refuses (the connection is gone).
// Tests pass recording sinks.
class RelaySink {
 public:
  virtual ~RelaySink() = default;
  virtual Outcome send_frame(ClientMsg msg) = 0;
};

// The LAN advert side of a relay session (ad_deck::LanAdverts with LAN, NoAdverts without). own_ad
// gives the advert a Hello to "*" carries (none: the Hello goes without one); on_peer_ad takes a
// peer's advert and returns outputs to deliver; on_peer_online is told when a device comes online.
class AdvertDeck {
 public:
  virtual ~AdvertDeck() = default;
  virtual std::optional<lan::LanAd> own_ad(AdRecord& record) = 0;
  virtual EngineOutputs on_peer_ad(AdRecord& record, const std::string& sender, lan::LanAd ad, bool via_lan,
                                   bool addressed_to_me) = 0;
  virtual EngineOutputs on_peer_online(AdRecord& record, const std::string& device_id) = 0;
};

// The envelope kinds of the relay leg: what the session settles on the envelope's Ack or Nack.
enum class EnvelopeKind { Control, BootRequest, BootData, ImageChunk, OpsBatch, PeerRecorded, PeerOther };

// What the session keeps for one envelope until the server's Ack or Nack.
struct EnvelopeRecord {
  EnvelopeKind kind = EnvelopeKind::PeerOther;
  std::optional<uint64_t> resend_debt;  // a Hello to "*": the debt open when it was sent
  std::optional<uint64_t> ticket;       // OpsBatch and ImageChunk: the relay data ticket
  bool advance = false;                 // OpsBatch: the frame ends the target's plan step
  std::optional<int64_t> push_mark;     // OpsBatch of this device's own origin: its last origin_seq
};
struct LedgerEntry {
  EnvelopeRecord record;
  std::optional<std::string> recipient;  // none for "*"
};

// The relay session's ledger (the session settles entries on Ack and Nack). The deck numbers each
// envelope from the counter (the first of a session is 1) and enters it before sending.
struct RelayLedger {
  uint64_t n = 0;
  std::map<uint64_t, LedgerEntry> waiting;
};

// Present only in an authenticated relay session.
struct RelayLeg {
  RelaySink& sink;
  RelayLedger& ledger;
  AdRecord& ad;
  AdvertDeck& adverts;
};

// The engine calls of frame intake and of the LAN link reports. The real engine by default; a
// test's recording wrapper counts, fails or answers the calls.
class EngineCalls {
 public:
  virtual ~EngineCalls() = default;
  // REQUIRES: "db" then "clock" held by the caller.
  virtual void on_peer_msg(engine::SyncEngine& engine, const Conn& conn, clock::Clock& clock, std::string_view sender,
                           PeerLane lane, Msg msg, EngineOutputs& outputs);
  // The link link_seq to peer is gone: the pulls bound to it go back on the missing list.
  virtual EngineOutputs release_pulls_on_link_loss(engine::SyncEngine& engine, const std::string& peer,
                                                   uint64_t link_seq);
  // The peer has no LAN link: every LAN pull from it goes back.
  virtual EngineOutputs release_pulls_of_peer(engine::SyncEngine& engine, const std::string& peer);
};


struct Deck {
  supervisor::SharedDb& db;
  supervisor::SharedClock& clock;
  const supervisor::StatusCell& status;
  EventSender& events;
  const SyncIdentity& identity;
  SyncShared& host;
  std::optional<RelayLeg> relay;
  EngineCalls* engine_calls = nullptr;  // none: the real engine
};
// The deck's engine calls: its wrapper, else the real engine.
EngineCalls& engine_calls(Deck& deck);

// --- frame intake ------------------------------------------------------------------------------

struct IntakeDone {};
struct IntakeBoot {
  boot::BootMsg msg;
};
struct IntakeFailed {
  std::string text;
};
using IntakeOutcome = std::variant<IntakeDone, IntakeBoot, IntakeFailed>;

// One sealed frame from sender to recipient that came in on lane: checked, opened, fed to the
// engine in pieces of at most 100 operations (each piece's outputs delivered before the next),
// then one Changed when ops or a picture's last chunk came in, and the engine's status fields
// refreshed. A BootMsg is handed back untouched, even without an engine.
// REQUIRES: the caller holds no lock.
IntakeOutcome accept_frame(Deck& deck, std::string_view sender, std::string_view recipient,
                           std::span<const uint8_t> blob, PeerLane lane);

// The frozen, quarantined, poison_breaker and suspended fields from the engine (emptied without).
void refresh_engine_status(Deck& deck);

// --- delivery ----------------------------------------------------------------------------------

// Carries the outputs out through one queue: records a step produces are appended at the back,
// never delivered by a nested call. A relay send or relay serving error ends the delivery (the rest
// is dropped) and is returned; every other failure is reported in the status and skipped.
Outcome deliver_outputs(Deck& deck, EngineOutputs outputs);

// The peers reached over LAN only (LAN-lane pull slot armed, relay-lane slot not), ascending.
std::vector<std::string> lan_only_peers(Deck& deck);

// --- relay envelopes and serving ---------------------------------------------------------------

// The record of an engine message: Hello and Want Control (a Hello to "*" with the open resend
// debt), other messages PeerRecorded when direct, else PeerOther.
EnvelopeRecord engine_record(const SyncShared& host, const std::string& to, const Msg& msg, bool direct);

inline constexpr std::string_view kNoRelayLeg = "内部错:中转腿不在,发不出信封";

// Seals msg for `to` and sends it as one ClientMsg::Send numbered from the ledger (entered there
// before the send; a failed send leaves its entry). A Hello keeps its watermarks and caps; its
// advert is the session's own, an engine's advert is stripped with an internal `error`. Without a
// relay leg: kNoRelayLeg, nothing numbered. Success: the connection took the frame.
Outcome send_to(Deck& deck, const std::string& to, const Msg& msg, bool direct);
// The same with the record given (relay serving passes its own; none: engine_record).
Outcome send_via_relay(std::optional<EnvelopeRecord> record, Deck& deck, const std::string& to, const Msg& msg,
                       bool direct);

// Relay serving: the relay data window carries one supply at a time, an op frame (envelope kind
// OpsBatch, lane Mail, with the advance flag and the push mark when the batch is of this device's
// own origin) or a picture chunk (ImageChunk, lane Direct), each with its window ticket. The
// session's Ack or Nack frees the window, settles the supply and calls serve_peer again; the
// session delivers what it returns.
inline constexpr size_t kTargetsPerFetch = 8;
struct Served {
  EngineOutputs outputs;
  Outcome error;
};
enum class FetchOutcome { Sent, Nothing, Stop };
struct Fetched {
  FetchOutcome outcome = FetchOutcome::Nothing;
  Outcome error;  // set: the step failed (the outcome is then meaningless)
};
// Fills the free window with one supply: chunks first when the window last carried an op frame,
// else op frames; the other kind when the first has nothing. Without a relay leg, or with the
// window occupied, nothing at all. A changed identity stops serving: nothing sent, the outputs of
// the call dropped, the window free. The outputs (BlobDeny answers, LAN copies of a "*" frame) are
// the caller's to deliver. REQUIRES: no lock held.
Served serve_peer(Deck& deck);
// serve_peer under the name the session's keep-alive uses.
Served poll_ops_supply(Deck& deck);
// One op frame: the next ready target after the window's cursor (the cursor moves to each target
// tried), at most 8 targets; after 8 without a batch the works signal is raised and Nothing. A
// frame for "*" also goes to the peers reached over LAN only. The window keeps the batch's
// credential and origin; the operations go into the frame.
Fetched fetch_op_frames(Deck& deck, EngineOutputs& outputs);
// One picture chunk of the oldest waiting request. A picture gone, replaced or past its end, or a
// read that fails ("读 {} 的第 {} 块失败:{}" in `error`), gets a BlobDeny and the next request is
// tried in the same call.
Fetched fetch_image_chunks(Deck& deck, EngineOutputs& outputs);
// Sends the next op frame for "*" over the LAN links (without a relay leg).
Served serve_broadcast_over_lan(Deck& deck);

// --- LAN links ---------------------------------------------------------------------------------

Outcome on_lan_link_up(Deck& deck, HandshakenLink link);
Outcome on_link_frame(Deck& deck, const LinkFrameEvent& event);
Outcome on_link_closed(Deck& deck, const LinkEndedEvent& event);
Outcome close_link(Deck& deck, const std::string& peer, uint64_t link_seq, const std::string& reason);
// Closes the links silent for 90 s or more, pings the others.
Outcome check_silence(Deck& deck);

// --- notices and LAN sends ---------------------------------------------------------------------

// One sealed LanWire::Frame for recipient, shareable by several links; none after reporting
// "内部错:局域网帧封不出({})".
std::optional<Frame> seal_for_lan(Deck& deck, const std::string& recipient, const Msg& msg);
// Queues the frame on the peer's link within its bounds and the space budget; every refusal and
// every link dropped for the budget is reported, and the engine's released pulls are returned.
EngineOutputs send_lan(Deck& deck, const std::string& peer, Frame frame);
// The report of a failed LAN send: the engine releases the pulls of that link (with a reason: the
// link is gone) or every LAN pull of the peer (no link), the LAN view is refreshed and lan_warning
// names it; the engine's outputs are returned.
EngineOutputs report_lan_failure(Deck& deck, const std::string& peer, const std::optional<std::string>& reason,
                                 uint64_t link_seq);
// The same sealed frame to each listed peer that has a link; returns how many took it.
size_t lan_broadcast(Deck& deck, const std::vector<std::string>& peers, const Msg& msg, EngineOutputs& outputs);
void raise_notice(Deck& deck, const engine::EngineNotice& notice);
void notify_newer_peer(Deck& deck);
std::shared_ptr<OpSupplyContext> supply_ctx(Deck& deck);
// While a resend debt is open, this device's Hello to every peer ("*") over the relay, whose Ack
// pays the debt; nothing without a debt, a relay leg or an engine. A failing Hello build is
// returned and nothing is sent.
Outcome broadcast_hellos(Deck& deck);

// Sets the status `error` or `lan_warning`.
void set_error(Deck& deck, std::string text);
void set_lan_warning(Deck& deck, std::string text);

}  // namespace qv::sync::transport::deck
