/*
 * Decides which peers with a stored LAN advert are dialled now and when the next pass is due. A
 * pass gathers the interfaces, the wall clock and the stored adverts, filters the peers, and hands
 * a job to the launcher for each one that is due, up to a cap on running dials. Two maps keyed by
 * peer carry state between passes: the running tasks and the back-off waits. The remaining methods
 * abort tasks, drop waits or move the due time, which the next pass then acts on.
 */
#include "sync/lan/dial_planner.h"

#include <sodium.h>

#include <algorithm>

#include "base/error.h"
#include "base/util/wallclock.h"
#include "sync/lan/ad_cache.h"

namespace qv::sync::lan_net {

namespace {

bool iface_less(const lan::IfaceNet& a, const lan::IfaceNet& b) {
  return std::tie(a.addr, a.prefix_len) < std::tie(b.addr, b.prefix_len);
}
bool iface_equal(const lan::IfaceNet& a, const lan::IfaceNet& b) {
  return a.addr == b.addr && a.prefix_len == b.prefix_len;
}

// Sorted by address, then prefix, without duplicates: the form in which two passes compare.
std::vector<lan::IfaceNet> normalized(std::vector<lan::IfaceNet> ifaces) {
  std::sort(ifaces.begin(), ifaces.end(), iface_less);
  ifaces.erase(std::unique(ifaces.begin(), ifaces.end(), iface_equal), ifaces.end());
  return ifaces;
}

// The four-iterator form compares lengths too, so an added or removed interface counts as a
// change.
bool same_ifaces(const std::vector<lan::IfaceNet>& a, const std::vector<lan::IfaceNet>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), iface_equal);
}

std::optional<uint64_t> system_wall_ms() {
  int64_t ms = wallclock::now_ms();
  if (ms < 0) return std::nullopt;
  return static_cast<uint64_t>(ms);
}

uint16_t system_random16() {
  uint16_t r = 0;
  randombytes_buf(&r, sizeof r);
  return r;
}

std::vector<DialTarget> choose_targets(const lan::LanListen& listen, std::span<const lan::IfaceNet> ifaces,
                                       const AddrPolicy& accept) {
  std::vector<DialTarget> out;
  // The limit counts the texts looked at, not those accepted: a refused address uses up one of the
  // places.
  size_t texts = std::min(listen.addrs.size(), kMaxTargetTexts);
  for (size_t i = 0; i < texts; ++i)
    if (std::optional<lan::Ipv4> addr = accept(ifaces, listen.addrs[i])) out.push_back(DialTarget{*addr, listen.port});
  return out;
}

// The jitter of a wait of `base` seconds: the draw itself when it is below a quarter of the wait
// (in milliseconds), else the draw modulo that quarter.
std::chrono::milliseconds jitter_ms(uint64_t base, uint16_t r) {
  // A quarter of the wait in milliseconds is base * 1000 / 4. With base 16, m is 4000: a draw of
  // 3000 stays, a draw of 9000 becomes 1000. The base must not be 0, or the modulo would divide by
  // zero.
  uint64_t m = base * 250;
  return std::chrono::milliseconds(r < m ? r : r % m);
}

}  // namespace

std::optional<lan::Ipv4> neighbour_policy(std::span<const lan::IfaceNet> ifaces, std::string_view text) {
  lan::AdAddrCheck check = lan::check_ad_addr(ifaces, text);
  if (const lan::Ipv4* addr = std::get_if<lan::Ipv4>(&check)) return *addr;
  return std::nullopt;
}

std::optional<lan::Ipv4> loopback_test_policy(std::span<const lan::IfaceNet>, std::string_view text) {
  std::optional<lan::Ipv4> addr = lan::parse_strict_ipv4(text);
  if (addr && (*addr)[0] == 127) return addr;
  return std::nullopt;
}

DialPlanner::DialPlanner(std::optional<transport::LinkUpSender> link_up, PlannerSources sources)
    : link_up_(std::move(link_up)), sources_(std::move(sources)) {
  // The interface list and the launcher have no default. The other sources get one here, except
  // the monotonic clock, whose fallback is chosen in now().
  if (!sources_.interfaces || !sources_.launch) panic("内部错:拨号计划缺少接口列表或拨号启动器");
  if (!sources_.wall_ms) sources_.wall_ms = system_wall_ms;
  if (!sources_.random16) sources_.random16 = system_random16;
  if (!sources_.accept_addr) sources_.accept_addr = neighbour_policy;
}

