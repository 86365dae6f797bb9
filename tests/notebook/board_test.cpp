/*
 * Checks the rules for built-in columns without a database, then the single SQL steps behind
 * listing, creating, moving, marking and auditing columns. The steps are called directly, so the
 * tests themselves supply the log entries that a step relies on. Marking a column deleted needs a
 * fixed order: the tombstone operation yields an op id and an hlc, the register row takes both,
 * and only then can the marker be set. Current values are read from board_column and field winners
 * from the log, so either can be changed without the other. The last test runs the same readers
 * against a second database attached as boot.
 */
#include "notebook/board.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notebook/board_steps_int.h"
#include "oplog/clock.h"
#include "fixtures/repo_fixture.h"
#include "fixtures/schema_fixture.h"
#include "oplog/oplog.h"
#include "util/errors.h"
#include "notebook/write_step.h"

namespace qv::board {
namespace {

// Serves as an unknown id until a test inserts a row for it, and as a user column after that.
constexpr std::string_view kCustom = "01HQCCCCCCCCCCCCCCCCCCCCCC";

TEST(BoardFacts, BuiltInAndIdeaColumns) {
  struct Case {
    std::string_view id;
    bool builtin, idea;
  };
  // Ids match exactly: a capital letter or a trailing blank makes an id custom. Both idea columns
  // are built-in, but the four task columns are not idea columns.
  for (const Case& c : std::vector<Case>{{"inbox", true, true},
                                         {"filed", true, true},
                                         {"todo", true, false},
                                         {"doing", true, false},
                                         {"confirming", true, false},
                                         {"done", true, false},
                                         {"Todo", false, false},
                                         {"todo ", false, false},
                                         {"", false, false},
                                         {kCustom, false, false}}) {
    EXPECT_EQ(is_builtin_column(c.id), c.builtin) << c.id;
    EXPECT_EQ(is_idea_column(c.id), c.idea) << c.id;
  }
  static_assert(is_builtin_column("done") && !is_builtin_column("Done"), "usable at compile time");
  // The lists are quoted and parenthesised for direct use in SQL text. The second one leaves out
  // the two idea columns.
  EXPECT_EQ(builtin_column_ids_sql(), "('inbox', 'filed', 'todo', 'doing', 'confirming', 'done')");
  EXPECT_EQ(builtin_task_column_ids_sql(), "('todo', 'doing', 'confirming', 'done')");
}

TEST(BoardFacts, TitleOverriddenAndDeleteRefusals) {
  EXPECT_FALSE(is_title_overridden("todo", "待办"));
  EXPECT_FALSE(is_title_overridden("inbox", "未归类"));
  // The title is compared with the seed title of that very id, so a trailing blank already counts
  // as an override.
  EXPECT_TRUE(is_title_overridden("todo", "待办 "));
  EXPECT_TRUE(is_title_overridden("todo", "已完成"));  // another seed's title
  // A custom column has no seed title to fall back on, so even a title borrowed from a seed is its
  // own.
  EXPECT_TRUE(is_title_overridden(kCustom, "待办"));

  EXPECT_EQ(system_column_refusal("inbox", true), "「inbox」是系统列(灵感),不可删除");
  EXPECT_EQ(system_column_refusal("filed", true), "「filed」是系统列(灵感),不可删除");
  EXPECT_EQ(system_column_refusal("todo", false),
            "这一列是新任务的落点(转待办 / 新建任务都落在这里),不可删除;想换个说法可以改名");
  EXPECT_EQ(system_column_refusal("done", false),
            "这一列承载「完成」(完成时刻、成就归档都认它),不可删除;想换个说法可以改名");
  EXPECT_EQ(system_column_refusal("doing", false), std::nullopt);
  EXPECT_EQ(system_column_refusal(kCustom, false), std::nullopt);
}

class BoardStorage : public test::RepoFixture {
 protected:
  clock::Clock clock = clock::Clock::load(conn);

