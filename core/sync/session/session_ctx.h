// SessionCtx: everything one authenticated relay session owns, from the server's Authed until the
// session ends. The session loop makes it once the login succeeded; its destructor runs
// end_session (session_end.h), which answers every requester still waiting, and wipes the signing
// seed.
//
// The context also carries the seams the session calls through: the frame deck (SessionDeck, the
// deck's own functions by default), the LAN presence and revocation side (SessionLan) and the LAN
// advert side of the relay leg (deck::AdvertDeck). Tests put recording fakes in their place.
//
// Threads: the context belongs to the session's task alone and needs no lock. The shared records
// it refers to keep their own mutexes ("db", "clock", "status", "roster gate", "ops works"); none of
// them is held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/rt/oneshot.h"
#include "spaces/sync_status.h"
#include "sync/deck/deck.h"
#include "sync/transport/front_shared.h"

namespace qv::sync::transport {

class SessionCtx;

// The frame deck as a relay session drives it. Each default calls the deck's function of the same
// name on the session's deck view; tests override single calls.
class SessionDeck {
 public:
  virtual ~SessionDeck() = default;
  virtual deck::Outcome deliver_outputs(deck::Deck& d, engine::EngineOutputs outputs);
  virtual deck::IntakeOutcome accept_frame(deck::Deck& d, std::string_view from, std::string_view to,
                                           std::span<const uint8_t> blob);
  virtual deck::Outcome on_link_frame(deck::Deck& d, const LinkFrameEvent& event);
  virtual deck::Outcome on_link_closed(deck::Deck& d, const LinkEndedEvent& event);
  virtual deck::Outcome on_lan_link_up(deck::Deck& d, HandshakenLink link);
  virtual deck::Outcome serve_pending_works(deck::Deck& d);
  virtual deck::Outcome check_silence(deck::Deck& d);
  virtual deck::Outcome resume_serving(deck::Deck& d);
  virtual deck::Served poll_ops_supply(deck::Deck& d);
  virtual deck::Outcome broadcast_hellos(deck::Deck& d);
  virtual engine::EngineOutputs revalidate_quarantine(deck::Deck& d);
  virtual deck::Served serve_peer(deck::Deck& d);
};

// What one accepted roster changed: the gate before and after (absent: no restriction).
struct RosterChange {
  std::optional<std::set<std::string>> before, after;
  // True when the change takes away a device the old gate admitted.
  bool revokes(const std::string& device) const;
};

// The LAN presence and revocation side of a session: lan_net::PlannerSessionLan with LAN. The
// defaults, for a space without LAN, do nothing and produce nothing.
class SessionLan {
 public:
  virtual ~SessionLan() = default;
  // A device of the account came online through the relay: the advert side's outputs.
  virtual engine::EngineOutputs on_peer_online(SessionCtx& ctx, const std::string& device);
  // The dial table's set of devices seen online gains the device.
  virtual void note_peer_online(SyncShared& shared, const std::string& device);
  // Aborts the dial tasks of the devices the change revokes.
  virtual void cancel_revoked_dials(SyncShared& shared, const RosterChange& change);
  // The dial table's set of devices seen online emptied (a session start plans dials afresh).
  virtual void clear_online_peers(SyncShared& shared);
  // Marks every LAN seat of each device the change revokes revoked and aborts its link task.
  virtual void revoke_devices(const LanSeatHandle& seat, const RosterChange& change);
};

// The advert side of the relay leg for a space without LAN: no advert, nothing to do.
class NoAdverts final : public deck::AdvertDeck {
 public:
  std::optional<lan::LanAd> own_ad(AdRecord&) override { return std::nullopt; }
  engine::EngineOutputs on_peer_ad(AdRecord&, const std::string&, lan::LanAd, bool, bool) override { return {}; }
  engine::EngineOutputs on_peer_online(AdRecord&, const std::string&) override { return {}; }
};

struct SessionSeams {
  std::shared_ptr<SessionDeck> deck;          // none: the deck's own functions
  std::shared_ptr<SessionLan> lan;            // none: nothing
  std::shared_ptr<deck::AdvertDeck> adverts;  // none: NoAdverts
};

// The opener pairing of a session. The pairing state machine (its opener, the code's secret) is
// filled in by the pairing code; the session keeps the reply channel and the deadline.
struct AwaitingSlot {
  std::optional<rt::OneShotSender<PairCodeAnswer>> reply;
  std::string secret;
  Instant deadline;
};
struct SlotHeld {
  uint64_t slot = 0;
  std::shared_ptr<void> opener;  // the pairing's opener side (PairOpener, ctx_pair.cpp)
  std::string secret;
  Instant deadline;
  std::optional<rt::OneShotSender<PairCodeAnswer>> reply;
};
using PendingPair = std::variant<std::monostate, AwaitingSlot, SlotHeld>;

struct PendingAdmin {
  std::string target;
  Instant deadline;
  rt::OneShotSender<DoneAnswer> reply;
  DeviceAction action = DeviceAction::Remove;
};
struct RosterRequestInFlight {
  uint64_t n = 0;
  Instant shared_until;
};
struct RosterWaiter {
  uint64_t n = 0;
  rt::OneShotSender<DoneAnswer> reply;
  Instant deadline;
};

// The seams a context holds (made before the references to them).
struct SessionSeamHolders {
  explicit SessionSeamHolders(const SessionSeams& seams);
  std::shared_ptr<SessionDeck> deck_holder;
  std::shared_ptr<SessionLan> lan_holder;
  std::shared_ptr<deck::AdvertDeck> adverts_holder;
};

class SessionCtx : private SessionSeamHolders {
 public:
  SessionCtx(SessionArgs& args, const SessionSeams& seams, deck::RelaySink& sink, Bytes challenge_nonce);
  ~SessionCtx();  // end_session, then the seed wiped
  SessionCtx(const SessionCtx&) = delete;
  SessionCtx& operator=(const SessionCtx&) = delete;

