// Two guards between a space's stored sync configuration and the work that depends on it.
//
// Epoch switch: while a new device identity is being prepared, registered and installed (by the
// offline compaction), ordinary sync must run under neither identity. Its progress is kept in
// sync_meta: pending_state ("prepared" or "registered") and the new identity's material
// pending_device_id, pending_device_key, pending_pubkey (here only their presence counts). Every
// long-running sync activity asks, before it touches the database again, whether the identity it
// started with is still the stored one; nothing is cached, each check reads the table again.
//
// Board columns: custom columns (beyond the six seeded ones) are always allowed in an unbound space;
// in a bound one only once every other device of the account announced "board_columns_v1", and from
// then on for good through the latch "board_columns_v1 <account id>" under board_columns_latch. A latch
// naming another account is no latch. While an account is created or joined, or a backup restored,
// they are refused for the moment.
//
// Except for the _locked forms, the caller holds the space's "db" mutex (or owns the connection).
// Failures: user texts are qv::Error, database failures SqlError with the database's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/locks.h"
#include "syncconf/config.h"

namespace qv::sync::transport {

inline constexpr std::string_view kConfigTransitionText = "正在改同步配置(创号 / 加入账户 / 恢复备份),这一步稍后再试";
inline constexpr std::string_view kPeersNotReadyText =
    "这个空间已加入账户,自定义看板列要等账户里全部设备都升到支持它的版本才能用";
inline constexpr std::string_view kBoardColumnsCapability = "board_columns_v1";

// The epoch-switch keys as read.
struct PendingEpoch {
  enum class Kind {
    None,              // no key exists
    Prepared,          // the new identity is prepared, its registration not confirmed
    Registered,        // registered; the compaction that installs it has not run
    Unrecognized,      // pending_state holds anything else; detail is the stored text
    LeftoverMaterial,  // no pending_state but material; detail is the first such key name
  };
  Kind kind = Kind::None;
  std::string detail;
};

PendingEpoch read_pending_epoch(const Conn& conn);
// The refusal text of a switch in progress (or of its damage); absent for Kind::None.
std::optional<std::string> pending_epoch_refusal(const PendingEpoch& pending);
// read_pending_epoch and its refusal: absent when ordinary sync may run.
std::optional<std::string> load_pending_epoch(const Conn& conn);

// True only when no epoch switch is pending and the stored identity has exactly these account id,
// device id and keys (the server address is not compared). Any failure to read answers false.
bool identity_unchanged(const Conn& conn, std::string_view account_id, std::string_view device_id,
                        const Key32& k_acc, const Key32& device_key);
// The same under the space's "db" mutex, taken for the call. REQUIRES: the caller does not hold it.
// A poisoned mutex panics ("db mutex poisoned").
bool identity_unchanged_locked(Mutex<Conn>& db, std::string_view account_id, std::string_view device_id,
                               const Key32& k_acc, const Key32& device_key);
// True when identity is no longer the stored one: the activity that holds it ends.
bool identity_rotated(Mutex<Conn>& db, const SyncIdentity& identity);

// The three facts of the column gate, collected from the live runtime by the board's gate for one
// call. engine_ready: the runtime reports the space as configured for sync (its engine is
// assembled, or its slot is starting or resetting).
struct ColumnGateState {
  bool config_transition = false;  // an account is being created or joined, or a backup restored
  bool engine_ready = false;
  bool peers_ready = false;  // every other device on the roster announced board_columns_v1
};

struct BoardColumnsGate {
  enum class Kind {
    Unbound,           // not bound and not configured: allowed
    Latched,           // the latch names this account: allowed
    LatchNow,          // bound, no valid latch, peers ready: allowed, and a write stores the latch
    ConfigTransition,  // refused for now (kConfigTransitionText)
    Peers,             // refused until every device supports custom columns (kPeersNotReadyText)
  };
  Kind kind = Kind::Unbound;
  std::string account_id;  // LatchNow
};

// The latch evaluation; writes nothing.
BoardColumnsGate board_columns_latch(const Conn& conn, const ColumnGateState& state);

// The write form, run on the board operation's connection inside its transaction: returns when
// custom columns are allowed (storing the latch first where it is due, so the caller's rollback takes
// it back), throws qv::Error with the refusal text otherwise.
void board_columns_gate(const Conn& conn, const ColumnGateState& state);

// The view form, for telling the page whether columns can be managed now. Never writes.
enum class ColumnGateView { Allowed, ConfigTransition, Peers };
ColumnGateView board_columns_gate_view(const Conn& conn, const ColumnGateState& state);
// The refusal text of a blocked view; empty for Allowed.
std::string_view refusal_text(ColumnGateView view);

}  // namespace qv::sync::transport
