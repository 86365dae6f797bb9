/*
 * Turns a server roster into the LAN gate and takes down what the new gate no longer admits.
 * on_roster filters by revision, hands an accepted roster to apply_roster, then writes the gate to
 * the database and the list to the status. store_roster_gate and seed_roster_gate are the two ends
 * of one JSON record, so its keys and types must change in both. An absent gate means no
 * restriction, while an empty one admits nobody.
 */
#include "sync/session/roster.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/log.h"
#include "sync/engine/engine.h"
#include "sync/session/session_requests.h"
#include "sync/transport/status_events.h"

namespace qv::sync::transport {

namespace {

std::set<std::string> gate_of(const std::vector<RosterEntry>& devices) {
  std::set<std::string> gate;
  for (const RosterEntry& e : devices) gate.insert(e.device);
  return gate;
}

}  // namespace

// An absent old gate admitted everyone, so a first roster can revoke too: with no gate before and
// {A, B} after, C is revoked. With {A} before and {B} after, A is revoked but C is not, as it was
// not admitted before.
bool RosterChange::revokes(const std::string& device) const {
  if (!after || after->count(device)) return false;
  return !before || before->count(device) > 0;
}

engine::EngineOutputs apply_roster(SyncShared& shared, const std::optional<std::vector<RosterEntry>>& devices,
                                   const std::optional<LanSeatHandle>& seat, const supervisor::StatusCell& status,
                                   EventSender& events, SessionLan& lan) {
  engine::EngineOutputs outputs;
  if (devices) {
    RosterChange change;
    change.after = gate_of(*devices);
    {
      // Old and new gate change places under one lock, so no other holder of it sees the
      // moved-from value; the braces release it before the calls below.
      auto gate = shared.roster_gate->lock();
      change.before = std::move(*gate);
      *gate = change.after;
    }
    lan.cancel_revoked_dials(shared, change);
    if (seat && *seat) lan.revoke_devices(*seat, change);
    std::vector<std::string> linked = shared.link_set.peer_ids();  // ascending
    std::vector<std::string> revoked;
    for (const std::string& peer : linked)
      if (change.revokes(peer)) revoked.push_back(peer);
    for (const auto& [peer, link_seq] : shared.link_set.linked_in(linked, std::set<std::string>(revoked.begin(), revoked.end()))) {
      shared.link_set.remove(peer, link_seq);
      // Without an engine the link is still removed and the warning still set; only the release of
      // pulls is skipped.
      if (shared.engine) {
        engine::EngineOutputs released = engine::release_pulls_on_link_loss(shared.engine->engine, peer, link_seq);
        for (auto& o : released) outputs.push_back(std::move(o));
      }
      update_status(status, events, [&](SyncStatus& s) { s.lan_warning = fmt::format(fmt::runtime(kLinkRevokedText), peer); });
    }
  }
  update_status(status, events, [&](SyncStatus& s) { refresh_link_summary(shared, s); });
  return outputs;
}

void on_roster(SessionCtx& ctx, std::optional<uint64_t> request, uint64_t revision, std::vector<RosterEntry> devices,
               engine::EngineOutputs& outputs) {
  ctx.roster_supported = true;
  // An equal revision is applied again and only a lower one is stale: with 7 held, 7 passes and 6
  // is skipped.
  if (!ctx.roster_revision || revision >= *ctx.roster_revision) {
    ctx.roster_revision = revision;
    ctx.roster_devices = devices;
    outputs = apply_roster(ctx.shared(), ctx.roster_devices, ctx.lan_handle, ctx.inputs.status, ctx.inputs.events,
                           ctx.lan);
    try {
      auto conn = ctx.inputs.db->lock();
      store_roster_gate(*conn, ctx.identity.account_id, gate_of(devices));
    } catch (const std::exception& e) {
      log_warn(fmt::format("设备名单未能存下(局域网关卡仅在本次运行有效):{}", e.what()));
    }
    update_status(ctx.inputs.status, ctx.inputs.events, [&](SyncStatus& s) { s.roster = devices; });
  }
  if (request) {
    // A late answer to an earlier request must not clear the mark of a newer one still in flight.
    if (ctx.roster_request && ctx.roster_request->n == *request) ctx.roster_request.reset();
    session_loop::finish_roster_request(ctx, *request, DoneAnswer{std::monostate{}});
  }
}

void store_roster_gate(const Conn& conn, const std::string& account_id, const std::set<std::string>& devices) {
  // Starting from an explicit array stores an empty set as [], which the is_array check in
  // seed_roster_gate accepts.
  nlohmann::json record = {{"account", account_id}, {"devices", nlohmann::json::array()}};
  for (const std::string& d : devices) record["devices"].push_back(d);
  meta_set(conn, kRosterGateKey, record.dump());
}

void seed_roster_gate(SyncShared& shared, const Conn& conn, const std::string& account_id) {
  if (shared.roster_gate->lock()->has_value()) return;
  std::optional<std::string> text;
  try {
    text = meta_get(conn, kRosterGateKey);
  } catch (const std::exception& e) {
    log_warn(fmt::format("存下的设备名单读不出,未用:{}", e.what()));
    return;
  }
  if (!text) return;
  // With exceptions off, malformed text yields a discarded value, which fails is_object and ends
  // in the warning below.
  const nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
  std::set<std::string> devices;
  bool readable = record.is_object() && record.contains("account") && record["account"].is_string() &&
                  record.contains("devices") && record["devices"].is_array();
  if (readable) {
    for (const auto& d : record["devices"]) {
      // One entry that is not a string rejects the whole record, since a partial gate would shut
      // out listed devices.
      if (!d.is_string()) readable = false;
      else devices.insert(d.get<std::string>());
    }
  }
  if (!readable) {
    log_warn("存下的设备名单形态不对,未用");
    return;
  }
  if (record["account"].get<std::string>() != account_id) {
    log_warn("存下的设备名单属于另一个账户,未用");
    return;
  }
  *shared.roster_gate->lock() = std::move(devices);
}

namespace session_loop {
std::optional<std::string> require_server_support(const SessionCtx& ctx) {
  if (ctx.roster_supported) return std::nullopt;
  return std::string(kNoServerSupportText);
}
}  // namespace session_loop

}  // namespace qv::sync::transport
