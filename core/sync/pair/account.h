// The joining side of a pairing: a new device types the code shown on a device of the account and
// the relay's address, and run_joiner takes it into the account over a connection of its own.
//
// The call opens an unauthenticated WebSocket, joins the slot with PairJoin, relays the joiner
// machine's messages, asks the join task whether the offered account may be taken, and on success
// stores the account binding, the account key and a freshly made device key in the space's
// sync_meta. Nothing reaches storage before that last step: a failed or cancelled call leaves the
// database as it was. The device key's seed lives only in this call's memory until then and is
// wiped on every path.
//
// Which endings tell the other side:
//   success                         a WebSocket close message
//   the grant check refused, or the PairClose, then a close message
//   grant's server address is bad
//   the joiner machine failed       PairClose
//   any other failure               nothing (the connection is dropped)
//
// Cancellation: the call may be dropped at any wait (the join task drops it when the user
// cancels); the connection goes with it and nothing is stored.
//
// Logging: the call writes no log line. The code, the secret, the account key and the seed never
// appear in a returned text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/fwd.h"
#include "spaces/space_runtime.h"

namespace qv::sync::transport::account {

inline constexpr std::string_view kPeerGoneText = "配对被对端中止(配对码不对,或对方已关闭)";
inline constexpr std::string_view kNoDeviceIdText = "sync_meta 缺 device_id";
inline constexpr std::string_view kBadAccountKeyText = "账户材料 K_acc 长度不对";
// The grant carries a server address that a typed one could not be (the address rule's text in
// place of the braces): the pairing is closed before this device enrols, and nothing is stored.
inline constexpr std::string_view kBadGrantServerText = "对方发来的服务器地址不可用:{}";

// Seam: the join task's decision whether the offered account may be taken (filled by the sync
// commands, app::ensure_account_unbound). Called at most once, with the offered account id, on
// the call's thread; nullopt accepts, a text refuses (e.g. "已取消加入").
using GrantCheck = std::function<std::optional<std::string>(std::string_view account_id)>;

struct JoinerTimings {
  std::chrono::milliseconds dial = std::chrono::seconds(10);
  std::chrono::milliseconds silence = std::chrono::seconds(600);  // between two server messages
};

// Joins the account whose device shows `code`. Returns nullopt on success, else the user text.
// REQUIRES: `db` is the space's shared connection; its "db" mutex is taken twice, briefly, never
// across a wait. A poisoned mutex panics with "db mutex poisoned".
rt::Awaitable<std::optional<std::string>> run_joiner(std::string server, std::string code, supervisor::SharedDb db,
                                                     GrantCheck grant_check, JoinerTimings timings = {});

}  // namespace qv::sync::transport::account