  // The local delete's order: the tombstone op, the register row, the marker.
  std::string tombstone(std::string_view column_id) {
    oplog::Appended op = oplog::append(conn, clock, "board_column", column_id, "tombstone", nlohmann::json::object());
    // EXPECT rather than ASSERT, since GoogleTest allows ASSERT only in functions that return
    // void. The schema refuses the marker below unless this row is there first.
    EXPECT_EQ(register_column_tombstone(conn, column_id, op.op_id, op.hlc), 1);
    EXPECT_EQ(execute_column_update(conn, ColumnUpdate::TombstonedAt, column_id, op.hlc), 1);
    // Handed back so that a test can compare the stored marker with it.
    return op.hlc;
  }
  // Appends to the log only and leaves the board_column row alone, so the two can disagree on
  // purpose.
  void set_field(std::string_view column_id, std::string_view field, nlohmann::json value) {
    oplog::append(conn, clock, "board_column", column_id, "set_field", {{"field", field}, {"value", value}});
  }
};

TEST_F(BoardStorage, ListingCarriesEveryFlagAndTheLiveCount) {
  // \"a6\" sorts after the \"a5\" of done, which makes this the last row of the listing.
  ASSERT_EQ(insert_column_row(conn, kCustom, "自定义", "a6", "2026-09-01T00:00:00.000Z"), 1);
  ASSERT_EQ(update_column_title(conn, "todo", "要做"), 1);
  tombstone("doing");
  put_task("todo", "a0");
  put_task("todo", "a1");
  put_item({.stage = "todo", .position = "a2", .archived_at = "2026-09-02T00:00:00.000Z"});
  put_item({.stage = "done", .position = "a2", .sealed_at = "2026-09-02T00:00:00.000Z"});
  put_task(std::string(kCustom), "a0");
  // Setting the marker has used up the register row written by tombstone().
  EXPECT_EQ(count_tombstone_apply_rows(conn), 0);

  struct Expect {
    std::string id, title;
    bool system, title_overridden, deleted;
    int64_t live_items;
    bool deletable;
  };
  const std::vector<Expect> expected = {
      {"inbox", "未归类", true, false, false, 0, false},   {"filed", "已归类", true, false, false, 0, false},
      {"todo", "要做", false, true, false, 2, false},      {"doing", "进行中", false, false, true, 0, true},
      {"confirming", "待确认", false, false, false, 0, true}, {"done", "已完成", false, false, false, 0, false},
      {std::string(kCustom), "自定义", false, true, false, 1, true},
  };
  auto columns = collect_column_rows(conn, select_column_rows(conn));
  // Must stop the test on failure, because the loop indexes columns by the size of expected.
  ASSERT_EQ(columns.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expect& e = expected[i];
    const BoardColumn& c = columns[i];
    EXPECT_EQ(c.id, e.id);
    EXPECT_EQ(c.title, e.title) << e.id;
    EXPECT_EQ(c.kind, i < 2 ? "idea" : "task") << e.id;
    EXPECT_EQ(c.system, e.system) << e.id;
    EXPECT_EQ(c.title_overridden, e.title_overridden) << e.id;
    EXPECT_EQ(c.deleted, e.deleted) << e.id;
    EXPECT_EQ(c.live_items, e.live_items) << e.id;
    EXPECT_EQ(c.deletable, e.deletable) << e.id;
  }
}

TEST_F(BoardStorage, CustomColumnRowIsAlwaysAUserTaskColumn) {
  // The caller gives id, title, position and creation time. The step itself fixes kind to task,
  // system to 0 and leaves the marker NULL.
  ASSERT_EQ(insert_column_row(conn, kCustom, "列", "b00", "2026-09-01T00:00:00.000Z"), 1);
  auto row = query_row(conn, "SELECT title, kind, system, position, created_at, tombstoned_at FROM board_column "
                             "WHERE id = ?1",
                       {kCustom}, [](const Row& r) {
                         return std::tuple(r.text(0), r.text(1), r.integer(2), r.text(3), r.text(4),
                                           r.text_or_null(5));
                       });
  EXPECT_EQ(row, std::tuple(std::string("列"), std::string("task"), int64_t{0}, std::string("b00"),
                            std::string("2026-09-01T00:00:00.000Z"), std::optional<std::string>()));
  // The position differs, so it is the repeated id alone that clashes. The context puts the
  // operation and the column id in front of SQLite's own message.
  SqlError duplicate = test::sql_error([&] { insert_column_row(conn, kCustom, "列", "b01", "t"); });
  EXPECT_EQ(db::failure_text(column_write_context(ColumnWrite::Create, kCustom), duplicate),
            "建列失败(01HQCCCCCCCCCCCCCCCCCCCCCC):UNIQUE constraint failed: board_column.id");
}

TEST_F(BoardStorage, ColumnLookups) {
  const std::string hlc = tombstone("confirming");
  EXPECT_EQ(column_kind_state(conn, "inbox")->kind, "idea");
  EXPECT_FALSE(column_kind_state(conn, "todo")->tombstoned);
  // This lookup reduces the marker to a yes or no, while select_column_system_tombstone returns
  // the hlc itself.
  EXPECT_TRUE(column_kind_state(conn, "confirming")->tombstoned);
  EXPECT_EQ(column_kind_state(conn, kCustom), std::nullopt);

  auto system = select_column_system_tombstone(conn, "filed");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->system, 1);
  // Two levels of optional: the outer one says whether the column exists, the inner one whether it
  // is deleted. A live column has the outer set and the inner empty.
  EXPECT_EQ(system->tombstoned_at, std::nullopt);
  EXPECT_EQ(select_column_system_tombstone(conn, "confirming")->tombstoned_at, hlc);
  EXPECT_EQ(select_column_system_tombstone(conn, kCustom), std::nullopt);

