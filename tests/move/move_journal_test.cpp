// The record of a move in flight: a move that did not finish is resumed without a second copy, the
// finish step forgets the record, and start-up finishes or forgets every record it finds.
#include <gtest/gtest.h>

#include <optional>

#include "move/move_fixture.h"
#include "move/move_steps_int.h"
#include "notebook/comments.h"
#include "notebook/notes.h"
#include "oplog/clock.h"
#include "oplog/recorders.h"
#include "util/errors.h"

namespace qv::test {
namespace {

using namespace qv::move_item;

// A space id used as a label: records store it, and start_up pairs it with the target database.
constexpr std::string_view kTargetId = "01HQTARGETSPACE00000000000";

// Adds the record kept in the source to the three steps. A record is written before the copy,
// names the ids the copy may have, and lets an interrupted move be picked up by a repeated move or
// by start-up.
class MoveJournal : public MoveFixture {
 protected:
  // An idea with a topic, a picture and a comment.
  std::string rich_item(std::string_view content = "带图的想法") {
    const std::string id = notes::capture_note(conn, source_clock, content);
    notes::file_note_to_topic(conn, source_clock, id, std::nullopt, "读书");
    picture(id, 1, Bytes(5000, 7));
    comments::add_item_comment(conn, source_clock, id, "一条留言");
    return id;
  }
  // The record lives in the source's sync_meta under a key made from the item id, so each item has
  // at most one. An empty result means that no move is in flight.
  std::optional<std::string> stored_record(std::string_view item_id) {
    return clock::read_sync_meta(conn, move_in_flight_key(item_id));
  }
  int64_t items_in(const Conn& c) { return count(c, "SELECT COUNT(*) FROM items"); }
  // Stands in for a program start. A target passed in neither list counts as gone, while one named
  // in unopened still exists but could not be reached this time.
  std::vector<RecoveryNote> start_up(bool with_target = true, std::vector<std::string> unopened = {}) {
    std::vector<SpaceAtStart> spaces{{"main", &conn, &source_clock}};
    if (with_target) spaces.push_back({std::string(kTargetId), &target, &target_clock});
    return finish_interrupted_moves(spaces, unopened);
  }
};

TEST_F(MoveJournal, AnUnfinishedMoveIsResumedWithoutASecondCopy) {
  const std::string id = rich_item();
  MovePackage package = ready(id);
  // The copy's id is fixed in the record before the target is touched, so a later attempt knows
  // which id to look for.
  const InFlight first = record_move_in_flight(conn, package, kTargetId);
  ASSERT_EQ(first.copy_ids.size(), 1u);
  // The record keeps a digest of the fingerprint, enough to tell whether a later package describes
  // the same state of the item.
  EXPECT_EQ(first.fingerprint, fingerprint_digest(package.fingerprint));
  EXPECT_EQ(write_into_target(target, target_clock, package, first), first.copy_ids[0]);
  const int64_t target_ops_once = count(target, "SELECT COUNT(*) FROM oplog");

  // Step 3 never ran. The same move again finds the copy and writes nothing into the target.
  package = ready(id);
  const InFlight again = record_move_in_flight(conn, package, kTargetId);
  // Item and target are unchanged, so the earlier id stays first and a new one is appended for the
  // case that the first copy no longer exists.
  ASSERT_EQ(again.copy_ids.size(), 2u);
  EXPECT_EQ(again.copy_ids[0], first.copy_ids[0]);
  // The write step finds the first id in the target and returns it, leaving the new id unused.
  EXPECT_EQ(write_into_target(target, target_clock, package, again), first.copy_ids[0]);
  EXPECT_EQ(items_in(target), 1);
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM item_image"), 1);
  // An unchanged count shows that resuming also logs nothing, so other devices would not see a
  // second creation.
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM oplog"), target_ops_once);

  EXPECT_TRUE(std::holds_alternative<Deleted>(finish_on_source(conn, source_clock, package)));
  EXPECT_EQ(count_item(conn, id), 0);
  EXPECT_EQ(stored_record(id), std::nullopt);
}

TEST_F(MoveJournal, ACopyDeletedInTheTargetMeanwhileIsWrittenAgainUnderAFreshId) {
  const std::string id = rich_item();
  MovePackage package = ready(id);
  const std::string first = write_into_target(target, target_clock, package, record_move_in_flight(conn, package, kTargetId));
  // The user deleted the copy (through the trash); its operations remain.
  exec(target, "UPDATE items SET archived_at = '2026-09-05T00:00:00.000Z' WHERE id = ?1", {first});
  exec(target, "DELETE FROM items WHERE id = ?1", {first});

  // The same package still matches the record, so the list is the deleted copy's id followed by a
  // new one.
  const InFlight again = record_move_in_flight(conn, package, kTargetId);
  const std::string second = write_into_target(target, target_clock, package, again);
  // The first id is no longer an item in the target, so the write falls through to the last id.
  // Reusing the old one would clash with the operations already logged for it.
  EXPECT_EQ(second, again.copy_ids.back());
  EXPECT_NE(second, first);
  EXPECT_EQ(items_in(target), 1);
}

// A record of another move (the item changed since, or another target) is replaced: that earlier
// copy is of something else, and this move makes its own.
TEST_F(MoveJournal, ARecordOfAnotherMoveIsReplaced) {
  // One pass changes the item and keeps the target, the other keeps the item and changes the
  // target; either difference alone makes it another move.
  for (const bool other_target : {false, true}) {
    SCOPED_TRACE(other_target);
    const std::string id = rich_item(other_target ? "去别处" : "改过");
    MovePackage package = ready(id);
    const InFlight first = record_move_in_flight(conn, package, kTargetId);
    write_into_target(target, target_clock, package, first);
    if (!other_target) notes::edit_note(conn, source_clock, id, "改过之后");

    package = ready(id);
    // The other space is just an id in the record here, and nothing is written to it.
    const InFlight next = record_move_in_flight(conn, package, other_target ? "01HQOTHERSPACE000000000000" : kTargetId);
    // One id and not two: the old list is thrown away. Were it kept, the write step could take the
    // outdated copy for this move's own.
    ASSERT_EQ(next.copy_ids.size(), 1u);
    EXPECT_NE(next.copy_ids[0], first.copy_ids[0]);
    EXPECT_EQ(stored_record(id).has_value(), true);
  }
}

TEST_F(MoveJournal, EveryEndingOfTheFinishStepButAFailureForgetsTheRecord) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> meanwhile;
    bool kept_record;
  };
  // The last two cases both delete the source row and differ in the tombstone alone. With it the
  // move is over; without it the finish step throws and the record must stay for another attempt.
  for (const Case& c : std::vector<Case>{
           {"deleted", [](const std::string&) {}, false},
           {"kept", [&](const std::string& id) { notes::edit_note(conn, source_clock, id, "中途改了"); }, false},
           {"already gone",
            [&](const std::string& id) {
              exec(conn, "DELETE FROM items WHERE id = ?1", {id});
              oplog::record_item_tombstone(conn, source_clock, id);
            },
            false},
           {"failed", [&](const std::string& id) { exec(conn, "DELETE FROM items WHERE id = ?1", {id}); }, true},
       }) {
    SCOPED_TRACE(c.name);
    const std::string id = notes::capture_note(conn, source_clock, c.name);
    MovePackage package = ready(id);
    write_into_target(target, target_clock, package, record_move_in_flight(conn, package, kTargetId));
    c.meanwhile(id);
    // The failed case is meant to throw. An unexpected error in another case is not hidden,
    // because its record would then still be there and fail the check below.
    try {
      finish_on_source(conn, source_clock, package);
    } catch (const Error&) {
    }
    EXPECT_EQ(stored_record(id).has_value(), c.kept_record);
    EXPECT_FALSE(conn.in_transaction());
  }
}

