/*
 * Binds a relay session to the code it drives and fixes how its state is built and released. Calls
 * go through three replaceable seams: the deck seam forwards to the deck's free functions, and the
 * LAN seam does nothing by default. The context fills missing seams first, then binds references
 * to them and to what the front task lends, which must outlive it. Destruction ends the session
 * before anything it owns is released.
 */
#include "sync/session/session_ctx.h"

#include <sodium.h>

#include "sync/deck/deck_events.h"
#include "sync/session/session_end.h"

namespace qv::sync::transport {

// --- the deck's own functions ------------------------------------------------------------------

deck::Outcome SessionDeck::deliver_outputs(deck::Deck& d, engine::EngineOutputs outputs) {
  // The deck:: prefix matters in these forwarders: the bare name would find the member itself and
  // recurse without end.
  return deck::deliver_outputs(d, std::move(outputs));
}
deck::IntakeOutcome SessionDeck::accept_frame(deck::Deck& d, std::string_view from, std::string_view to,
                                              std::span<const uint8_t> blob) {
  // Frames taken in through this seam are marked as coming by relay.
  return deck::accept_frame(d, from, to, blob, engine::PeerLane::Relay);
}
deck::Outcome SessionDeck::on_link_frame(deck::Deck& d, const LinkFrameEvent& event) {
  return deck::on_link_frame(d, event);
}
deck::Outcome SessionDeck::on_link_closed(deck::Deck& d, const LinkEndedEvent& event) {
  return deck::on_link_closed(d, event);
}
deck::Outcome SessionDeck::on_lan_link_up(deck::Deck& d, HandshakenLink link) {
  return deck::on_lan_link_up(d, std::move(link));
}
deck::Outcome SessionDeck::serve_pending_works(deck::Deck& d) { return deck::serve_pending_works(d); }
deck::Outcome SessionDeck::check_silence(deck::Deck& d) { return deck::check_silence(d); }
deck::Outcome SessionDeck::resume_serving(deck::Deck& d) { return deck::resume_serving(d); }
engine::EngineOutputs SessionDeck::poll_ops_supply(deck::Deck&) { return {}; }  // seam: the deck's op-supply poll
deck::Outcome SessionDeck::broadcast_hellos(deck::Deck& d) { return deck::broadcast_hellos(d); }
engine::EngineOutputs SessionDeck::revalidate_quarantine(deck::Deck& d) { return deck::revalidate_quarantine(d); }
deck::Served SessionDeck::serve_peer(deck::Deck& d) { return deck::serve_peer(d); }

// --- LAN presence: nothing until the LAN networking fills it -------------------------------------

engine::EngineOutputs SessionLan::on_peer_online(SessionCtx&, const std::string&) { return {}; }
void SessionLan::note_peer_online(SyncShared&, const std::string&) {}
// apply_roster calls this and revoke_devices without asking whether LAN exists; with these
// defaults only its work on the link set takes effect.
void SessionLan::cancel_revoked_dials(SyncShared&, const RosterChange&) {}
void SessionLan::clear_online_peers(SyncShared&) {}
void SessionLan::revoke_devices(const LanSeatHandle&, const RosterChange&) {}

SessionSeamHolders::SessionSeamHolders(const SessionSeams& seams)
    : deck_holder(seams.deck ? seams.deck : std::make_shared<SessionDeck>()),
      lan_holder(seams.lan ? seams.lan : std::make_shared<SessionLan>()),
      adverts_holder(seams.adverts ? seams.adverts : std::make_shared<NoAdverts>()) {}

namespace {
// The context keeps a reference to its timings, so the fallback needs static storage; a local
// would dangle.
const SyncTimings kDefaultTimings{};
}

// Members initialize in declaration order, and roster_poll_period comes before timings, so it
// reads args instead of the still unbound reference. The period is ten keepalives: a keepalive of
// 30 s gives 300 s. A null seat becomes an absent lan_handle.
SessionCtx::SessionCtx(SessionArgs& args, const SessionSeams& seams, deck::RelaySink& relay_sink, Bytes nonce)
    : SessionSeamHolders(seams),
      roster_poll_period((args.timings ? *args.timings : kDefaultTimings).keepalive * 10),
      challenge_nonce(std::move(nonce)),
      ads(args.adverts_read),
      inputs(args.inputs),
      identity(args.identity),
      front(args.front),
      timings(args.timings ? *args.timings : kDefaultTimings),
      lan_handle(args.front.seat ? std::optional<LanSeatHandle>(args.front.seat) : std::nullopt),
      sink(relay_sink),
      deck(*deck_holder),
      lan(*lan_holder),
      adverts(*adverts_holder),
      signing_seed(args.identity.device_key) {}

// end_session needs the members alive, so it runs in the body, before they are destroyed. Being
// noexcept, it cannot skip the wipe, and sodium_memzero is not optimized away as a plain memset
// could be.
SessionCtx::~SessionCtx() {
  end_session(*this);
  sodium_memzero(signing_seed.data(), signing_seed.size());
}

deck::Deck SessionCtx::deck_view() {
  return deck::Deck{inputs.db,
                    inputs.clock,
                    inputs.status,
                    inputs.events,
                    identity,
                    front.shared,
                    deck::RelayLeg{sink, ledger, ads, adverts},
                    nullptr};
}

}  // namespace qv::sync::transport
