// The dial planner of one space: which peers with a stored advert to dial now, at which of their
// advertised addresses, and when to look again. It keeps a per-peer re-dial back-off and the dial
// tasks it started; the link set, not the planner, knows which peers are linked.
//
// A pass (plan_dials) dials a peer at once when it first qualifies. A dial that ends without a link
// is retried after 15 s, then 30, 60, 120, 240 and from then on every 300 s, each wait plus a random
// jitter of less than a quarter of it (at 300 s: the raw 16-bit draw, up to 65.535 s). A link that
// comes up, a peer reported online, a new or newer advert, a change of this machine's addresses or
// a committed bootstrap starts the sequence again. At most 4 dial tasks run per space; a pass that
// stops at that limit with a peer still due looks again after at least 1 s, never at once; so does
// a pass that finds a peer's dial still running after its back-off was forgotten.
//
// Of two listening devices only the one with the smaller device id dials; a device that does not
// listen dials every peer.
//
// Threads: the planner lives in the space's SyncShared and is changed only by the space's sync task;
// it has no lock. A pass takes "db" only around the listing of the stored adverts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/lan/dial_job.h"
#include "sync/transport/lan_addr.h"
#include "sync/transport/shared.h"

namespace qv::sync::lan_net {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kPatrolPeriod{15};
inline constexpr std::chrono::seconds kLimitedRetry{1};  // a pass stopped at the dial limit
inline constexpr uint64_t kFirstBackoffSecs = 15;
inline constexpr uint64_t kMaxBackoffSecs = 300;
inline constexpr size_t kMaxDials = 4;
inline constexpr size_t kMaxTargetTexts = 8;
inline constexpr std::string_view kClockBefore1970 = "系统时钟早于 1970,拒绝取号";

struct DialBackoff {
  uint64_t backoff_secs = kFirstBackoffSecs;  // the base wait applied at the peer's next dial
  Instant not_before;                         // not dialled again before this
};

// Which advertised address texts may be dialled, given this machine's interfaces: the accepted
// address, or none. The program uses check_ad_addr's verdict.
using AddrPolicy = std::function<std::optional<lan::Ipv4>(std::span<const lan::IfaceNet>, std::string_view)>;
std::optional<lan::Ipv4> neighbour_policy(std::span<const lan::IfaceNet> ifaces, std::string_view text);
// For devices that share one host in tests: 127.0.0.0/8 addresses only, whatever the interfaces.
std::optional<lan::Ipv4> loopback_test_policy(std::span<const lan::IfaceNet> ifaces, std::string_view text);

// What the planner reads of the world. Only interfaces and launch are required.
struct PlannerSources {
  // This machine's IPv4 interface addresses (listen_addrs of the LAN links); throws qv::Error with
  // the text of a failure.
  std::function<std::vector<lan::IfaceNet>()> interfaces;
  DialLauncher launch;
  transport::MonoClock mono;                          // none: the steady clock
  std::function<std::optional<uint64_t>()> wall_ms;   // none: the system clock (none before 1970)
  std::function<uint16_t()> random16;                 // none: the system random source
  AddrPolicy accept_addr;                             // none: neighbour_policy
};

class DialPlanner final : public transport::DialTable {
 public:
  DialPlanner(std::optional<transport::LinkUpSender> link_up, PlannerSources sources);
  ~DialPlanner() override;

  // One planning pass (the dial patrol). listening: the space has a listen record to advertise;
  // lan_on: the space holds a LAN seat; is_linked: the link set has a link to the peer. Returns the
  // text for the space's lan_warning: a failure that stopped the pass, or the load error of a
  // stored advert that was skipped while the others were planned. REQUIRES: "db" not held.
  std::optional<std::string> plan_dials(const transport::SyncIdentity& identity, const supervisor::SharedDb& db,
                                        const transport::RosterGate& gate, bool listening, bool lan_on,
                                        const std::function<bool(const std::string&)>& is_linked);

  // Aborts every dial task, forgets every back-off, no pass scheduled.
  void drain_dials() override;
  // Aborts and forgets every dial task; back-offs and the schedule stay.
  void clear_dial_map() override;
  void forget_backoff(const std::string& peer) override;
  void set_patrol_instant(Instant at) override { dial_due_ = at; }
  std::optional<Instant> patrol_instant() const override { return dial_due_; }
  const std::optional<transport::LinkUpSender>& link_up() const override { return link_up_; }

  // Forgets every back-off and makes a pass due now (after a committed bootstrap; also the
  // "online peers cleared" of a roster change).
  void reset_dial_backoffs();
  void clear_online_peers() { reset_dial_backoffs(); }
  // Forgets every back-off; nothing else.
  void clear_peer_map() { backoff_.clear(); }
  // Forgets the peer's back-off and makes a pass due now (the relay reported it online, or its
  // advert was stored for the first time or replaced).
  void note_peer_online(const std::string& peer);
  // Aborts the dial task of every device the roster change revokes: the new gate is armed and does
  // not list it, while the old one was absent or listed it.
  void cancel_revoked_dials(const std::optional<std::set<std::string>>& old_gate,
                            const std::optional<std::set<std::string>>& new_gate);

  const std::map<std::string, DialBackoff>& backoff() const { return backoff_; }
  size_t dials_in_flight() const { return in_flight_.size(); }
  bool dialling(const std::string& peer) const { return in_flight_.contains(peer); }

 private:
  Instant now() const;
  void drop_finished();
  void abort_all();

  std::optional<transport::LinkUpSender> link_up_;
  PlannerSources sources_;
  std::optional<std::vector<lan::IfaceNet>> own_addrs_;  // the interfaces of the last pass that got that far
  std::optional<Instant> dial_due_;
  std::map<std::string, DialBackoff> backoff_;
  std::map<std::string, rt::TaskHandle> in_flight_;
};

// The operations of the space's dial table for the callers that hold only SyncShared (the bootstrap
// commit, the roster change); nothing when the table is not a DialPlanner.
void reset_dial_backoffs(transport::SyncShared& shared);
void cancel_revoked_dials(transport::SyncShared& shared, const std::optional<std::set<std::string>>& old_gate,
                          const std::optional<std::set<std::string>>& new_gate);

// The pass for a space whose dial table is a DialPlanner (nothing otherwise): linked means a link in
// the space's link set; the gate is the space's roster gate. The lan_warning text, as plan_dials.
std::optional<std::string> plan_space_dials(transport::SyncShared& shared, const transport::SyncIdentity& identity,
                                            const supervisor::SharedDb& db, bool listening, bool lan_on);

}  // namespace qv::sync::lan_net
