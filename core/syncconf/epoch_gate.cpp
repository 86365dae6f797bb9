/*
 * Decides from sync_meta whether a space may sync normally and whether its board columns may be
 * used. read_pending_epoch classifies the pending keys, and its result feeds both the refusal text
 * and the identity check. board_columns_latch makes the column decision without writing;
 * board_columns_gate acts on it by storing the latch or throwing, while board_columns_gate_view
 * only reports it. The functions taking a Conn expect the caller to hold the database lock, and
 * identity_unchanged_locked takes it itself.
 */
#include "syncconf/epoch_gate.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/sql.h"

namespace qv::sync::transport {
namespace {

constexpr std::string_view kMaterialKeys[] = {"pending_device_id", "pending_device_key", "pending_pubkey"};

// Keys that show a binding was begun or is half taken apart, in the order they are read.
constexpr std::string_view kBindingLeftoverKeys[] = {"bootstrapped_at", "pending_state", "pending_device_id",
                                                     "pending_device_key", "pending_pubkey"};

bool any_key_present(const Conn& conn, std::span<const std::string_view> keys) {
  for (std::string_view key : keys)
    if (meta_get(conn, key)) return true;
  return false;
}

// The account is part of the value because the latch row survives clear_sync_config. After joining
// another account the old text no longer matches, so the latch has to be earned again.
std::string latch_value(std::string_view account) { return fmt::format("{} {}", kBoardColumnsCapability, account); }

}  // namespace

PendingEpoch read_pending_epoch(const Conn& conn) {
  std::optional<std::string> state = meta_get(conn, "pending_state");
  if (!state) {
    // Key material without a state row is reported as its own kind. The first key found, in array
    // order, becomes the detail shown to the user.
    for (std::string_view key : kMaterialKeys)
      if (meta_get(conn, key)) return {PendingEpoch::Kind::LeftoverMaterial, std::string(key)};
    return {};
  }
  if (*state == "prepared") return {PendingEpoch::Kind::Prepared, {}};
  if (*state == "registered") return {PendingEpoch::Kind::Registered, {}};
  // The unknown text is kept as the detail so that the refusal can quote it.
  return {PendingEpoch::Kind::Unrecognized, std::move(*state)};
}

std::optional<std::string> pending_epoch_refusal(const PendingEpoch& pending) {
  switch (pending.kind) {
    case PendingEpoch::Kind::None:
      return std::nullopt;
    case PendingEpoch::Kind::Prepared:
      return "纪元切换进行中(新身份已备、注册未确认):普通同步已封闸,请完成新身份注册与离线压实";
    case PendingEpoch::Kind::Registered:
      return "纪元切换进行中(新身份已注册):普通同步已封闸,完成离线压实后自动恢复";
    case PendingEpoch::Kind::Unrecognized:
      return fmt::format("pending 身份状态异常:「{}」(库损坏?),拒绝同步", pending.detail);
    case PendingEpoch::Kind::LeftoverMaterial:
      return fmt::format("pending 身份材料残留({} 无状态键):库状态异常,拒绝同步", pending.detail);
  }
  // Reached only if kind holds a value none of the cases lists.
  panic("未知的纪元切换状态(必是 bug)");
}

std::optional<std::string> load_pending_epoch(const Conn& conn) {
  return pending_epoch_refusal(read_pending_epoch(conn));
}

bool identity_unchanged(const Conn& conn, std::string_view account_id, std::string_view device_id,
                        const Key32& k_acc, const Key32& device_key) {
  try {
    // A pending epoch switch counts as a change even when the stored binding still matches, so
    // this test comes before the comparison.
    if (read_pending_epoch(conn).kind != PendingEpoch::Kind::None) return false;
    std::optional<SyncIdentity> stored = load_identity(conn);
    if (!stored) return false;
    return same_identity(*stored, account_id, device_id, k_acc, device_key);
  } catch (const Error&) {
    // A binding that is damaged or cannot be read cannot be confirmed, so both error types answer
    // false instead of reaching the caller.
    return false;
  } catch (const SqlError&) {
    return false;
  }
}

bool identity_unchanged_locked(Mutex<Conn>& db, std::string_view account_id, std::string_view device_id,
                               const Key32& k_acc, const Key32& device_key) {
  // The guard lives until the return, so the pending state and the binding are read under one hold
  // of the lock.
  auto conn = db.lock();
  return identity_unchanged(*conn, account_id, device_id, k_acc, device_key);
}

bool identity_rotated(Mutex<Conn>& db, const SyncIdentity& identity) {
  // Being the plain negation, this is also true when the space is unbound, an epoch switch is
  // pending or the read fails.
  return !identity_unchanged_locked(db, identity.account_id, identity.device_id, identity.k_acc, identity.device_key);
}

BoardColumnsGate board_columns_latch(const Conn& conn, const ColumnGateState& state) {
  using Kind = BoardColumnsGate::Kind;
  // Comes first, so during a configuration transition the answer does not depend on what the
  // database holds.
  if (state.config_transition) return {Kind::ConfigTransition, {}};
  // A damaged binding throws from here, and this function does not catch it.
  std::optional<SyncIdentity> identity = load_identity(conn);
  if (!identity) {
    // An unbound space counts as bound while a binding is half made or half removed, or while the
    // runtime reports it configured: without an identity there is no account to latch for.
    if (!any_key_present(conn, kBindingLeftoverKeys) && !state.engine_ready) return {Kind::Unbound, {}};
    return {Kind::Peers, {}};
  }
  std::optional<std::string> latch = meta_get(conn, "board_columns_latch");
  // Tested before peers_ready, so once latched for this account the gate stays open even when the
  // peers are not ready.
  if (latch && *latch == latch_value(identity->account_id)) return {Kind::Latched, {}};
  if (state.peers_ready) return {Kind::LatchNow, std::move(identity->account_id)};
  return {Kind::Peers, {}};
}

void board_columns_gate(const Conn& conn, const ColumnGateState& state) {
  BoardColumnsGate gate = board_columns_latch(conn, state);
  switch (gate.kind) {
    case BoardColumnsGate::Kind::Unbound:
    case BoardColumnsGate::Kind::Latched:
      return;
    case BoardColumnsGate::Kind::LatchNow:
      // Storing the latch makes later calls for the same account return Latched without needing
      // peers_ready.
      meta_set(conn, "board_columns_latch", latch_value(gate.account_id));
      return;
    case BoardColumnsGate::Kind::ConfigTransition:
      throw Error(std::string(kConfigTransitionText));
    case BoardColumnsGate::Kind::Peers:
      throw Error(std::string(kPeersNotReadyText));
  }
}

ColumnGateView board_columns_gate_view(const Conn& conn, const ColumnGateState& state) {
  switch (board_columns_latch(conn, state).kind) {
    case BoardColumnsGate::Kind::Unbound:
    case BoardColumnsGate::Kind::Latched:
    // LatchNow counts as allowed, but nothing is stored here; the latch is written when
    // board_columns_gate runs.
    case BoardColumnsGate::Kind::LatchNow:
      return ColumnGateView::Allowed;
    case BoardColumnsGate::Kind::ConfigTransition:
      return ColumnGateView::ConfigTransition;
    case BoardColumnsGate::Kind::Peers:
      return ColumnGateView::Peers;
  }
  panic("未知的看板列闸门结果(必是 bug)");
}

std::string_view refusal_text(ColumnGateView view) {
  switch (view) {
    // Allowed gives an empty text, so a caller can tell it from the two refusals.
    case ColumnGateView::Allowed: return {};
    case ColumnGateView::ConfigTransition: return kConfigTransitionText;
    case ColumnGateView::Peers: return kPeersNotReadyText;
  }
  panic("未知的看板列闸门结果(必是 bug)");
}

}  // namespace qv::sync::transport
