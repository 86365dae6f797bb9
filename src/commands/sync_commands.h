// The sync commands of one space: the three that ask its sync session (a pairing code, a device
// administration, a roster refresh), the server change, and the creation of a new account with the
// space as its first device.
//
// Each runs as its own task. The common opening, in this order: the ready check
// (app::runtime_ready: unknown, starting or resetting space, or a restart pending), then the
// runtime's veto text unchanged. From then on the command holds its runtime until it answers (but
// see the lifecycle lock below).
//
// sync_pair_start: lifecycle lock (no time limit), then the restart reason again, with its own text
//   (kRestartRefusal); the StartPairing request and the wait for the code, lock held throughout.
// sync_device_admin, sync_roster_refresh: no lifecycle lock; their requests queue beside the others.
//   A request's reply is waited for at most the reply limit, counted from when the channel took it
//   (session_requests.h): "同步任务未运行", and the dropped and timeout texts of each command.
// sync_set_server: lifecycle lock, restart reason, then under "db" the restart reason once more and
//   the stored address (set_server_url's checks and texts); "db" is released before ServerChanged is
//   sent. A sync task that is gone answers "同步任务未运行", the address stored all the same.
// sync_pair_join: only "main" (any other id, before every other check: kPairJoinRedirect); the
//   lifecycle lock and the config-transition flag for the whole command; the restart reason; the
//   joiner dialogue on the space's own connection (account.h: the prechecks, "本机已加入账户" before
//   any dial, the grant's binding stored with its keys protected), whose grant check refuses an
//   account that another space uses or a join has reserved (app::ensure_account_unbound); then
//   ServerChanged (a closed channel ignored). The code is never logged (the table marks the command
//   secret).
// sync_create_account: lifecycle lock and the config-transition flag for the whole command; the
//   restart reason; the address normalized for the dial (a bad scheme is refused before the database
//   is read); under "db" the binding check, the strict audit and the device id; new account id, account
//   key and device key; the recovery code checked to decode back to the key before anything is sent;
//   the register-first dialogue (account_register.h); the binding stored (the address as given, keys
//   protected, bootstrapped); ServerChanged (a closed channel ignored). The answer is the recovery
//   code, which is neither stored nor logged (the table marks the command secret). "db" is never held
//   across a network wait.
//
// The three that take the lifecycle lock hold no lease of the runtime while they queue for it (a
// reset ahead of them waits to be the runtime's only holder). Once they hold the lock, a runtime
// that a reset replaced meanwhile answers "同步任务未运行": the pairing start because the old
// channel lost its receiver, the other two because the runtime they were called for is gone (the
// space's current runtime is not used in its place).
//
// Lock order: lifecycle before "db"; "db" is released before every wait on the channel or the relay.
#pragma once

#include <chrono>
#include <string>

#include "app/account_register.h"
#include "app/app_spaces.h"
#include "app/session_requests.h"
#include "base/rt/fwd.h"
#include "spaces/sync_status.h"
#include "sync/pair/account.h"

namespace qv::commands {

inline constexpr const char* kCreateAuditRefusal =
    "本空间历史数据早于同步纪元,不能直接创建账户(严格审计:{})——先执行压实/认证,或清空本空间";
inline constexpr std::string_view kNoDeviceIdText = "sync_meta 缺 device_id";
inline constexpr std::string_view kPairJoinRedirect =
    "这个空间不走配对加入:想把别处的账户带到这台电脑,请用「空间」里的「加入空间」;本空间要多端同步请在「同步」里创建账户";

// The waits of these commands; the defaults are the protocol's, tests shorten them.
struct SyncCommandTimings {
  std::chrono::milliseconds session_reply = app::kSessionReplyLimit;
  app::AccountDialogueLimits account;
  sync::transport::account::JoinerTimings joiner;  // sync_pair_join's dialogue
};
SyncCommandTimings sync_command_timings();
void set_sync_command_timings_for_tests(SyncCommandTimings timings);

rt::Awaitable<std::string> sync_pair_start(const std::string& space_id, app::AppSpaces& spaces);
rt::Awaitable<void> sync_device_admin(const std::string& space_id, const std::string& device_id,
                                      sync::DeviceAction action, app::AppSpaces& spaces);
rt::Awaitable<void> sync_roster_refresh(const std::string& space_id, app::AppSpaces& spaces);
rt::Awaitable<void> sync_set_server(const std::string& space_id, const std::string& server_url,
                                    app::AppSpaces& spaces);
rt::Awaitable<void> sync_pair_join(const std::string& space_id, const std::string& server_url, const std::string& code,
                                   app::AppSpaces& spaces);
rt::Awaitable<std::string> sync_create_account(const std::string& space_id, const std::string& server_url,
                                               app::AppSpaces& spaces);

}  // namespace qv::commands