  // The deck's view of this session, with the relay leg.
  deck::Deck deck_view();
  SyncShared& shared() { return front.shared; }
  Instant now() const { return front.shared.now(); }

  // Roster (roster.h, session_requests.h).
  std::optional<uint64_t> roster_revision;
  std::optional<std::vector<RosterEntry>> roster_devices;
  std::chrono::milliseconds roster_poll_period;
  std::optional<RosterRequestInFlight> roster_request;
  std::optional<RosterWaiter> roster_waiter;
  uint64_t next_request_n = 0;
  uint32_t tick_count = 0;
  bool roster_supported = false;

  // Snapshot transfer: a place for the snapshot code (filled by it; empty here).
  std::shared_ptr<void> boot_receiver;
  std::shared_ptr<void> boot_sender;
  std::deque<std::string> boot_candidates;
  std::optional<std::string> boot_target;
  std::optional<Instant> boot_deadline;

  PendingPair pending_pair;
  std::optional<PendingAdmin> pending_admin;
  Bytes challenge_nonce;
  std::optional<std::string> restart_text;
  bool late_errors_to_status = false;
  bool disk_paused = false;
  AdRecord ads;

  // References lent by the front task.
  supervisor::SyncTaskInputs& inputs;
  const SyncIdentity& identity;
  FrontShared& front;
  const SyncTimings& timings;
  std::optional<LanSeatHandle> lan_handle;

  // The relay leg.
  deck::RelaySink& sink;
  deck::RelayLedger ledger;

  // Seams.
  SessionDeck& deck;
  SessionLan& lan;
  deck::AdvertDeck& adverts;

  // The device key, kept to sign device-administration requests; wiped by the destructor.
  Key32 signing_seed{};
};

}  // namespace qv::sync::transport
