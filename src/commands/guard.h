// The fixed ways in which a command body reaches a space: look up its runtime, take its locks in
// the one order ("db", then "clock"), check the restart reason where the form says so, call one
// operation, release everything before the answer.
//
//   read form      runtime, "db"; the restart reason is not consulted (listings keep answering
//                  while a space waits for a restart)
//   write form     runtime, "db", "clock", restart reason (refused while set), the operation
//   db-only write  runtime, "db", restart reason, the operation (writes that record no operation)
//   ready check    runtime, restart reason with no lock held (app::runtime_ready)
//
// The lookup's refusals are the supervisor's texts, the id exactly as the call gave it:
// "未知空间:{}", "空间 {} 正在启动", "空间 {} 正在重置(本机副本清除中)". The live map's lock is held
// only for the lookup. Every refusal, and every failure of the operation, leaves the locks released:
// the guards are scoped to the form, released clock first, then db, then the runtime reference.
// A failing operation's qv::Error or SqlError passes through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/states.h"
#include "base/error.h"
#include "sync/supervisor.h"

namespace qv::commands {

using sync::supervisor::RuntimeRef;
using sync::supervisor::Supervisor;

inline constexpr const char* kRestartRefusal = "此空间需要重启澄屿完成初始同步装配:{}";
inline constexpr const char* kReadyRefusal = "此空间的初始同步已完成,但需要重启澄屿完成装配:{}";

// The running runtime of the space, or the lookup's refusal.
inline RuntimeRef lookup_space(Supervisor& sup, const std::string& space_id) { return sup.runtime(space_id); }

// Read form with the runtime: op(const SpaceRuntime&, const Conn&) under "db", for a read that
// keeps state of the runtime's own beside its connection.
template <class Op>
auto read_space_runtime(Supervisor& sup, const std::string& space_id, Op&& op) {
  RuntimeRef runtime = lookup_space(sup, space_id);
  auto db = runtime->db;  // a lease of the connection, held as long as the guard
  auto conn = db->lock();
  return std::forward<Op>(op)(static_cast<const sync::supervisor::SpaceRuntime&>(*runtime),
                              static_cast<const Conn&>(*conn));
}

// Read form: op(const Conn&) under "db".
template <class Op>
auto read_space(Supervisor& sup, const std::string& space_id, Op&& op) {
  return read_space_runtime(sup, space_id,
                            [&](const sync::supervisor::SpaceRuntime&, const Conn& conn) { return op(conn); });
}

// Write form: op(Conn&, clock::Clock&) under "db" and "clock", refused while a restart is pending.
template <class Op>
auto write_space(Supervisor& sup, const std::string& space_id, Op&& op) {
  RuntimeRef runtime = lookup_space(sup, space_id);
  sync::supervisor::DbClockGuards guards = runtime->lock_db_and_clock();
  if (auto reason = runtime->restart_reason()) throw Error(fmt::format(fmt::runtime(kRestartRefusal), *reason));
  return std::forward<Op>(op)(guards.conn(), guards.clock());
}

// Database-only write form: op(Conn&) under "db", refused while a restart is pending.
template <class Op>
auto write_space_db(Supervisor& sup, const std::string& space_id, Op&& op) {
  RuntimeRef runtime = lookup_space(sup, space_id);
  auto db = runtime->db;
  auto conn = db->lock();
  if (auto reason = runtime->restart_reason()) throw Error(fmt::format(fmt::runtime(kRestartRefusal), *reason));
  return std::forward<Op>(op)(*conn);
}

// The refusal of a save whose space is no longer the foreground one.
inline constexpr const char* kForegroundChanged = "目标空间已经变化,请确认后重新保存";

// Refuses with kForegroundChanged unless space_id is, byte for byte, the foreground space's id. The
// "foreground" mutex is released before it returns, so no space lock is ever taken under it.
void check_foreground(app::ForegroundSpace& fg, const std::string& space_id);

// The view of an optional argument that a domain operation takes (absent stays absent).
inline std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace qv::commands

namespace qv::app {

// The ready check of the asynchronous sync commands: the running runtime, refused while a restart
// is pending. No lock of the space is held on return; the caller takes what it needs.
sync::supervisor::RuntimeRef runtime_ready(sync::supervisor::Supervisor& sup, const std::string& space_id);

}  // namespace qv::app
