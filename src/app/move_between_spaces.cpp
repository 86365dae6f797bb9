/*
 * Checks a move, then runs it as prepare, write and finish, each of which locks one space for its
 * own duration and lets go on return. The package and the in-flight record made under the source's
 * locks are handed to the write, and the id the write returns is carried into the outcome.
 * Failures up to and including the write leave as exceptions, while finish turns an Error or
 * SqlError from the delete into an outcome. Because the locks are dropped between steps, each step
 * reads the restart reason again.
 */
#include "app/move_between_spaces.h"

#include <fmt/format.h>

#include "base/error.h"

namespace qv::app {

namespace {

using sync::supervisor::RuntimeRef;
using sync::supervisor::SpaceRuntime;

constexpr const char* kSameSpace = "目标空间就是当前空间,无需移动";
constexpr const char* kSourceVetoed =
    "当前空间的同步已被停用({}),移动产生的删除进不了这个账户的同步网——先处理停用原因";
constexpr const char* kTargetVetoed =
    "目标空间的同步已被停用({}),移过去的内容进不了那个账户的同步网——先处理停用原因";
constexpr const char* kWaitsForRestart = "空间需要重启澄屿完成初始同步装配,暂不能移动:{}";
constexpr const char* kSourceWaits = "当前空间需要重启澄屿完成初始同步装配,暂不能移动:{}";
constexpr const char* kTargetWaits = "目标空间需要重启澄屿完成初始同步装配,暂不能移动:{}";
constexpr const char* kSourceWaitsNoDelete = "源空间需要重启澄屿完成初始同步装配,删除未执行:{}";

// Does nothing on nullopt. The text is a format string chosen at run time, hence fmt::runtime, and
// its {} takes the reason: "X" with kTargetWaits ends in "暂不能移动:X".
void refuse_if(const std::optional<std::string>& reason, const char* text) {
  if (reason) throw Error(fmt::format(fmt::runtime(text), *reason));
}

struct Prepared {
  move_item::PrepareResult result;
  move_item::InFlight in_flight;  // recorded in the source when result is the package
};

// Step 1 under the source's locks, and the record of the move in flight before the target is
// written. A restart wait that began since the checks refuses.
Prepared prepare(const SpaceRuntime& source, const std::string& item_id, const std::string& target_id) {
  sync::supervisor::DbClockGuards guards = source.lock_db_and_clock();
  refuse_if(source.restart_reason(), kSourceWaits);
  Prepared prepared{move_item::prepare_move(guards.conn(), item_id), {}};
  // For pending images or dangling references nothing is recorded and in_flight stays default; the
  // caller returns before reading it.
  if (const auto* package = std::get_if<move_item::MovePackage>(&prepared.result))
    prepared.in_flight = move_item::record_move_in_flight(guards.conn(), *package, target_id);
  return prepared;
}

// Step 2 under the target's locks.
std::string write(const SpaceRuntime& target, const move_item::MovePackage& package,
                  const move_item::InFlight& in_flight) {
  sync::supervisor::DbClockGuards guards = target.lock_db_and_clock();
  refuse_if(target.restart_reason(), kTargetWaits);
  return move_item::write_into_target(guards.conn(), guards.clock(), package, in_flight);
}

// Step 3 under the source's locks again; the copy exists, so every ending is an outcome.
move_item::MoveOutcome finish(const SpaceRuntime& source, const move_item::MovePackage& package, std::string new_id) {
  sync::supervisor::DbClockGuards guards = source.lock_db_and_clock();
  // Returned rather than thrown, so the caller still learns new_id; finish_on_source has not run
  // at this point.
  if (std::optional<std::string> reason = source.restart_reason()) {
    return move_item::CopiedButSourceUnconfirmed{new_id, fmt::format(fmt::runtime(kSourceWaitsNoDelete), *reason)};
  }
  try {
    move_item::FinishResult finished = move_item::finish_on_source(guards.conn(), guards.clock(), package);
    // The flag tells who removed the source item: false when this call deleted it, true when it
    // was already gone.
    if (std::holds_alternative<move_item::Deleted>(finished)) return move_item::Moved{new_id, false};
    if (std::holds_alternative<move_item::AlreadyGone>(finished)) return move_item::Moved{new_id, true};
    return move_item::CopiedButSourceKept{new_id, std::get<move_item::Kept>(finished).reason};
  } catch (const Error& e) {
    return move_item::CopiedButSourceUnconfirmed{new_id, e.what()};
  } catch (const SqlError& e) {
    return move_item::CopiedButSourceUnconfirmed{new_id, e.what()};
  }
}

}  // namespace

move_item::MoveOutcome move_item_between_spaces(sync::supervisor::Supervisor& sup, const std::string& source_id,
                                                const std::string& target_id, const std::string& item_id,
                                                const BetweenCopyAndFinish& between) {
  if (source_id == target_id) throw Error(kSameSpace);
  RuntimeRef source = sup.runtime(source_id);
  RuntimeRef target = sup.runtime(target_id);
  // The vetoes are read only here, whereas the restart reasons are read again under the locks.
  refuse_if(source->veto_reason(), kSourceVetoed);
  refuse_if(target->veto_reason(), kTargetVetoed);
  refuse_if(source->restart_reason(), kWaitsForRestart);
  refuse_if(target->restart_reason(), kWaitsForRestart);

  Prepared prepared = prepare(*source, item_id, target_id);
  if (auto* pending = std::get_if<move_item::ImagesPending>(&prepared.result)) return *pending;
  if (auto* dangling = std::get_if<move_item::DanglingRefs>(&prepared.result)) return *dangling;
  // A reference into prepared, which therefore has to live until finish returns.
  const move_item::MovePackage& package = std::get<move_item::MovePackage>(prepared.result);

  std::string new_id = write(*target, package, prepared.in_flight);
  // An empty std::function tests false; calling one would throw std::bad_function_call.
  if (between) between();
  return finish(*source, package, std::move(new_id));
}

}  // namespace qv::app
