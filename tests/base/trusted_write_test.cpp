/*
 * Tests the guard that keeps one row in sync_replay_active: construction inserts it, finish() or
 * the destructor deletes it, and a transaction must already be open. Each test uses its own
 * database file and looks at the table through flag_rows().
 */
#include "base/trusted_write.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::db {
namespace {

class TrustedWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { set_panic_hook(nullptr); }
  int64_t flag_rows() const { return query_int(conn, "SELECT COUNT(*) FROM sync_replay_active"); }

  test::TempDir dir;
  // Must stay below dir: the path comes from it, and reverse destruction closes the connection
  // before the directory goes.
  Conn conn = open(dir.file("space.sqlite3"));
};

TEST_F(TrustedWriteTest, TheRowLivesExactlyAsLongAsTheGuard) {
  Transaction tx(conn);
  {
    TrustedWrite trusted(conn);
    EXPECT_EQ(flag_rows(), 1);
  }
  EXPECT_EQ(flag_rows(), 0);
  TrustedWrite finished(conn);
  finished.finish();
  EXPECT_EQ(flag_rows(), 0);
  tx.commit();
  EXPECT_EQ(flag_rows(), 0);
}

TEST_F(TrustedWriteTest, ASecondGuardIsAUniquenessFailure) {
  Transaction tx(conn);
  TrustedWrite first(conn);
  SqlError e = test::sql_error([&] { TrustedWrite second(conn); });
  EXPECT_TRUE(e.is_constraint()) << e.what();
  EXPECT_EQ(flag_rows(), 1);
}

// A failed delete is reported by finish and swallowed by the destructor; the rollback the caller
// then runs removes the row.
TEST_F(TrustedWriteTest, AFailedFinishLeavesTheRowToTheRollback) {
  exec(conn,
       "CREATE TRIGGER keep_flag BEFORE DELETE ON sync_replay_active BEGIN SELECT RAISE(ABORT, 'flag kept'); END");
  {
    Transaction tx(conn, Transaction::Mode::Deferred);
    TrustedWrite trusted(conn);
    // RAISE(ABORT) undoes only the DELETE, so the transaction stays open with the row still in it.
    EXPECT_EQ(test::sql_error([&] { trusted.finish(); }).message(), "flag kept");
    EXPECT_EQ(flag_rows(), 1);
  }
  EXPECT_EQ(flag_rows(), 0);
  {
    Transaction tx(conn);
    // The optional lets the test run the destructor at a chosen moment, while tx is still open.
    std::optional<TrustedWrite> unfinished(std::in_place, conn);
    EXPECT_NO_THROW(unfinished.reset());
    EXPECT_EQ(flag_rows(), 1);
  }
  EXPECT_EQ(flag_rows(), 0);
}

TEST_F(TrustedWriteTest, OutsideATransactionItPanicsAndWritesNothing) {
  try {
    TrustedWrite trusted(conn);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    clear_panicking();
    EXPECT_STREQ(p.what(), "trusted write outside a transaction");
  }
  EXPECT_EQ(flag_rows(), 0);
}

}  // namespace
}  // namespace qv::db
