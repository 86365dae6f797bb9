/*
 * Builds the record a space's sync task works on and moves its engine slot between empty and
 * filled. assemble_engine looks for the stored bootstrap mark, then keeps an engine that fits the
 * identity or tears down and assembles anew; teardown_engine resets the links, dials, window and
 * registry along with the old engine. Resend debts draw their numbers from a counter that teardown
 * leaves alone. The roster gate is read under its own mutex.
 */
#include "sync/transport/shared.h"

#include <sodium.h>

#include <limits>

#include "base/error.h"
#include "base/sql.h"

namespace qv::sync::transport {

EngineSlot::EngineSlot(engine::SyncEngine e, const SyncIdentity& identity)
    : engine(std::move(e)), account_id(identity.account_id), device_id(identity.device_id), k_acc(identity.k_acc) {}

// A plain memset on an object about to die may be optimised away; sodium_memzero is not.
EngineSlot::~EngineSlot() { sodium_memzero(k_acc.data(), k_acc.size()); }

bool EngineSlot::assembled_for(const SyncIdentity& identity) const {
  return account_id == identity.account_id && device_id == identity.device_id &&
         sodium_memcmp(k_acc.data(), identity.k_acc.data(), k_acc.size()) == 0;
}

SyncShared::LinkParts SyncShared::make_link_parts(const SyncSharedInputs& in) {
  // Each channel yields both ends at once, but they belong to different members: the senders go
  // into the link set and the receivers travel beside it to the constructor.
  auto [frame_tx, frame_rx] = rt::bounded_channel<LinkFrameEvent>(kFrameEventCapacity);
  auto [ended_tx, ended_rx] = rt::bounded_channel<LinkEndedEvent>(kEndedEventCapacity);
  return LinkParts{LinkSet(in.pumps, std::move(frame_tx), std::move(ended_tx), in.clock), std::move(frame_rx),
                   std::move(ended_rx)};
}

// std::move only casts here and the private constructor takes a reference, so make_link_parts
// still reads intact inputs whichever argument is evaluated first.
SyncShared::SyncShared(SyncSharedInputs in)
    : SyncShared(std::move(in), make_link_parts(in)) {}

SyncShared::SyncShared(SyncSharedInputs&& in, LinkParts parts)
    : link_set(std::move(parts.links)),
      dials(in.dials ? std::move(in.dials) : std::make_unique<IdleDialTable>(std::move(in.link_up))),
      engine_present(std::move(in.engine_present)),
      peer_caps(std::move(in.peer_caps)),
      roster_gate(std::make_shared<Mutex<std::optional<std::set<std::string>>>>("roster gate")),
      ops_works(ops_serve::make_works()),
      works_signal(std::make_shared<rt::WakeSignal>()),
      lan_enabled(in.lan_enabled),
      frame_events(std::move(parts.frames)),
      ended_events(std::move(parts.ended)),
      clock_(std::move(in.clock)) {
  *engine_present = false;
  peer_caps->clear();
}

std::chrono::steady_clock::time_point SyncShared::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::string> assemble_engine(SyncShared& shared, const Conn& conn, const SyncIdentity& identity) {
  std::optional<std::string> bootstrapped;
  try {
    bootstrapped = meta_get(conn, "bootstrapped_at");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (!bootstrapped) {  // this copy of the space is not complete yet
    teardown_engine(shared);
    return std::nullopt;
  }
  if (shared.engine && shared.engine->assembled_for(identity)) return std::nullopt;
  // Must precede the assembly: it replaces the registry in ops_works, which the new engine is
  // handed.
  teardown_engine(shared);
  try {
    engine::SyncEngine assembled = engine::assemble(conn, shared.images_off, shared.ops_works, shared.peer_caps);
    // Done on the local engine, so a throw leaves the slot empty and engine_present false.
    engine::init_missing_images(assembled, conn);
    shared.engine.emplace(std::move(assembled), identity);
  } catch (const Error& e) {
    return std::string(e.what());
  } catch (const SqlError& e) {
    return std::string(e.what());
  }
  *shared.engine_present = true;
  shared.dials->set_patrol_instant(shared.now());  // plan LAN dials at the next opportunity
  return std::nullopt;
}

void teardown_engine(SyncShared& shared) {
  shared.engine.reset();
  *shared.engine_present = false;
  shared.peer_caps->clear();
  shared.link_set.clear();
  shared.dials->clear_dial_map();
  shared.dials->drain_dials();
  shared.relay_window.clear();  // releases an op batch in flight, against the old registry
  shared.ops_works = ops_serve::make_works();
  shared.resend_debt.reset();
}

std::optional<std::string> open_resend_debt(SyncShared& shared) {
  if (shared.next_resend_debt == std::numeric_limits<uint64_t>::max()) return std::string(kResendDebtExhausted);
  // The counter starts at 0, so the first debt is 0 and the next, replacing it, is 1.
  shared.resend_debt = shared.next_resend_debt++;
  return std::nullopt;
}

bool roster_gate_allows(const SyncShared& shared, std::string_view device_id) {
  return lan_net::roster_gate_admits(shared.roster_gate, device_id);
}

}  // namespace qv::sync::transport

namespace qv::sync::lan_net {

bool roster_gate_admits(const transport::RosterGate& gate, std::string_view device_id) {
  auto guard = gate->lock();
  // An absent set admits every device; a present but empty one admits none.
  return !guard->has_value() || (*guard)->contains(std::string(device_id));
}

}  // namespace qv::sync::lan_net
