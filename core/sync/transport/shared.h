// SyncShared: what a space's sync task keeps across relay sessions. The front task makes it once
// when the task starts and lends it to every session and to the wait between sessions: the engine
// slot with the identity the engine was assembled for, the relay data window, the LAN link set, the
// dial table, the roster gate, the op-serving registry with its wake signal, the receivers of the
// link events, the resend debt and two once-only notice flags.
//
// An identity change (another account key, device id or account) always passes through an empty
// slot, and every teardown also ends all LAN links and dials and starts a fresh op-serving
// registry: no engine ever serves under a stale identity.
//
// Threads: only the space's sync task touches the record. engine_present, peer_caps, roster_gate,
// ops_works, works_signal and the link set's active view are shared with other tasks through their
// handles and mutexes ("roster gate", "ops works", "lan active view").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/locks.h"
#include "base/rt/bounded_channel.h"
#include "base/rt/wake_signal.h"
#include "spaces/space_runtime.h"
#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"
#include "syncconf/config.h"
#include "sync/transport/link_set.h"
#include "sync/transport/relay_window.h"

namespace qv::sync::transport {

// The devices allowed on LAN links, or absent: no restriction. "roster gate".
using RosterGate = std::shared_ptr<Mutex<std::optional<std::set<std::string>>>>;

// Seam: the LAN dial state (built with the LAN networking's dial planner). It keeps the optional
// sender of the front task's link-up channel, hands a copy to each dial task, and holds the dial
// patrol instant that the front task and the session read.
class DialTable {
 public:
  virtual ~DialTable() = default;
  // Remove every dial entry and end its task; then the peers' dial back-off state.
  virtual void clear_dial_map() = 0;
  virtual void drain_dials() = 0;
  // Forgets the peer's dial back-off (a link to it was admitted) without scheduling a dial pass.
  virtual void forget_backoff(const std::string& peer) = 0;
  virtual void set_patrol_instant(std::chrono::steady_clock::time_point at) = 0;
  virtual std::optional<std::chrono::steady_clock::time_point> patrol_instant() const = 0;
  virtual const std::optional<LinkUpSender>& link_up() const = 0;
};

// The dial table of a space that runs no dial tasks (until the LAN dial planner replaces it): the
// patrol instant and the link-up sender only.
class IdleDialTable final : public DialTable {
 public:
  explicit IdleDialTable(std::optional<LinkUpSender> link_up) : link_up_(std::move(link_up)) {}
  void clear_dial_map() override {}
  void drain_dials() override {}
  void forget_backoff(const std::string&) override {}
  void set_patrol_instant(std::chrono::steady_clock::time_point at) override { patrol_ = at; }
  std::optional<std::chrono::steady_clock::time_point> patrol_instant() const override { return patrol_; }
  const std::optional<LinkUpSender>& link_up() const override { return link_up_; }

 private:
  std::optional<LinkUpSender> link_up_;
  std::optional<std::chrono::steady_clock::time_point> patrol_;
};

// The engine with the identity it was assembled for; the key is wiped when the slot empties.
struct EngineSlot {
  engine::SyncEngine engine;
  std::string account_id;
  std::string device_id;
  Key32 k_acc{};
  EngineSlot(engine::SyncEngine e, const SyncIdentity& identity);
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;
  ~EngineSlot();
  bool assembled_for(const SyncIdentity& identity) const;
};

// What the front task hands the constructor.
struct SyncSharedInputs {
  bool lan_enabled = false;
  std::optional<LinkUpSender> link_up;
  supervisor::EngineFlag engine_present;
  supervisor::PeerCapsCell peer_caps;
  std::shared_ptr<LinkPumps> pumps;     // the LAN links' pumps
  std::unique_ptr<DialTable> dials;     // none: an IdleDialTable over link_up
  MonoClock clock;                      // none: the steady clock
};

inline constexpr std::string_view kResendDebtExhausted = "内部错:对账重发债的发号器耗尽";

class SyncShared {
 public:
  // The record as a task start makes it: no engine (engine_present false, peer caps cleared), an
  // empty window, no links, no dials, the gate absent, a fresh registry, no debt, flags clear.
  explicit SyncShared(SyncSharedInputs inputs);
  SyncShared(const SyncShared&) = delete;
  SyncShared& operator=(const SyncShared&) = delete;

  std::optional<EngineSlot> engine;
  RelayWindow relay_window;
  LinkSet link_set;
  std::unique_ptr<DialTable> dials;
  supervisor::EngineFlag engine_present;
  supervisor::PeerCapsCell peer_caps;
  RosterGate roster_gate;
  ops_serve::SharedWorks ops_works;
  std::shared_ptr<rt::WakeSignal> works_signal;
  std::optional<uint64_t> resend_debt;
  uint64_t next_resend_debt = 0;
  bool newer_peer_noticed = false;
  bool clock_skew_noticed = false;
  bool lan_enabled = false;
  // Picture transfer is on in every space; tests may turn it off for an assembly.
  bool images_off = false;
  FrameEventsRx frame_events;
  EndedEventsRx ended_events;

  std::chrono::steady_clock::time_point now() const;

 private:
  struct LinkParts {
    LinkSet links;
    FrameEventsRx frames;
    EndedEventsRx ended;
  };
  static LinkParts make_link_parts(const SyncSharedInputs& inputs);
  SyncShared(SyncSharedInputs&& inputs, LinkParts parts);
  MonoClock clock_;
};

// Makes the engine slot match the space: without "bootstrapped_at" no engine; with it, the engine
// of this identity (kept as it is when already there, else torn down and assembled anew, with its
// missing pictures derived). The error text, with the slot left empty. REQUIRES: "db" held.
std::optional<std::string> assemble_engine(SyncShared& shared, const Conn& conn, const SyncIdentity& identity);

// Drops the engine and everything derived from it, in this order: the slot, engine_present, the
// peer caps, every LAN link and dial, the relay window (an op batch in flight is released), a new
// registry, the resend debt. The ticket and link sequence counters stay.
// REQUIRES: neither "ops works" nor "status" held.
void teardown_engine(SyncShared& shared);

// Opens a resend debt under the counter's value (replacing an open one); kResendDebtExhausted once
// the counter stands at 2^64-1.
std::optional<std::string> open_resend_debt(SyncShared& shared);

bool roster_gate_allows(const SyncShared& shared, std::string_view device_id);

}  // namespace qv::sync::transport

namespace qv::sync::lan_net {

// True when the gate is absent or lists the device. A poisoned gate panics
// "roster gate mutex poisoned".
bool roster_gate_admits(const transport::RosterGate& gate, std::string_view device_id);

}  // namespace qv::sync::lan_net