  EXPECT_EQ(select_column_position(conn, "done"), "a5");
  EXPECT_EQ(select_column_position(conn, kCustom), std::nullopt);
  EXPECT_EQ(select_last_column_position(conn), "a5");
  insert_column_row(conn, kCustom, "列", "a9", "2026-09-01T00:00:00.000Z");
  // The last position is the greatest key in the table, so it moves from \"a5\" to \"a9\" with the
  // new row.
  EXPECT_EQ(select_last_column_position(conn), "a9");

  put_task("todo", "a0");
  put_item({.stage = "todo", .position = "a1", .archived_at = "2026-09-02T00:00:00.000Z"});
  EXPECT_EQ(count_live_items(conn, "todo"), 1);
  // A column without items gives 0, not an error.
  EXPECT_EQ(count_live_items(conn, kCustom), 0);
}

TEST_F(BoardStorage, NeighbourPositionForAReorder) {
  Conn closed;  // no id: the database is not read
  EXPECT_EQ(column_position(closed, "前一个", std::nullopt), std::nullopt);
  EXPECT_EQ(column_position(conn, "前一个", "todo"), "a2");
  tombstone("doing");
  EXPECT_EQ(column_position(conn, "后一个", "doing"), "a3");  // a deleted neighbour keeps its key
  // A named neighbour that is missing is an error here, where select_column_position would return
  // nullopt. The label passed in opens the message.
  EXPECT_EQ(test::error_text([&] { column_position(conn, "后一个", kCustom); }),
            "后一个的列已不存在,已忽略本次排序,请重试");
}

TEST_F(BoardStorage, ColumnUpdatesReportTheRowsTheyChanged) {
  EXPECT_EQ(execute_column_update(conn, ColumnUpdate::Position, "todo", "a9"), 1);
  EXPECT_EQ(select_column_position(conn, "todo"), "a9");
  // An unknown column changes 0 rows and raises nothing, so a caller has to check the count to
  // notice it.
  EXPECT_EQ(execute_column_update(conn, ColumnUpdate::Position, kCustom, "a9"), 0);
  EXPECT_EQ(update_column_title(conn, kCustom, "x"), 0);
  // Without a register row the schema refuses a marker.
  SqlError refused = test::sql_error([&] {
    execute_column_update(conn, ColumnUpdate::TombstonedAt, "doing", test::hlc(1, 0, test::kThisDevice));
  });
  // The words after the colon come from the schema's refusal; the context only adds the operation
  // and the column.
  EXPECT_EQ(db::failure_text(column_write_context(ColumnWrite::Delete, "doing"), refused),
            "删列失败(doing):列的墓碑只能由登记的 tombstone writer 改写");
}

TEST_F(BoardStorage, WriteStepRefusesAStatementThatYieldsRows) {
  // The write step is for statements without a result; one that returns rows is an error even
  // though it changes nothing.
  EXPECT_EQ(test::sql_error([&] { step::write(conn, "SELECT 1", {}); }).kind(), SqlErrorKind::Sqlite);
  // The statement has two placeholders and gets one value. It is refused instead of running with
  // the second one left NULL.
  EXPECT_EQ(test::sql_error([&] { step::write(conn, "UPDATE board_column SET title = ?2 WHERE id = ?1", {"x"}); })
                .kind(),
            SqlErrorKind::WrongParamCount);
}

TEST_F(BoardStorage, FieldReadersOfOwnAndAttachedDatabases) {
  EXPECT_EQ(select_column_field(conn, Schema::Own, ColumnField::Title, "done"), "已完成");
  EXPECT_EQ(select_column_field(conn, Schema::Own, ColumnField::Position, kCustom), std::nullopt);
  // The title exists in the table, but no operation has set it, so the log has no winner.
  EXPECT_EQ(select_column_field_winner(conn, Schema::Own, "todo", ColumnField::Title), std::nullopt);
  set_field("todo", "title", "旧名");
  // Two operations on the same field: the later one wins, so 新名 replaces 旧名.
  set_field("todo", "title", "新名");
  set_field("todo", "position", nullptr);
  EXPECT_EQ(select_column_field_winner(conn, Schema::Own, "todo", ColumnField::Title),
            std::optional<std::string>("新名"));
  auto null_winner = select_column_field_winner(conn, Schema::Own, "todo", ColumnField::Position);
  // A logged null is still a winner. The outer optional says that an operation exists, the inner
  // one that its value is null.
  ASSERT_TRUE(null_winner);
  EXPECT_EQ(*null_winner, std::nullopt);

  // The audit steps run the same statements; "boot." reads the attached snapshot.
  EXPECT_EQ(audit_distinct_query(conn, column_field_winner_sql(Schema::Own), "todo", "title"), "新名");
  // The audit form of the query reports a field without operations as a NoRow error, where the
  // reader above returns nullopt.
  EXPECT_EQ(test::sql_error([&] { audit_distinct_query(conn, column_field_winner_sql(Schema::Own), "done", "title"); })
                .kind(),
            SqlErrorKind::NoRow);
  {
    // The inner scope closes this connection before the file is attached. A newly opened database
    // already holds the seed columns, so the UPDATE has a row to change.
    Conn snapshot = db::open(dir.file("boot.sqlite3"));
    exec(snapshot, "UPDATE board_column SET title = '快照里的名字' WHERE id = 'done'");
  }
  exec(conn, "ATTACH DATABASE ?1 AS boot", {dir.file("boot.sqlite3").string()});
  EXPECT_EQ(select_column_field(conn, Schema::Boot, ColumnField::Title, "done"), "快照里的名字");
  EXPECT_EQ(audit_value_query(conn, column_field_sql(Schema::Boot, ColumnField::Position), "done"), "a5");
  EXPECT_EQ(select_column_field_winner(conn, Schema::Boot, "todo", ColumnField::Title), std::nullopt);
  EXPECT_EQ(audit_count_query(conn, "SELECT COUNT(*) FROM boot.board_column"), 6);
  EXPECT_EQ(test::error_text([&] { audit_count_query(conn, "SELECT COUNT(*) FROM boot.missing_table"); }),
            "no such table: boot.missing_table");
}

}  // namespace
}  // namespace qv::board