DialPlanner::~DialPlanner() { abort_all(); }

Instant DialPlanner::now() const { return sources_.mono ? sources_.mono() : std::chrono::steady_clock::now(); }

void DialPlanner::drop_finished() {
  std::erase_if(in_flight_, [](const auto& entry) { return !entry.second || entry.second.finished(); });
}

void DialPlanner::abort_all() {
  // The tasks are moved out and the member is cleared first, so the table is already empty while
  // they are being aborted.
  std::map<std::string, rt::TaskHandle> tasks = std::move(in_flight_);
  in_flight_.clear();
  for (auto& [peer, task] : tasks) task.abort();
}

std::optional<std::string> DialPlanner::plan_dials(const transport::SyncIdentity& identity,
                                                   const supervisor::SharedDb& db, const transport::RosterGate& gate,
                                                   bool listening, bool lan_on,
                                                   const std::function<bool(const std::string&)>& is_linked) {
  const Instant t = now();
  const Instant idle_due = t + kPatrolPeriod;
  dial_due_ = idle_due;  // a pass that fails below is retried in 15 s
  if (!link_up_) {
    dial_due_ = lan_on ? std::optional(idle_due) : std::nullopt;
    return std::nullopt;
  }
  drop_finished();

  std::vector<lan::IfaceNet> ifaces;
  try {
    ifaces = normalized(sources_.interfaces());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // Waits earned on the old network say nothing about the new one. The first pass has no earlier
  // list to compare with and keeps the waits.
  if (own_addrs_ && !same_ifaces(*own_addrs_, ifaces)) backoff_.clear();  // every peer is due again
  own_addrs_ = ifaces;

  std::optional<uint64_t> now_ms = sources_.wall_ms();
  if (!now_ms) return std::string(kClockBefore1970);

  lan::StoredAds stored;
  try {
    auto conn = db->lock();
    stored = lan::scan_lan_peer_ads(*conn);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // A damaged record is skipped, so one bad row never stops the dialling of every other peer.
  std::optional<std::string> warning;
  // Only the first damaged record, the one with the smallest device id, is reported; the warning
  // is returned even when other peers are dialled.
  if (!stored.damaged.empty()) warning = stored.damaged.front().text;
  // With its wait dropped, such a peer is due at once when its record loads again, and an old wait
  // cannot pull the next pass forward.
  for (const lan::DamagedAd& bad : stored.damaged) backoff_.erase(bad.device_id);
  if (stored.ads.empty()) {
    dial_due_ = lan_on ? std::optional(idle_due) : std::nullopt;
    return warning;
  }

  bool limited = false;
  bool redial_soon = false;
  for (const auto& [peer, ad] : stored.ads) {
    if (is_linked(peer)) {
      backoff_.erase(peer);
      continue;
    }
    if (in_flight_.contains(peer)) {
      // Its back-off was forgotten while the dial ran (the peer has just shown it knows this
      // device): should the dial end without a link, the next one follows within a second.
      if (!backoff_.contains(peer)) redial_soon = true;
      continue;
    }
    // When this device listens, it dials only peers with a larger id: "a" dials "b", but "b"
    // leaves the dial to "a", which avoids two crossing links. A device that does not listen dials
    // either way. The checks also protect later steps: the key length is settled before the key is
    // copied into the job, and the listen record before it is dereferenced.
    const bool refused = !roster_gate_admits(gate, peer) || (listening && identity.device_id >= peer) ||
                         ad.key_conflict || ad.pubkey.size() != 32 || !ad.listen || ad.listen->port == 0 ||
                         lan::ad_past_dial_limit(ad, *now_ms);
    std::vector<DialTarget> targets;
    if (!refused) targets = choose_targets(*ad.listen, ifaces, sources_.accept_addr);
    // A refused peer and one without an acceptable address both end here. Forgetting the wait lets
    // the peer be dialled at once when the obstacle goes away.
    if (targets.empty()) {
      backoff_.erase(peer);
      continue;
    }
    auto entry = backoff_.find(peer);
    if (entry != backoff_.end() && entry->second.not_before > t) continue;  // not due yet
    // This comes after the due check, so reaching it means that a due peer is left out. Its wait
    // is not touched and it stays due. Adverts come in ascending device id, so under the cap the
    // smaller ids go first.
    if (in_flight_.size() >= kMaxDials) {
      limited = true;
      break;
    }
    uint64_t base = entry == backoff_.end() ? kFirstBackoffSecs : entry->second.backoff_secs;
    // The entry stores the wait that starts now and the base for the one after it. A stored base
    // of 20 gives a wait of 20 s plus less than 5 s of jitter, and leaves 40, or the maximum if
    // that is lower, for the next dial. It is written before the launch, so a dial that ends at
    // once still has to wait.
    backoff_[peer] = DialBackoff{std::min(2 * base, kMaxBackoffSecs),
                                 t + std::chrono::seconds(base) + jitter_ms(base, sources_.random16())};

    DialJob job(db, gate, *link_up_);
    job.account_id = identity.account_id;
    job.account_key = identity.k_acc;
    job.device_key = identity.device_key;
    job.device_id = identity.device_id;
    job.peer = peer;
    std::copy(ad.pubkey.begin(), ad.pubkey.end(), job.peer_key.begin());
    job.targets = std::move(targets);
    in_flight_[peer] = sources_.launch(std::move(job));
  }

  // Waits of peers whose dial is still running count here too; without any earlier wait, the next
  // pass comes after the idle period.
  Instant due = idle_due;
  for (const auto& [peer, b] : backoff_) due = std::min(due, b.not_before);
  // A peer left due by the dial limit (or a dial still running past its wait) must not make the
  // patrol fire again at once, but after a second: each pass lists the interfaces and reads the
  // database.
  if (redial_soon) due = std::min(due, t + kLimitedRetry);
  if (limited || due <= t) due = t + kLimitedRetry;
  dial_due_ = due;
  return warning;
}

// Unlike clear_dial_map, this also forgets the waits and leaves no pass due until something sets
// the time again.
void DialPlanner::drain_dials() {
  abort_all();
  backoff_.clear();
  dial_due_.reset();
}

void DialPlanner::clear_dial_map() { abort_all(); }

// The due time stays as it is, so a caller that wants a prompt dial must move it as well. If a
// dial to the peer is running, the missing entry tells the next pass to look again soon.
void DialPlanner::forget_backoff(const std::string& peer) { backoff_.erase(peer); }

// Running dials go on; only the waits are dropped, and a pass becomes due now.
void DialPlanner::reset_dial_backoffs() {
  backoff_.clear();
  dial_due_ = now();
}

void DialPlanner::note_peer_online(const std::string& peer) {
  backoff_.erase(peer);
  dial_due_ = now();
}

void DialPlanner::cancel_revoked_dials(const std::optional<std::set<std::string>>& old_gate,
                                       const std::optional<std::set<std::string>>& new_gate) {
  // Without a new set there is no list to hold the dials against, so none is aborted.
  if (!new_gate) return;
  std::vector<rt::TaskHandle> revoked;
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    // A missing old set counts as having allowed every peer. With old {a, b} and new {b, c}, the
    // dial to a is aborted and the one to b goes on; a peer in neither set is left alone.
    bool was_allowed = !old_gate || old_gate->contains(it->first);
    if (was_allowed && !new_gate->contains(it->first)) {
      // The handle is taken out before its entry is erased, and the aborts wait until the loop has
      // finished changing the table.
      revoked.push_back(std::move(it->second));
      it = in_flight_.erase(it);
    } else {
      ++it;
    }
  }
  for (rt::TaskHandle& task : revoked) task.abort();
}

void reset_dial_backoffs(transport::SyncShared& shared) {
  // The cast gives null when the dial table is absent or of another type, and the call then does
  // nothing.
  if (auto* planner = dynamic_cast<DialPlanner*>(shared.dials.get())) planner->reset_dial_backoffs();
}

void cancel_revoked_dials(transport::SyncShared& shared, const std::optional<std::set<std::string>>& old_gate,
                          const std::optional<std::set<std::string>>& new_gate) {
  if (auto* planner = dynamic_cast<DialPlanner*>(shared.dials.get())) planner->cancel_revoked_dials(old_gate, new_gate);
}

std::optional<std::string> plan_space_dials(transport::SyncShared& shared, const transport::SyncIdentity& identity,
                                            const supervisor::SharedDb& db, bool listening, bool lan_on) {
  auto* planner = dynamic_cast<DialPlanner*>(shared.dials.get());
  if (!planner) return std::nullopt;
  return planner->plan_dials(identity, db, shared.roster_gate, listening, lan_on,
                             [&](const std::string& peer) { return shared.link_set.has_link(peer); });
}

}  // namespace qv::sync::lan_net
