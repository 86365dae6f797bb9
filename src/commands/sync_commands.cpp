#include "commands/sync_commands.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "audit/boot_audit.h"
#include "base/error.h"
#include "base/rt/async_mutex.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "base/util/wallclock.h"
#include "commands/guard.h"
#include "spaces/spaces.h"
#include "sync/pair/pair_code.h"
#include "syncconf/config.h"
#include "syncconf/recovery_code.h"

namespace qv::commands {

namespace transport = sync::transport;
using sync::supervisor::SpaceRuntime;

namespace {

constexpr app::ReplyTexts kPairTexts{"配对请求被放弃(连接中断?)", "发起配对超时(网络不通?)"};
constexpr app::ReplyTexts kAdminTexts{"连接断开,未能确认是否已生效", "服务器未在预期时间内回执,请稍后重试"};
constexpr app::ReplyTexts kRosterTexts{"连接断开,未能取得设备名单", "获取设备名单超时,请重试"};

std::mutex g_timings_mutex;
SyncCommandTimings g_timings;  // guarded by g_timings_mutex

// The common opening: a ready runtime whose sync is not vetoed.
RuntimeRef ready_unvetoed(app::AppSpaces& spaces, const std::string& space_id) {
  RuntimeRef runtime = app::runtime_ready(*spaces.sup, space_id);
  if (auto veto = runtime->veto_reason()) throw Error(*veto);
  return runtime;
}

void refuse_if_restart_pending(const sync::supervisor::RestartCell& restart) {
  std::optional<std::string> reason = *restart->lock();
  if (reason) throw Error(fmt::format(fmt::runtime(kRestartRefusal), *reason));
}

// The second restart test, made once the lifecycle lock (or "db") is held.
void refuse_if_restart_pending(const SpaceRuntime& runtime) {
  if (auto reason = runtime.restart_reason()) throw Error(fmt::format(fmt::runtime(kRestartRefusal), *reason));
}

// What a lifecycle command keeps of its runtime while it queues for the lifecycle lock. It holds no
// lease of the runtime or its connection there: a reset ahead in the queue waits to be their only
// holder, and a lease held by a command queued behind it would make that wait fail.
struct QueuedRuntime {
  std::string id;
  uint64_t generation = 0;
  sync::SessionRequestSender requests;
  sync::supervisor::RestartCell restart;

  explicit QueuedRuntime(RuntimeRef runtime)
      : id(runtime->id), generation(runtime->generation), requests(runtime->requests), restart(runtime->restart) {}

  // REQUIRES: the lifecycle lock held. The same runtime again; one that a reset replaced or removed
  // meanwhile has no sync task any more.
  RuntimeRef again(app::AppSpaces& spaces) const {
    RuntimeRef runtime = spaces.sup->runtime(id);
    if (runtime->generation != generation) throw Error(std::string(app::kSyncTaskGone));
    return runtime;
  }
};

void store_server_url(const SpaceRuntime& runtime, const std::string& server_url) {
  auto db = runtime.db;
  auto conn = db->lock();
  refuse_if_restart_pending(runtime);
  transport::set_server_url(*conn, server_url);
}

// What account creation draws. The keys are wiped when the value goes.
struct NewAccount {
  std::string account_id;
  transport::Key32 k_acc{};
  transport::Key32 device_seed{};
  NewAccount() = default;
  NewAccount(const NewAccount&) = delete;
  NewAccount& operator=(const NewAccount&) = delete;
  ~NewAccount() {
    sync::crypto::wipe_key(k_acc);
    sync::crypto::wipe_key(device_seed);
  }
};

void draw_account(NewAccount& out) {
  out.account_id = ulid::mint();
  random::fill(out.k_acc);
  const sync::pair::DeviceKey device = sync::pair::gen_device_key();
  std::copy(device.seed.span().begin(), device.seed.span().end(), out.device_seed.begin());
}

// The code is the only copy of the key the user gets: it must give the key back before the
// account exists anywhere.
std::string checked_recovery_code(const transport::Key32& k_acc) {
  std::string code = sync::crypto::encode_recovery_code(k_acc);
  std::optional<transport::Key32> back;
  try {
    back = sync::crypto::decode_recovery_code(code);
  } catch (const Error&) {
  }
  const bool inverse = back && *back == k_acc;
  if (back) sync::crypto::wipe_key(*back);
  if (!inverse) panic("恢复码编解必须互逆");
  return code;
}

// Under "db": an unbound space whose whole history passes the strict audit; its device id.
std::string founding_device_id(const SpaceRuntime& runtime) {
  auto db = runtime.db;
  auto conn = db->lock();
  if (transport::load_identity(*conn)) throw Error(std::string(transport::kAlreadyBoundText));
  try {
    sync::boot::strict_battery(*conn);
  } catch (const Error& e) {
    throw Error(fmt::format(fmt::runtime(kCreateAuditRefusal), e.what()));
  } catch (const SqlError& e) {
    throw Error(fmt::format(fmt::runtime(kCreateAuditRefusal), e.what()));
  }
  std::optional<std::string> device_id = transport::meta_get(*conn, "device_id");
  if (!device_id) throw Error(std::string(kNoDeviceIdText));
  return *device_id;
}

void store_new_account(const SpaceRuntime& runtime, const NewAccount& account, const std::string& server_url) {
  auto db = runtime.db;
  auto conn = db->lock();
  transport::store_account(*conn, account.account_id, account.k_acc, account.device_seed, server_url, true);
}

}  // namespace

SyncCommandTimings sync_command_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings;
}

