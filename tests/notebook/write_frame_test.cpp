/*
 * Checks how storage failures and results pass through steps and write transactions. A step puts
 * its name before the failure's text, and the transaction around it rolls back and rethrows that
 * text as the error shown. The tests provoke a real constraint failure by inserting one topic id
 * twice, then look at the message and at what is left in the table.
 */
#include "notebook/write_frame.h"

#include <gtest/gtest.h>

#include "fixtures/repo_fixture.h"
#include "util/atomicity.h"
#include "util/errors.h"

namespace qv {
namespace {

class WriteFrame : public test::RepoFixture {
 protected:
  void insert_topic(std::string_view id) {
    exec(conn, "INSERT INTO topics (id, title, created_at, updated_at) VALUES (?1, ?1, 't', 't')", {id});
  }
};

// A storage failure keeps its kind and codes while it travels as a StepFailure; the innermost step
// names it; the frame is where it becomes the user's text.
TEST_F(WriteFrame, AStepNamesItsFailureAndTheFrameShowsIt) {
  insert_topic("t1");
  // Fails each time it runs, because t1 was inserted outside any transaction that a case rolls
  // back.
  auto duplicate = [&] { insert_topic("t1"); };
  const std::string sqlite_text = test::sql_error(duplicate).message();

  const SqlError named = test::sql_error([&] { db::in_step("写主题失败", duplicate); });
  EXPECT_EQ(named.kind(), SqlErrorKind::Sqlite);
  EXPECT_TRUE(named.is_constraint());
  EXPECT_EQ(db::sql_error_text(named), sqlite_text) << "a sliced copy has no context";

  // Each body runs twice: inside a write transaction, then in step_or_error.
  struct Case {
    std::string name;
    std::function<void()> body;
    std::string shown;
  };
  const Case cases[] = {
      {"bare failure", duplicate, sqlite_text},
      {"named step", [&] { db::in_step("写主题失败", duplicate); }, "写主题失败:" + sqlite_text},
      {"context built on failure", [&] { db::in_step([] { return std::string("第 2 步"); }, duplicate); },
       "第 2 步:" + sqlite_text},
      {"innermost step names it", [&] { db::in_step("外层", [&] { db::in_step("内层", duplicate); }); },
       "内层:" + sqlite_text},
      {"not a SQLite failure", [&] { db::in_step("读", [] { throw SqlError::no_row(); }); },
       "读:Query returned no rows"},
  };
  for (const Case& c : cases) {
    const std::string text = test::refused_unchanged(conn, [&] {
      in_write_transaction(conn, [&] {
        insert_topic("t2");  // rolled back with the failed step
        c.body();
      });
    });
    EXPECT_EQ(text, c.shown) << c.name;
    // The outer name 读 is added only to the bare failure, giving 读: plus the SQLite text. A
    // failure already named keeps its inner name, so 外层 never shows.
    EXPECT_EQ(test::error_text([&] { step_or_error("读", [&] { c.body(); }); }),
              c.name == "bare failure" ? "读:" + sqlite_text : c.shown)
        << c.name;
  }
}

TEST_F(WriteFrame, ABodyMayTakeTheTransactionAndAnswer) {
  // The body's return value comes back through the frame, and the row it inserted is committed.
  EXPECT_EQ(in_write_transaction(conn, [&](Transaction&) {
              insert_topic("t1");
              return 7;
            }),
            7);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM topics"), 1);
  // Rolled back early by the body: the frame's commit is not attempted on a closed transaction.
  EXPECT_EQ(test::refused_unchanged(conn,
                                    [&] {
                                      // The body's own error must come through, not one about a
                                      // transaction already closed.
                                      in_write_transaction(conn, [&](Transaction& tx) {
                                        insert_topic("t2");
                                        tx.rollback();
                                        throw Error("提前回滚");
                                      });
                                    }),
            "提前回滚");
  // Returning false discards t3 without an error, so t1 remains the single row.
  in_write_transaction_if_changed(conn, [&] {
    insert_topic("t3");
    return false;
  });
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM topics"), 1) << "a no-op answer rolls back";
}

}  // namespace
}  // namespace qv