TEST_F(MoveJournal, StartUpFinishesOrForgetsEachRecord) {
  struct Case {
    std::string name;
    // Sets up the state at the moment of interruption. The finish step is simply never called, and
    // start_up takes over from there.
    std::function<void(const std::string& id, const MovePackage& package, const InFlight& record)> before_crash;
    bool with_target;
    std::vector<std::string> unopened;
    int64_t source_items, target_items;
    bool kept_record;
    std::string note;  // after "上次把条目 {id} 从空间 main 移走时中断:"
  };
  // The {copy} mark is filled in later, as the id is not known until the case has made its record.
  const std::string copied = "副本 {copy} 已在目标空间 01HQTARGETSPACE00000000000,";
  auto copy = [&](const std::string&, const MovePackage& package, const InFlight& record) {
    write_into_target(target, target_clock, package, record);
  };
  auto nothing = [](const std::string&, const MovePackage&, const InFlight&) {};
  // A copy found in the target lets start-up delete the source, unless the item changed since.
  // Without a copy the source stays and the record goes. A target that is not mounted is the one
  // case that keeps the record, since nobody can tell yet whether the copy is there.
  for (const Case& c : std::vector<Case>{
           {"copy in the target", copy, true, {}, 0, 1, false, copied + "已续完删除源条目"},
           {"no copy", nothing, true, {}, 1, 0, false, "目标空间 01HQTARGETSPACE00000000000 里没有副本,源条目保留"},
           {"target not mounted", copy, false, {std::string(kTargetId)}, 1, 1, true,
            "目标空间 01HQTARGETSPACE00000000000 这次未装载,移动记录留到下次启动"},
           {"target gone", nothing, false, {}, 1, 0, false, "目标空间 01HQTARGETSPACE00000000000 已不在,源条目保留"},
           {"changed since the copy",
            [&](const std::string& id, const MovePackage& package, const InFlight& record) {
              write_into_target(target, target_clock, package, record);
              notes::edit_note(conn, source_clock, id, "复制后又改了");
            },
            true, {}, 1, 1, false, copied + "源条目保留:源条目在移动期间被改动(内容/标签/配图/状态有变),已保留"},
           {"record unreadable",
            [&](const std::string& id, const MovePackage&, const InFlight&) {
              // Valid JSON, but the target is a number and not an id, so the record is dropped and
              // the source is left alone.
              put_move_in_flight(conn, id, "{\"target\":1}");
            },
            true, {}, 1, 0, false, "移动记录无法解读,已丢弃,源条目保留"},
       }) {
    SCOPED_TRACE(c.name);
    // Copies from earlier cases remain in the target, so each case is judged by the difference.
    const int64_t target_before = items_in(target);
    const std::string id = rich_item();
    MovePackage package = ready(id);
    const InFlight record = record_move_in_flight(conn, package, kTargetId);
    c.before_crash(id, package, record);

    std::vector<RecoveryNote> notes = start_up(c.with_target, c.unopened);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_FALSE(notes[0].failed);
    std::string expected = fmt::format("上次把条目 {} 从空间 main 移走时中断:{}", id, c.note);
    // The note went into the format call as an argument, so its braces were left as they are. The
    // six characters of {copy} are now replaced by the recorded id.
    if (auto at = expected.find("{copy}"); at != std::string::npos) expected.replace(at, 6, record.copy_ids[0]);
    EXPECT_EQ(notes[0].text, expected);
    EXPECT_EQ(count_item(conn, id), c.source_items);
    EXPECT_EQ(items_in(target) - target_before, c.target_items);
    // The tombstone mirrors the source row: a deleted item gives 1 - 0 = 1, a kept one 1 - 1 = 0.
    EXPECT_EQ(count_item_tombstones(conn, id), 1 - c.source_items);
    EXPECT_EQ(stored_record(id).has_value(), c.kept_record);
    // A record left over from this case would add a second note to the next one.
    if (c.kept_record) forget_move_in_flight(conn, id);
  }
  // With every record finished or forgotten, another start has nothing to report.
  EXPECT_TRUE(start_up().empty());
}

}  // namespace
}  // namespace qv::test