void set_sync_command_timings_for_tests(SyncCommandTimings timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = timings;
}

rt::Awaitable<std::string> sync_pair_start(const std::string& space_id, app::AppSpaces& spaces) {
  const QueuedRuntime runtime(ready_unvetoed(spaces, space_id));
  rt::AsyncMutex::Guard lifecycle = co_await spaces.lifecycle.lock();
  refuse_if_restart_pending(runtime.restart);
  // After a reset the old channel has lost its receiver: the send answers "同步任务未运行".
  std::string code = co_await app::ask_pairing_code(runtime.requests, kPairTexts, sync_command_timings().session_reply);
  lifecycle.unlock();
  co_return code;
}

rt::Awaitable<void> sync_device_admin(const std::string& space_id, const std::string& device_id,
                                      sync::DeviceAction action, app::AppSpaces& spaces) {
  RuntimeRef runtime = ready_unvetoed(spaces, space_id);
  co_await app::ask_device_admin(runtime->requests, device_id, action, kAdminTexts,
                                 sync_command_timings().session_reply);
}

rt::Awaitable<void> sync_roster_refresh(const std::string& space_id, app::AppSpaces& spaces) {
  RuntimeRef runtime = ready_unvetoed(spaces, space_id);
  co_await app::ask_roster_refresh(runtime->requests, kRosterTexts, sync_command_timings().session_reply);
}

rt::Awaitable<void> sync_set_server(const std::string& space_id, const std::string& server_url,
                                    app::AppSpaces& spaces) {
  const QueuedRuntime queued(ready_unvetoed(spaces, space_id));
  rt::AsyncMutex::Guard lifecycle = co_await spaces.lifecycle.lock();
  refuse_if_restart_pending(queued.restart);
  RuntimeRef runtime = queued.again(spaces);
  store_server_url(*runtime, server_url);
  // The lock is held across the send: the next lifecycle operation finds the session told.
  if (!co_await app::tell_server_changed(runtime->requests)) throw Error(std::string(app::kSyncTaskGone));
  lifecycle.unlock();
}

rt::Awaitable<void> sync_pair_join(const std::string& space_id, const std::string& server_url, const std::string& code,
                                   app::AppSpaces& spaces) {
  if (space_id != spaces::kMainSpaceId) throw Error(std::string(kPairJoinRedirect));
  const QueuedRuntime queued(ready_unvetoed(spaces, space_id));
  rt::AsyncMutex::Guard lifecycle = co_await spaces.lifecycle.lock();
  std::optional<sync::supervisor::ConfigTransitionGuard> transition;
  transition.emplace(spaces.sup->begin_config_transition());
  refuse_if_restart_pending(queued.restart);
  RuntimeRef runtime = queued.again(spaces);
  // One space, one account: the main space is skipped, a reserved account is refused.
  auto grant_check = [&spaces](std::string_view account_id) -> std::optional<std::string> {
    try {
      app::ensure_account_unbound(spaces, std::string(spaces::kMainSpaceId), std::string(account_id));
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
  sync::supervisor::SharedDb db = runtime->db;  // named: no temporary beside the co_await
  const transport::account::JoinerTimings timings = sync_command_timings().joiner;
  std::optional<std::string> failure =
      co_await transport::account::run_joiner(server_url, code, std::move(db), grant_check, timings);
  if (failure) throw Error(std::move(*failure));
  (void)co_await app::tell_server_changed(runtime->requests);  // a sync task that is gone reads it at its next start

  transition.reset();
  lifecycle.unlock();
}

rt::Awaitable<std::string> sync_create_account(const std::string& space_id, const std::string& server_url,
                                               app::AppSpaces& spaces) {
  const QueuedRuntime queued(ready_unvetoed(spaces, space_id));
  rt::AsyncMutex::Guard lifecycle = co_await spaces.lifecycle.lock();
  std::optional<sync::supervisor::ConfigTransitionGuard> transition;
  transition.emplace(spaces.sup->begin_config_transition());
  refuse_if_restart_pending(queued.restart);
  RuntimeRef runtime = queued.again(spaces);
  const std::string url = transport::normalize_server_url(server_url);  // for the dial only
  const std::string device_id = founding_device_id(*runtime);

  NewAccount account;
  draw_account(account);
  std::string code = checked_recovery_code(account.k_acc);
  co_await app::register_first_device(url, account.account_id, device_id, account.device_seed,
                                      sync_command_timings().account);
  store_new_account(*runtime, account, server_url);
  (void)co_await app::tell_server_changed(runtime->requests);  // a sync task that is gone reads it at its next start

  transition.reset();
  lifecycle.unlock();
  co_return code;
}

}  // namespace qv::commands
