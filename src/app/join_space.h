// Joining a further space of an account: a staging database is made, paired into the account,
// filled by the initial sync of a staging sync task of its own, then published under its space id
// and mounted as a live space. One attempt at a time per process.
//
// join_space, in order:
//   test mode                       "测试模式(KX_DB_PATH)不加入空间"
//   under "join_cancel"             an attempt present: "已有一次「加入空间」在进行中"; else a new
//                                   cancel signal (false) goes there
//   the join task                   below, to its end
//   the attempt guard dropped       aborts a staging task still in the slot; `join_cancel` is
//                                   emptied once no staging task of the attempt runs any more
//
// The join task holds the lifecycle lock and the config-transition flag for all its phases, each
// announced by "join-progress" to "notebook":
//   preparing    StagingSlot::create_joining in the data directory
//   pairing      the joiner dialogue on the staging connection, raced against the cancel signal
//                (the dialogue looked at first); its grant check refuses an account in use
//                (ensure_account_unbound), then a cancel ("已取消加入"), then reserves the account
//                (reserve_unbound_account)
//   booting      the staging sync task runs; the join waits, without a time limit, for its boot
//                report, its end, the cancel, or every online candidate refusing the snapshot for
//                its schema version (join_progress.h)
//   publishing   the staging task stopped (10 s, then aborted), the database closed and published
//   integrating  mounted; the result names the live space
// What each end leaves behind (staging files, the reservation) is the table in the command's
// contract; every text is built here.
//
// The boot hand-off: the join puts its waiter into the staging task's "boot_commit" cell
// (sync/session/ctx_boot.h): a one-shot for the boot report, which the staging session answers once
// a snapshot import has committed, and a channel on which the session reports each refused import
// (join_progress.h decides when refusals end the join).
//
// Lock order: lifecycle, then "reserved" (inside the grant check), then a space's "db". No lock is
// held across a wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/app.h"
#include "base/rt/fwd.h"
#include "spaces/sync_status.h"
#include "sync/boot/boot_import.h"
#include "sync/pair/account.h"
#include "sync/supervisor.h"
#include "sync/session/ctx_boot.h"

namespace qv::app {

inline constexpr std::string_view kJoinTestModeText = "测试模式(KX_DB_PATH)不加入空间";
inline constexpr std::string_view kJoinBusyText = "已有一次「加入空间」在进行中";

// The boot report of the staging session: after a committed import, its remark (none, or the
// warning) with the flag clear; after an import whose detach failed, the failure with the flag set.
using StagingBootReport = sync::transport::ctx_impl::BootCommitReport;

struct JoinSpaceRequest {
  std::string server_url;
  std::string code;
  std::string attempt_id;
};

struct JoinIntegrated {
  std::string space_id;
  std::optional<std::string> name;
  sync::SyncStatus status;
  std::vector<std::string> warnings;
};
struct JoinNeedsRestart {
  std::string space_id;
  std::string error;
};
using JoinSpaceOutcome = std::variant<JoinIntegrated, JoinNeedsRestart>;

// The waits of a join; the defaults are the protocol's, tests shorten them.
struct JoinTimings {
  std::chrono::milliseconds stop_staging{10000};  // then the staging task is aborted
  sync::transport::account::JoinerTimings joiner;
};
JoinTimings join_timings();
void set_join_timings_for_tests(JoinTimings timings);

// The body of the staging sync task; none: the program's own sync task (the front task with the
// relay session). Tests give a body of their own.
void set_staging_sync_body_for_tests(sync::supervisor::SyncTaskBody body);

// The whole command; the refusal is a qv::Error with its text. REQUIRES: app.spaces is set.
rt::Awaitable<JoinSpaceOutcome> join_space(App& app, JoinSpaceRequest request);

}  // namespace qv::app
