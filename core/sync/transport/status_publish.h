// The one way the sync side changes a space's status record: under the "status" mutex, copy, change,
// compare over every field, and only when the record really changed send a snapshot as
// SyncEvent::Status, still under the mutex. Sending under the mutex is what keeps the snapshots in
// the order of the changes: two racing writers can no longer enqueue theirs in reverse, so the page
// never ends on an older record. The event channel never blocks, so holding the mutex for the send
// costs nothing; a closed channel drops the snapshot and the record keeps the change.
//
// Lock order: "status" first; the only lock a change may take inside is "lan active view" (the
// link summary). Never "db" while "status" is held.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/rt/unbounded_channel.h"
#include "spaces/space_runtime.h"

namespace qv::sync::transport {

using EventSender = rt::UnboundedSender<SyncEvent>;

// The sync side's poison text for the status mutex; the command-layer readers of the same mutex
// keep the cell's own "sync status mutex poisoned".
inline constexpr std::string_view kStatusPoisonedText = "status mutex poisoned";

// Applies change to the record and publishes a snapshot when any of its 18 fields differs from
// before. Panics kStatusPoisonedText on a poisoned mutex. REQUIRES: the caller holds neither
// "status" nor a lock that a change's own locks order before.
void update_status(const supervisor::StatusCell& cell, EventSender& events,
                   const std::function<void(SyncStatus&)>& change);

// The list rule of frozen, quarantined and lan_disabled: an id already present (byte for byte) leaves
// the list as it is; otherwise it goes in at its place in ascending byte order.
void add_sorted_unique(std::vector<std::string>& list, std::string_view id);

// The status as JSON: a record with the members in declaration order (the status command's answer),
// its compact text, and a value whose members are in ascending name order (the "sync-status"
// event). Absent optionals and an absent roster are null; an empty roster is []. The text escapes
// only what JSON requires; invalid UTF-8 becomes U+FFFD.
nlohmann::ordered_json status_json_record(const SyncStatus& status);
std::string status_json_text(const SyncStatus& status);
nlohmann::json status_json_value(const SyncStatus& status);

// The fixed texts of the status changes.
namespace status_text {
inline constexpr std::string_view kRestartAfterBoot = "初始同步已完成,但需要重启同步会话:{}";
inline constexpr std::string_view kBootFailedToast = "初始同步失败:{}";
inline constexpr std::string_view kCannotServeSnapshot = "无法供应引导快照:{}";
inline constexpr std::string_view kBootOpenFailed = "引导流开启失败:{}";
inline constexpr std::string_view kBootInterrupted = "引导流中断:{}";
inline constexpr std::string_view kBootServeInterrupted = "引导供流中断:{}";
inline constexpr std::string_view kHelloCarriedAdvert = "内部错:引擎产出的 Hello 带了局域网通告(已摘除)";
inline constexpr std::string_view kUnpinnedDirectFrame = "内部错:发往 {} 的 direct 帧没钉路由,而中转不在(已丢弃)";
inline constexpr std::string_view kBroadcastOverLan = "内部错:广播帧要求走局域网直连(已丢弃)";
inline constexpr std::string_view kChunkReadFailed = "读 {} 的第 {} 块失败:{}";
inline constexpr std::string_view kLanSealFailed = "内部错:局域网帧封不出({})";
inline constexpr std::string_view kRevalidateFailed = "隔离重验失败(下一拍重试):{}";
inline constexpr std::string_view kOutboundRegistered = "内部错:本机 outbound 的追赶登记回了 {}";
inline constexpr std::string_view kOriginSuspended = "部分同步暂挂(来源 {}):{}";
inline constexpr std::string_view kFrameRefused = "拒收 {} 的帧:{}";
inline constexpr std::string_view kNewerPeerToast = "对端版本较新,请升级澄屿后继续同步";
inline constexpr std::string_view kRelayQueueFull = "中转待发供流已满({} 笔),拒了 {} 的取图";
inline constexpr std::string_view kOfflineOutboundKept = "断网期的本机新增内容一条直连腿都没投出去(已保留,等新链)";
inline constexpr std::string_view kLinkSeqExhausted = "局域网链路代次号已用尽,本机不再接受新的直连";
inline constexpr std::string_view kLanBootFrameRefused = "拒收 {} 经局域网发来的引导帧";
inline constexpr std::string_view kPeerAdvert = "{}:{}";
inline constexpr std::string_view kLinkLeftRoster = "与 {} 的局域网直连已断:它已不在本账户的设备名单里";
inline constexpr std::string_view kUnknownAgain = "换了一条会话仍不认识 {}:已取消它的 op 追赶供流";
inline constexpr std::string_view kCredentialReleaseFailed = "ops 供流凭据回滚失败(在飞位已不是这一笔):{}";
}  // namespace status_text

}  // namespace qv::sync::transport
