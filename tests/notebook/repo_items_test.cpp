/*
 * Checks the item writes of the repository layer one row at a time, straight on the connection and
 * without the notes layer above. A guarded write reports how many rows it changed, so 0 means that
 * the row was absent or in another state, while refusals by the schema arrive as SqlError. Tests
 * seed rows in a chosen state through the fixture, call one write, then read single fields or the
 * order of a column. Much of the file concerns position keys: where a card lands, which cards
 * count as neighbours and what a damaged key does.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/error.h"
#include "fixtures/repo_fixture.h"
#include "oplog/frindex.h"
#include "base/locks.h"
#include "notebook/repo.h"
#include "util/errors.h"
#include "base/util/wallclock.h"

namespace qv::repo {
namespace {

using test::ItemShape;

class RepoItems : public test::RepoFixture {
 protected:
  // Ids in list order, so front() is the top card of the column and back() the lowest.
  std::vector<std::string> column(std::string_view id) { return list_column_item_ids(conn, id); }
  // A null position becomes a visible text, so a failed comparison prints it and no empty optional
  // is dereferenced.
  std::string position_of(std::string_view id) { return item_field(id, "position").value_or("(null)"); }
};

// ---- guards ----

// The row states the guards tell apart, one fresh row per case.
enum State { Missing, InboxIdea, FiledIdea, TrashedIdea, TodoTask, DoingTask, TrashedTodoTask, DoneTask, SealedTask };
// Must equal the number of enumerators in State: the loop below casts 0 to 8 back to the enum, and
// every expected string needs that many characters.
constexpr int kStates = 9;

// Each write is wrapped to the same signature with its other arguments fixed, so within a case
// only the state of the row varies.
struct GuardCase {
  const char* write;
  std::function<int64_t(const Conn&, const std::string&)> run;
  // One character per State in enum order: '0' or '1' rows changed, 'E' a refusal by the schema.
  const char* expected;
};

TEST_F(RepoItems, EveryGuardedWriteChangesExactlyTheRowsInItsState) {
  const std::vector<GuardCase> cases = {
      {"file_note", [](const Conn& c, const std::string& id) { return file_note(c, id); }, "010000000"},
      {"unfile_note", [](const Conn& c, const std::string& id) { return unfile_note(c, id); }, "001000000"},
      {"update_content", [](const Conn& c, const std::string& id) { return update_content(c, id, "新"); },
       "01111111E"},
      {"archive_note", [](const Conn& c, const std::string& id) { return archive_note(c, id); }, "011000000"},
      {"restore_note", [](const Conn& c, const std::string& id) { return restore_note(c, id); }, "000100000"},
      {"promote_note_to_task", [](const Conn& c, const std::string& id) { return promote_note_to_task(c, id); },
       "011000000"},
      {"revert_task_to_note", [](const Conn& c, const std::string& id) { return revert_task_to_note(c, id, "inbox"); },
       "000010000"},
      {"rename_task", [](const Conn& c, const std::string& id) { return rename_task(c, id, "新"); }, "000011010"},
      {"set_task_due", [](const Conn& c, const std::string& id) { return set_task_due(c, id, "2026-10-01"); },
       "000011010"},
      {"set_task_priority", [](const Conn& c, const std::string& id) { return set_task_priority(c, id, 3); },
       "000011010"},
      {"set_task_position", [](const Conn& c, const std::string& id) { return set_task_position(c, id, "todo", "b00"); },
       "000010000"},
      {"move_task", [](const Conn& c, const std::string& id) { return move_task(c, id, "todo", "doing"); },
       "000010000"},
      {"archive_task", [](const Conn& c, const std::string& id) { return archive_task(c, id); }, "000011010"},
      {"restore_task", [](const Conn& c, const std::string& id) { return restore_task(c, id, "todo"); },
       "000000100"},
      {"seal_task", [](const Conn& c, const std::string& id) { return seal_task(c, id); }, "000000010"},
      {"unseal_task", [](const Conn& c, const std::string& id) { return unseal_task(c, id); }, "000000001"},
  };
  const std::string trashed = "2026-09-02T00:00:00.000Z";
  // Returns the id of a new row in the given state. Missing yields a freshly minted id that is
  // never inserted.
  auto make = [&](State state) -> std::string {
    switch (state) {
      case Missing: return ulid::mint();
      case InboxIdea: return put_idea("inbox");
      case FiledIdea: return put_idea("filed");
      case TrashedIdea: return put_item({.stage = "inbox", .archived_at = trashed});
      case TodoTask: return put_task("todo", "a0");
      case DoingTask: return put_task("doing", "a0");
      case TrashedTodoTask: return put_item({.stage = "todo", .position = "a0", .archived_at = trashed});
      case DoneTask: return put_task("done", "a0");
      case SealedTask: return put_item({.stage = "done", .position = "a0", .sealed_at = trashed});
    }
    // Reached only for a value outside the enum, since every case returns.
    return {};
  };
  for (const GuardCase& c : cases) {
    // Stops the test on a short string, because the loop indexes expected up to kStates - 1.
    ASSERT_EQ(std::string_view(c.expected).size(), static_cast<size_t>(kStates)) << c.write;
    for (int s = 0; s < kStates; ++s) {
      // A fresh row each time keeps one write from changing the state the next one starts from.
      // Earlier rows stay in the table, so a write that ignored its id would report more than 1.
      const std::string id = make(static_cast<State>(s));
      std::string got;
      try {
        got = std::to_string(c.run(conn, id));
      } catch (const SqlError& e) {
        // The schema's refusal is an exception and not a count, so it is turned into a letter that
        // fits the table.
        got = "E";
      }
      EXPECT_EQ(got, std::string(1, c.expected[s])) << c.write << " on state " << s;
    }
  }
}

TEST_F(RepoItems, SealDoneTasksSealsEveryLiveCardOfDoneWithOneInstant) {
  // An empty column is no error, just zero rows.
  EXPECT_EQ(seal_done_tasks(conn), 0);
  std::string a = put_task("done", "a0"), b = put_task("done", "a1"), c = put_task("done", "a2");
  std::string trashed = put_item({.stage = "done", .position = "a3", .archived_at = "2026-09-02T00:00:00.000Z"});
  std::string doing = put_task("doing", "a0");
  EXPECT_EQ(seal_done_tasks(conn), 3);
  const auto sealed = item_field(a, "sealed_at");
  // Needed before the comparisons: if a had no seal, b and c without one would compare equal and
  // the test would prove nothing.
  ASSERT_TRUE(sealed);
  EXPECT_EQ(item_field(b, "sealed_at"), sealed);
  EXPECT_EQ(item_field(c, "sealed_at"), sealed);
  // The seal and the modification time share one instant.
  EXPECT_EQ(item_field(a, "updated_at"), sealed);
  EXPECT_EQ(item_field(trashed, "sealed_at"), std::nullopt);
  EXPECT_EQ(item_field(doing, "sealed_at"), std::nullopt);
}

// ---- inserts ----

TEST_F(RepoItems, CaptureAndCreateWriteTheBirthFieldsOfThisDevice) {
  std::string note = capture_note(conn, "买牛奶");
  std::string task = create_task(conn, "写周报", "2026-10-01", 2);
  EXPECT_TRUE(ulid::has_shape(note));
  EXPECT_EQ(item_field(note, "stage"), "inbox");
  EXPECT_EQ(item_field(note, "born_stage"), "inbox");
  EXPECT_EQ(item_field(note, "born_device"), std::string(test::kThisDevice));
  // Both fields hold the same instant, so a new item does not look edited.
  EXPECT_EQ(item_field(note, "created_at"), item_field(note, "updated_at"));
  // Notes have no place in a column and so no key; the created task gets one, as a later test
  // shows.
  EXPECT_EQ(item_field(note, "position"), std::nullopt);
  EXPECT_EQ(item_field(task, "born_stage"), "todo");
  EXPECT_EQ(item_field(task, "due_on"), "2026-10-01");
  EXPECT_EQ(query_int(conn, "SELECT priority FROM items WHERE id = ?1", {task}), 2);
  EXPECT_EQ(item_field(task, "done_at"), std::nullopt);
}

TEST_F(RepoItems, InsertWithoutDeviceIdIsRefusedByTheSchema) {
  Conn bare = db::open(dir.file("bare.sqlite3"));  // no device id yet
  // The refusal comes as an SqlError at the insert, not earlier when the database is opened.
  SqlError e = test::sql_error([&] { capture_note(bare, "x"); });
  EXPECT_EQ(e.message(), "新条目必须如实记录出生设备(born_device = 本机 device_id)");
}

TEST_F(RepoItems, InstantsOfOneSecondSortAsTimes) {
  // A whole second and half a second later: the fixed-width form keeps text order equal to time order.
  int64_t base = 1'788'000'000'000'000'000;
  // Nanoseconds: base is a whole second and the other is half a second later. If the fraction were
  // dropped when zero, "00Z" would sort after "00.500Z", because '.' comes before 'Z', and the
  // older note would look newer.
  std::vector<int64_t> times = {base, base + 500'000'000};
  size_t next = 0;
  // The time depends on next and not on the number of calls, so capture_note may read the clock
  // any number of times. The min keeps the index within the vector.
  wallclock::set_source_for_tests([&] { return times[std::min(next, times.size() - 1)]; });
  std::string first = capture_note(conn, "先");
  next = 1;
  std::string second = capture_note(conn, "后");
  // The source refers to local variables, so it is removed before they go out of scope and before
  // the ASSERT below can leave the test early.
  wallclock::set_source_for_tests(nullptr);
  EXPECT_LT(*item_field(first, "created_at"), *item_field(second, "created_at"));
  auto ideas = list_ideas(conn);
  ASSERT_EQ(ideas.size(), 2u);
  // Ideas are listed newest first.
  EXPECT_EQ(ideas[0].id, second);
}

TEST_F(RepoItems, MovedItemLandsAboveTheFirstCardOfABuiltInColumn) {
  std::string old_first = put_task("doing", "a3");
  put_task("doing", "a7");
  const std::string id = ulid::mint();
  // The caller's id and creation time are kept, while updated_at, born_stage and born_device are
  // set afresh for this space. The key must sort before "a3", the smallest in the column.
  EXPECT_EQ(insert_moved_item(conn, id, "搬来的", "doing", "2026-01-01T00:00:00.000Z", "2026-10-01", 3), 1);
  EXPECT_EQ(column("doing").front(), id);
  EXPECT_LT(position_of(id), "a3");
  EXPECT_EQ(item_field(id, "born_stage"), "doing");
  EXPECT_EQ(item_field(id, "created_at"), "2026-01-01T00:00:00.000Z");
  EXPECT_NE(item_field(id, "updated_at"), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(item_field(id, "born_device"), std::string(test::kThisDevice));

  const std::string idea = ulid::mint();
  // Idea stages have no column order, so the position stays null.
  insert_moved_item(conn, idea, "灵感", "filed", "2026-01-01T00:00:00.000Z", std::nullopt, std::nullopt);
  EXPECT_EQ(item_field(idea, "position"), std::nullopt);
}

TEST_F(RepoItems, MovedItemFailuresAreTexts) {
  // Has the form of an id, as a user-made column would, and is none of the built-in names; the
  // message gives the reason for refusing it.
  const std::string custom = "01HQCCCCCCCCCCCCCCCCCCCCCC";
  EXPECT_EQ(test::error_text([&] { insert_moved_item(conn, ulid::mint(), "x", custom, "t", {}, {}); }),
            "跨空间移动的目标列只能是内置列,收到「01HQCCCCCCCCCCCCCCCCCCCCCC」——列身份不跨空间(§8.3)");
  std::string taken = put_idea();
  // Reusing an id surfaces SQLite's own constraint message unchanged.
  EXPECT_EQ(test::error_text([&] { insert_moved_item(conn, taken, "x", "inbox", "t", {}, {}); }),
            "UNIQUE constraint failed: items.id");
}

// ---- positions ----

TEST_F(RepoItems, PromotedIdeaGoesOnTopOfTodo) {
  std::string first = put_idea();
  ASSERT_EQ(promote_note_to_task(conn, first), 1);
  // An empty column has no neighbour on either side, so the key is the one for two open ends.
  EXPECT_EQ(position_of(first), frindex::key_between(std::nullopt, std::nullopt));

  put_task("todo", "a5");
  put_item({.stage = "todo", .position = "Zz", .archived_at = "2026-09-02T00:00:00.000Z"});  // trashed: no neighbour
  // Starts from filed, where the first idea came from inbox. The column now holds first and the
  // "a5" card, and second must land above both.
  std::string second = put_idea("filed");
  ASSERT_EQ(promote_note_to_task(conn, second), 1);
  EXPECT_EQ(column("todo").front(), second);
  EXPECT_EQ(item_field(second, "stage"), "todo");
}

TEST_F(RepoItems, CreatedTaskGoesBelowTheLastCardOfTodo) {
  put_task("todo", "a3");
  std::string task = create_task(conn, "新任务", std::nullopt, std::nullopt);
  EXPECT_EQ(column("todo").back(), task);
  // The new key only has to sort after "a3"; its exact value is not fixed here.
  EXPECT_GT(position_of(task), "a3");
}

TEST_F(RepoItems, TaskMovedIntoItsOwnColumnGoesLast) {
  std::string moved = put_task("doing", "a1");
  put_task("doing", "a2");
  put_task("doing", "a3");
  // Same source and target column: the card leaves the key "a1" and goes past "a3" instead of
  // staying where it was.
  ASSERT_EQ(move_task(conn, moved, "doing", "doing"), 1);
  EXPECT_EQ(column("doing").back(), moved);
  EXPECT_EQ(move_task(conn, moved, "todo", "done"), 0);  // the expected column no longer matches
}

TEST_F(RepoItems, RestoredAndUnsealedTasksGoBelowTheLastLiveCard) {
  // The old key "a0" would put the card on top of "a4". Landing last shows that restoring assigns
  // a new key; the unsealed card below makes the same point with "a0" and "a6".
  std::string restored = put_item({.stage = "doing", .position = "a0", .archived_at = "2026-09-02T00:00:00.000Z"});
  put_task("doing", "a4");
  ASSERT_EQ(restore_task(conn, restored, "doing"), 1);
  EXPECT_EQ(column("doing").back(), restored);
  EXPECT_EQ(item_field(restored, "archived_at"), std::nullopt);

  std::string unsealed = put_item({.stage = "done", .position = "a0", .sealed_at = "2026-09-02T00:00:00.000Z"});
  put_task("done", "a6");
  ASSERT_EQ(unseal_task(conn, unsealed), 1);
  EXPECT_EQ(column("done").back(), unsealed);
  EXPECT_EQ(item_field(unsealed, "sealed_at"), std::nullopt);
}

TEST_F(RepoItems, DoneAtIsStampedOnlyOnEnteringDoneAndNeverCleared) {
  // One move between columns, with the done_at the row holds beforehand.
  struct Case {
    const char* from;
    const char* to;
    std::optional<std::string> done_at_before;
    bool stamped;  // true: done_at equals the move's updated_at; false: unchanged
  };
  const std::string earlier = "2026-08-30T00:00:00.000Z";
  const std::vector<Case> cases = {
      {"todo", "done", std::nullopt, true},
      {"doing", "done", earlier, true},  // entering again: the last entry counts
      {"done", "done", earlier, false},
      {"done", "done", std::nullopt, false},
      {"done", "doing", earlier, false},
      {"doing", "todo", std::nullopt, false},
  };
  // The stamp depends on the pair of columns: it is written when the target is done and the origin
  // is not. done to done keeps even a null value, and leaving done keeps the old instant.
  for (const Case& c : cases) {
    std::string id = put_item({.stage = c.from, .position = "a0", .done_at = c.done_at_before});
    ASSERT_EQ(move_task(conn, id, c.from, c.to), 1);
    // Comparing with updated_at ties the stamp to this very move; for the row that enters again it
    // also shows that the earlier instant was replaced.
    EXPECT_EQ(item_field(id, "done_at"), c.stamped ? item_field(id, "updated_at") : c.done_at_before)
        << c.from << " -> " << c.to;
  }
}

TEST_F(RepoItems, SetTaskPositionLeavesUpdatedAt) {
  std::string id = put_task("todo", "a0");
  // Read before the write, so the test holds whatever timestamp the fixture gives.
  auto before = item_field(id, "updated_at");
  ASSERT_EQ(set_task_position(conn, id, "todo", "a5"), 1);
  EXPECT_EQ(position_of(id), "a5");
  EXPECT_EQ(item_field(id, "updated_at"), before);
}

TEST_F(RepoItems, RevertClearsTheTaskFields) {
  // Created with a due date, a priority and a key, so each null below is the result of the revert.
  std::string id = create_task(conn, "回退", "2026-10-01", 1);
  ASSERT_EQ(revert_task_to_note(conn, id, "filed"), 1);
  EXPECT_EQ(item_field(id, "stage"), "filed");
  EXPECT_EQ(item_field(id, "position"), std::nullopt);
  EXPECT_EQ(item_field(id, "due_on"), std::nullopt);
  EXPECT_EQ(item_field(id, "priority"), std::nullopt);
}

// A merge of two devices' field edits can leave a task without a key; placements skip it.
TEST_F(RepoItems, KeylessCardsAreNoNeighbours) {
  std::string keyless = put_task("todo", "a5");
  // The row is inserted with a key and loses it through a direct UPDATE.
  trusted([&] { exec(conn, "UPDATE items SET position = NULL WHERE id = ?1", {keyless}); });
  // "x" matches no row, so nothing is excluded and the keyless card is alone in the column. Both
  // ends then give the same key as an empty column.
  EXPECT_EQ(select_first_position_excluding(conn, "todo", "x"), frindex::key_between(std::nullopt, std::nullopt));
  EXPECT_EQ(select_last_position_excluding(conn, "todo", "x"), frindex::key_between(std::nullopt, std::nullopt));

  // Now one keyed card stands beside the keyless one: the promoted idea must go above it and the
  // created task below it.
  put_task("todo", "a5");
  std::string idea = put_idea();
  ASSERT_EQ(promote_note_to_task(conn, idea), 1);
  EXPECT_LT(position_of(idea), "a5");
  std::string task = create_task(conn, "下一条", std::nullopt, std::nullopt);
  EXPECT_GT(position_of(task), "a5");
}

// A key from a damaged peer fails the placement with a text; it is not a panic, so the space's
// lock stays usable.
TEST_F(RepoItems, DamagedNeighbourKeyIsAnErrorNotAPanic) {
  put_task("todo", "a10");  // passes the schema's loose check, but a fraction never ends in '0'
  // validate returns a reason only for a bad key, so dereferencing it relies on "a10" being
  // invalid. The expected text is built from it, so a new wording there needs no change here.
  const std::string reason = *frindex::validate("a10");
  Mutex<int> db("db", 0);
  std::string idea = put_idea();
  // Promotion looks at the first key and creation at the last. The damaged card is the only one in
  // the column, so both meet it.
  for (auto place : std::vector<std::function<void()>>{
           [&] { promote_note_to_task(conn, idea); },
           [&] { create_task(conn, "x", std::nullopt, std::nullopt); },
       }) {
    // Stays empty if nothing is thrown, which makes the comparison below fail.
    std::string text;
    try {
      // Declared inside the try, so unwinding releases the lock while the error is in flight. That
      // is the moment at which a panic would poison it, and the check after the catch looks for
      // this.
      auto guard = db.lock();
      place();
    } catch (const Error& e) {
      text = e.what();
    }
    EXPECT_EQ(text, "列内排序键损坏(stage=todo):" + reason);
    EXPECT_FALSE(thread_panicking());
    EXPECT_FALSE(db.is_poisoned());
  }
  // The failed promotion left the idea where it was, with no half-done change of stage.
  EXPECT_EQ(item_field(idea, "stage"), "inbox");
}

}  // namespace
}  // namespace qv::repo
