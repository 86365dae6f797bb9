// The device roster as a relay session receives it, and the LAN roster gate it sets: only the
// devices of the last accepted roster may hold a LAN link with this device.
//
// The gate outlives sessions and restarts. A session's end leaves it as it is (the status shows no
// roster while no session runs), and every accepted roster is also stored in sync_meta as
// "roster_gate" ({"account": id, "devices": [ids]}), from which the front task seeds an absent gate
// before any session. So a device an administrator removed stays refused on LAN while the relay is
// unreachable. The cost: a device added to the account after this device's last accepted roster
// is refused on LAN until the next roster arrives.
//
// Locks: "roster gate" only while the gate is swapped; "status" once per warning and once for the
// summary refresh, never with "roster gate"; "db" only to store or read the record.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync/session/session_ctx.h"

namespace qv::sync::transport {

inline constexpr std::string_view kRosterGateKey = "roster_gate";
inline constexpr std::string_view kLinkRevokedText = "与 {} 的局域网直连已断:它已不在本账户的设备名单里";

// The reaction to one ServerMsg::Roster: supported set; a revision not below the held one is
// accepted (gate, links, stored record, status roster); a request number answers its waiter even
// when the roster was stale. The outputs of the revoked links' released pulls replace `outputs`.
void on_roster(SessionCtx& ctx, std::optional<uint64_t> request, uint64_t revision, std::vector<RosterEntry> devices,
               engine::EngineOutputs& outputs);

// Sets the gate to the listed devices (none: leaves the gate as it is), revokes the devices the
// change takes away (dials, LAN seats, links in ascending id order, each with its warning), then
// refreshes the status's link summary. The released pulls' outputs.
engine::EngineOutputs apply_roster(SyncShared& shared, const std::optional<std::vector<RosterEntry>>& devices,
                                   const std::optional<LanSeatHandle>& seat, const supervisor::StatusCell& status,
                                   EventSender& events, SessionLan& lan);

// The stored gate of the account. REQUIRES: "db" held.
void store_roster_gate(const Conn& conn, const std::string& account_id, const std::set<std::string>& devices);
// Seeds an absent gate from the stored record of this account; a record of another account or one
// that cannot be read is ignored with a warning. REQUIRES: "db" held, "roster gate" not.
void seed_roster_gate(SyncShared& shared, const Conn& conn, const std::string& account_id);

namespace session_loop {
inline constexpr std::string_view kNoServerSupportText = "尚未确认服务器支持,暂不可用";
// Nothing once the session has seen a Roster, else the text above.
std::optional<std::string> require_server_support(const SessionCtx& ctx);
}  // namespace session_loop

}  // namespace qv::sync::transport
