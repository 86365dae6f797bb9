// Moving one item (an idea or a task, with its pictures, comments and topics) from one running space
// to another: a copy into the target, then the delete in the source, as the three steps of
// move/move_item.h, with the move's own checks in front of them and an outcome that says exactly how
// far it got.
//
// Refusals (qv::Error; nothing was written in either space), in the order they are checked:
//   "目标空间就是当前空间,无需移动"                         source and target the same text
//   the supervisor's lookup texts                             source, then target
//   "当前空间的同步已被停用({}),…"  / "目标空间的同步已被停用({}),…"   the veto of each, source first
//   "空间需要重启澄屿完成初始同步装配,暂不能移动:{}"          a restart wait of either, before any lock
//   "当前空间需要重启澄屿完成初始同步装配,暂不能移动:{}"       seen again under the source's locks
//   "目标空间需要重启澄屿完成初始同步装配,暂不能移动:{}"       seen again under the target's locks
//   the texts of prepare_move and write_into_target
// Once the copy exists nothing is refused: a source that now waits for a restart, or a failed
// delete, is answered as copied_but_source_unconfirmed with the text.
//
// Before the copy is written the source records the move in flight (move_item::InFlight); the
// finish step forgets it, and start-up finishes a move that a crash interrupted in between. A move
// whose copy an earlier, unfinished attempt already wrote into the target writes no second copy.
//
// Each step holds one space's "db" and "clock" (taken db first, released clock first), never both
// spaces' at once, so two moves in opposite directions cannot block each other. Between the steps
// other commands may change the source item; the finish step then keeps it (copied_but_source_kept).
#pragma once

#include <functional>
#include <string>

#include "move/move_item.h"
#include "sync/supervisor.h"

namespace qv::app {

// Runs between the copy and the finish step with no lock held. For tests that change the source
// item at that moment; the command passes none.
using BetweenCopyAndFinish = std::function<void()>;

// REQUIRES: the caller holds the spaces state's lifecycle lock for the whole call.
move_item::MoveOutcome move_item_between_spaces(sync::supervisor::Supervisor& sup, const std::string& source_id,
                                                const std::string& target_id, const std::string& item_id,
                                                const BetweenCopyAndFinish& between = {});

}  // namespace qv::app
