// The snapshot transfer inside a relay session, on both sides.
//
// Joining side (no engine yet): the session asks the first of the peers the server reported online
// for a snapshot (a sealed BootMsg::Req, lane Direct, envelope kind BootRequest), takes the offer
// of the peer asked only, writes the chunks into a receive file in the ".boot" folder and, once the
// last chunk is verified, imports it under "db" then "clock" and commits the bootstrap. A request
// that times out, a refused offer or a broken transfer is given up and the next candidate asked at
// once; after a failed import the next candidate is asked when the 30-second deadline passes.
//
// One give-up rotates the candidate queue at most once, and only on the peer given up (see
// boot_candidates.h): the deadline gives up the target, a failed import the peer that sent it
// (the import has cleared the target by then, so the deadline that follows rotates nothing), and
// a target that went offline was removed before its give-up. So each candidate is asked in turn.
//
// Serving side (engine present, the runtime's snapshot-serving flag set): one transfer at a time;
// a request makes a fresh snapshot, and the session loop sends its Offer and chunks one message per
// turn of the loop (boot_send_step), so the transfer shares the loop with everything else.
//
// Files: the receive and send states own their files; dropping either (a give-up, a finished or
// failed transfer, the session's end) deletes the file, so a session that ends mid-transfer leaves
// the ".boot" folder empty.
//
// A receiver that reports a full disk sets the session's disk_paused mark: the session then ends
// DiskPaused and the front task waits before the next attempt instead of asking again at once.
//
// Runs on the session's task only. Lock order: "db", then "clock", then the runtime's restart
// slot ("restart"); the boot-commit slot ("boot_commit") is taken alone, after "db" and "clock"
// are released. Nothing is locked while a frame or an event is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/rt/oneshot.h"
#include "base/rt/unbounded_channel.h"
#include "sync/boot/boot_import.h"
#include "sync/session/session_ctx.h"

namespace qv::sync::transport::ctx_impl {

inline constexpr std::string_view kServeFailedText = "无法供应引导快照:{}";
inline constexpr std::string_view kOfferRefusedText = "引导流开启失败:{}";
inline constexpr std::string_view kTransferBrokenText = "引导流中断:{}";
inline constexpr std::string_view kSourceBrokenText = "引导供流中断:{}";
inline constexpr std::string_view kImportFailedToast = "初始同步失败:{}";
inline constexpr std::string_view kImportDoneToast = "初始同步完成:{} 条内容、{} 张配图已就位";
inline constexpr std::string_view kRestartAfterImportText = "初始同步已完成,但需要重启同步会话:{}";

// What a waiter in the runtime's boot-commit slot gets when an import ends with a report: the
// import's warning or the detach failure text, the counts, and whether the space needs a restart.
struct BootCommitReport {
  std::optional<std::string> text;
  boot::BootImportStats report;
  bool restart_needed = false;
};
using BootCommitSender = rt::OneShotSender<BootCommitReport>;

// A snapshot import the session refused (the import's Refused): the peer whose snapshot it was,
// the import's text, and how many candidates the session had then (the refusing peer among them).
// The user sees the same refusal as the toast "初始同步失败:{}"; this is the waiter's copy.
struct BootRefusal {
  std::string peer;
  std::string reason;
  uint64_t candidates = 0;
};

// The waiter in the boot-commit slot (the join's): the report once an import commits, and each
// refused import before that. The session takes the report out when it answers it; the refusal
// channel stays in the slot and closes with the task's inputs, so that the waiter never sees its
// refusals end at the moment the report comes (a race that could cost it the report). A waiter
// without a refusal channel hears only the report.
struct BootWaiter {
  std::optional<BootCommitSender> report;
  std::optional<rt::UnboundedSender<BootRefusal>> refusals;
};

// Seam (the boot-commit waiter of the join commands): puts a waiter into the slot, replacing one
// already there. The slot holds it as std::shared_ptr<BootWaiter> (std::any needs a copyable
// value).
void place_boot_waiter(const supervisor::SyncTaskCell& slot, BootWaiter waiter);
// Takes the waiter's report sender out of the slot, if there is one: what the session does when an
// import commits (tests that stand in for the session do the same).
std::optional<BootCommitSender> take_boot_report(const supervisor::SyncTaskCell& slot);

// One turn of the snapshot being served (the loop's arm 9; REQUIRES boot_sender present, the
// identity checked): the next message sealed and sent as a BootData envelope; when the source has
// nothing more, or fails (status "引导供流中断:{}"), the transfer and its file go. A refused send's
// text ends the session.
std::optional<std::string> boot_send_step(SessionCtx& ctx);

// Test hook: called before each step of every import with the importing device, the peer that
// sent the snapshot and the step number; a qv::Error thrown from it fails that step. None: off.
using ImportStepHook = std::function<void(const std::string& device, const std::string& from, int step)>;
void set_import_step_hook(ImportStepHook hook);

}  // namespace qv::sync::transport::ctx_impl
